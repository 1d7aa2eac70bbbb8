// The request and listen-address parsers of the web console.
#include "web/request.h"

#include <algorithm>

#include "base/integer.h"

namespace darv::web::detail {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Takes either case of hex digit. Unescape reads -1 as a broken escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; plus_is_space for query components.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie within s: in "%41" i + 2 is 2, below the size 3, while "%4" fails
      // here.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, the code of '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Target SplitTarget(std::string_view target) {
  // Absolute form ("http://host/path?q") as proxies send it.
  if (size_t scheme = target.find("://");
      scheme != std::string_view::npos && target.front() != '/') {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  Target t;
  size_t q = target.find('?');
  // Split before decoding, so an escaped "%3F" stays part of the path instead of opening the
  // query.
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) t.query = std::string(target.substr(q + 1));
  if (size_t hash = t.query.find('#'); hash != std::string::npos) t.query.resize(hash);
  auto path = Unescape(raw_path, false);
  // A path with a broken escape is kept undecoded, since Target has no way to report failure.
  t.path = path ? *path : std::string(raw_path);
  return t;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find_first_of("&");
    std::string_view pair = query.substr(0, amp);
    // Moves on before any of the skips below, so each turn shortens the query and the loop ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    // A name without '=' counts as present with an empty value.
    auto value =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // A later pair may still answer: "t=%zz&t=5" gives "5".
    if (!value) continue;
    return value;
  }
  return std::nullopt;
}

base::Result<ListenAddr> SplitListenAddr(std::string_view addr) {
  ListenAddr out;
  size_t colon;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return base::Failf("listen {}: missing port in address", addr);
    }
    // For "[::1]:80" close is 4, so the host is the 3 characters from index 1, "::1", and the
    // port's colon is at 5.
    out.host = std::string(addr.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = addr.rfind(':');
    if (colon == std::string_view::npos)
      return base::Failf("listen {}: missing port in address", addr);
    out.host = std::string(addr.substr(0, colon));
    // The split was at the last colon, so "::1:80" would leave "::1" as host. An IPv6 address is
    // accepted only in brackets.
    if (out.host.find(':') != std::string::npos)
      return base::Failf("listen {}: too many colons in address", addr);
  }
  std::string_view port = addr.substr(colon + 1);
  if (port.empty()) {
    // Any free port. (Built, not assigned from the literal: g++ 12 warns
    // falsely about an overlapping copy there.)
    out.port = std::string(1, '0');
    return out;
  }
  auto number = base::ParseInt(port);
  // port is not empty here, so port[0] exists. The digit test refuses a leading sign, whatever
  // ParseInt makes of it.
  if (!number || *number < 0 || *number > 65535 || !IsDigit(port[0])) {
    return base::Failf("listen {}: invalid port", addr);
  }
  out.port = std::string(port);
  return out;
}

}  // namespace darv::web::detail
