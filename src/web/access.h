// Who may talk to the console. Every request must name an allowed host in
// its Host header, so that a web page whose own name was rebound to this
// machine's address (DNS rebinding) cannot read the console; where a token
// is required, it must also carry the access token. Internal to the web
// package.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"
#include "web/request.h"
#include "web/server.h"

namespace darv::web::detail {

// The hosts a Host header may name (with or without a port): localhost, any
// loopback address, this machine's host name (and that name under .local),
// its interface addresses, and the extra names given (the listen host and
// the configured web.allowed_hosts). Names match without regard to letter
// case or a trailing dot. Thread-safe.
class HostAllowList {
 public:
  explicit HostAllowList(const std::vector<std::string>& extra_names);
  bool Allowed(std::string_view host_header);

 private:
  // Whether addr is one of this machine's interface addresses; the list is
  // read again when an address is not in it and was last read a while ago
  // (addresses change with the network).
  bool machineAddress(const boost::asio::ip::address& addr);

  std::set<std::string> names_;  // lower case, no trailing dot; set once
  std::mutex mu_;                // guards addrs_ and readAt_
  std::vector<boost::asio::ip::address> addrs_;
  std::optional<std::chrono::steady_clock::time_point> readAt_;
};

// The access token kept at path: the file's token when it holds one, else
// a new one (32 bytes from the kernel's secure source, as 64 hex digits)
// written there owner-only. A file readable by others is made owner-only.
[[nodiscard]] base::Result<std::string> LoadOrCreateToken(const std::string& path);

// Compares in time that depends only on the lengths, not on where the
// texts first differ.
bool SameToken(std::string_view a, std::string_view b);

// Why a browser request comes from a page that is not the console's own,
// and must be refused: "Sec-Fetch-Site: cross-site" (or "same-site": another
// port of the same host is another site's page too), or an Origin other than
// "http://" and the request's Host (an opaque "null" origin included);
// nullopt for the console's own requests and for requests without either
// header (typed addresses, command-line tools).
std::optional<std::string> CrossSite(const Request& req);

// The gate in front of every route: the Host check and the cross-site
// check always, the token when one is set. A token arrives as "Authorization: Bearer <token>", as
// the "token" query parameter, or in the console's cookie, which an answer to a request that
// brought the token in its query sets.
class Access {
 public:
  // Hosts as HostAllowList takes them. token "" requires none. token_path
  // goes into the refusal, port into the cookie's name (one per port, so
  // that consoles on several ports coexist).
  Access(const std::vector<std::string>& host_names, std::string token, std::string token_path,
         uint16_t port);

  struct Verdict {
    std::optional<Response> refusal;  // 403 or 401 when the request may not pass
    bool set_cookie = false;          // the answer should carry Cookie()
  };
  Verdict Check(const Request& req, const Target& t);
  // The Set-Cookie value that hands the token to the page.
  std::string Cookie() const;
  bool token_required() const { return !token_.empty(); }

 private:
  HostAllowList hosts_;
  const std::string token_;
  const std::string tokenPath_;
  const std::string cookieName_;
};

}  // namespace darv::web::detail
