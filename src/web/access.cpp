// The console's Host check and access token.
#include "web/access.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/files.h"
#include "base/log.h"
#include "base/random.h"
#include "base/utf8.h"
#include "web/response.h"

namespace darv::web::detail {
namespace {

namespace ip = boost::asio::ip;

// How long a list of interface addresses is trusted before a miss reads it
// again.
constexpr auto kAddressesFresh = std::chrono::seconds(5);
constexpr size_t kTokenBytes = 32;

// A host name as compared: lower case, without a trailing dot.
std::string NormalName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return base::AsciiLower(name);
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host part of a Host header ("name", "name:port", "[v6]:port"), with
// the brackets of an IPv6 literal removed; nullopt when it is malformed.
std::optional<std::string_view> HostName(std::string_view header) {
  if (header.empty()) return std::nullopt;
  std::string_view port;
  std::string_view name;
  if (header.front() == '[') {
    size_t close = header.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = header.substr(1, close - 1);
    std::string_view after = header.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    size_t colon = header.find(':');
    name = header.substr(0, colon);
    if (colon != std::string_view::npos) port = header.substr(colon + 1);
  }
  if (name.empty() || !AllDigits(port)) return std::nullopt;
  return name;
}

std::optional<ip::address> AsAddress(std::string_view name) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(name), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::address(a.to_v6().to_v4());
  return a;
}

std::vector<ip::address> InterfaceAddresses() {
  std::vector<ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.emplace_back(ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type bytes;
      std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr),
                bytes.begin());
      out.emplace_back(ip::address_v6(bytes));
    }
  }
  ::freeifaddrs(list);
  return out;
}

bool ValidToken(std::string_view t) {
  return t.size() >= 2 * kTokenBytes && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The value of the named cookie in a Cookie header, or "".
std::string_view CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view pair = base::TrimSpace(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
  }
  return {};
}

std::string_view BearerToken(std::string_view header) {
  constexpr std::string_view kScheme = "bearer ";
  if (header.size() <= kScheme.size() ||
      base::AsciiLower(header.substr(0, kScheme.size())) != kScheme) {
    return {};
  }
  return base::TrimSpace(header.substr(kScheme.size()));
}

}  // namespace

std::optional<std::string> CrossSite(const Request& req) {
  // "same-site" is another origin too: for a console on localhost, a page
  // of any other port of this machine.
  const std::string site = base::AsciiLower(base::TrimSpace(SV(req["Sec-Fetch-Site"])));
  if (site == "cross-site" || site == "same-site") {
    return std::string("a request from another web site");
  }
  auto origin = req.find(http::field::origin);
  if (origin == req.end()) return std::nullopt;
  // The console's own origin: plain HTTP at the host the request names
  // (which the Host check has let through).
  const std::string own = "http://" + base::AsciiLower(SV(req[http::field::host]));
  if (base::AsciiLower(base::TrimSpace(SV(origin->value()))) != own) {
    return std::string("a request from another origin");
  }
  return std::nullopt;
}

HostAllowList::HostAllowList(const std::vector<std::string>& extra_names) {
  names_.insert("localhost");
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    std::string name = NormalName(host);
    names_.insert(name);
    // The name mDNS (Avahi) announces for a machine on the local network.
    if (name.find('.') == std::string::npos) names_.insert(name + ".local");
  }
  for (const std::string& n : extra_names) {
    if (!n.empty()) names_.insert(NormalName(n));
  }
}

bool HostAllowList::machineAddress(const ip::address& addr) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  for (int pass = 0; pass < 2; ++pass) {
    if (std::find(addrs_.begin(), addrs_.end(), addr) != addrs_.end()) return true;
    if (readAt_ && now - *readAt_ < kAddressesFresh) return false;
    addrs_ = InterfaceAddresses();
    readAt_ = now;
  }
  return false;
}

bool HostAllowList::Allowed(std::string_view host_header) {
  auto name = HostName(host_header);
  if (!name) return false;
  if (auto addr = AsAddress(*name)) {
    if (addr->is_loopback()) return true;
    if (names_.count(addr->to_string())) return true;
    return machineAddress(*addr);
  }
  return names_.count(NormalName(*name)) > 0;
}

base::Result<std::string> LoadOrCreateToken(const std::string& path) {
  bool invalid = false;
  if (auto existing = base::ReadWholeFile(path, 4096)) {
    std::string token(base::TrimSpace(*existing));
    if (ValidToken(token)) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0 &&
          ::chmod(path.c_str(), 0600) != 0) {
        return base::Fail(base::PathError("chmod", path, errno));
      }
      return token;
    }
    invalid = true;
  } else if (existing.error().sys_errno() != ENOENT) {
    return base::FailWrap(existing.error(), "read web token");
  }
  auto bytes = base::SecureRandomBytes(kTokenBytes);
  if (!bytes) return base::FailWrap(bytes.error(), "make web token");
  std::string token;
  for (unsigned char b : *bytes) token += fmt::format("{:02x}", b);
  // Written whole under another name and linked into place, so that a
  // console starting at the same moment reads either no file or the whole
  // token; when that one wins, its token is the one.
  const std::string tmp = fmt::format("{}.{}.tmp", path, ::getpid());
  if (auto st = base::WriteWholeFile(tmp, token + "\n", 0600); !st) {
    ::unlink(tmp.c_str());
    return base::FailWrap(st.error(), "write web token");
  }
  if (invalid) ::unlink(path.c_str());  // replaced by a valid one
  int linked = ::link(tmp.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && link_errno != EEXIST) {
    return base::FailWrap(base::PathError("link", path, link_errno), "write web token");
  }
  if (linked != 0) {
    auto winner = base::ReadWholeFile(path, 4096);
    if (!winner) return base::FailWrap(winner.error(), "read web token");
    std::string theirs(base::TrimSpace(*winner));
    if (!ValidToken(theirs)) return base::Failf("read web token: {} holds no token", path);
    return theirs;
  }
  return token;
}

bool SameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

Access::Access(const std::vector<std::string>& host_names, std::string token,
               std::string token_path, uint16_t port)
    : hosts_(host_names),
      token_(std::move(token)),
      tokenPath_(std::move(token_path)),
      cookieName_(fmt::format("darv_token_{}", port)) {}

std::string Access::Cookie() const {
  return cookieName_ + "=" + token_ + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict";
}

Access::Verdict Access::Check(const Request& req, const Target& t) {
  Verdict v;
  if (!hosts_.Allowed(SV(req[http::field::host]))) {
    v.refusal = textResp(req, http::status::forbidden, "text/plain; charset=utf-8",
                         "403 forbidden: this console does not answer to that host name (allow it "
                         "in web.allowed_hosts of config.json)\n");
    return v;
  }
  // A page of another site may make the browser send requests here (a
  // link, a form, an image, a script's fetch): the browser says so, and
  // such a request is refused whatever route it asks for. Requests from
  // the console's own page, typed addresses and tools without these
  // headers pass.
  if (auto why = CrossSite(req)) {
    v.refusal = textResp(req, http::status::forbidden, "text/plain; charset=utf-8",
                         fmt::format("403 forbidden: {}\n", *why));
    return v;
  }
  if (token_.empty()) return v;
  if (SameToken(CookieValue(SV(req[http::field::cookie]), cookieName_), token_) ||
      SameToken(BearerToken(SV(req[http::field::authorization])), token_)) {
    return v;
  }
  if (auto q = QueryValue(t.query, "token"); q && SameToken(*q, token_)) {
    v.set_cookie = true;
    return v;
  }
  Response res;
  if (t.path == "/") {
    res =
        textResp(req, http::status::unauthorized, "text/html; charset=utf-8",
                 fmt::format("<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"UTF-8\">"
                             "<title>Darv Web</title></head><body>\n"
                             "<p>需要访问令牌。</p>\n"
                             "<p>令牌保存在 {}，darv web 启动时打印的地址（以 /?token= "
                             "结尾）已含令牌，请用该地址打开控制台。</p>\n"
                             "</body></html>\n",
                             HtmlEscape(tokenPath_)));
    res.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
  } else {
    res =
        jsonError(req, fmt::format("需要访问令牌：见 {} 或 darv web 启动时打印的地址", tokenPath_),
                  http::status::unauthorized);
  }
  res.set(http::field::www_authenticate, "Bearer realm=\"darv\"");
  v.refusal = std::move(res);
  return v;
}

}  // namespace darv::web::detail
