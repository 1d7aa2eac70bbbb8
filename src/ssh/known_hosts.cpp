/*
 * Reads, searches and extends a known_hosts file in OpenSSH's format. Parse turns the text into
 * entries and gives up on the whole file at the first malformed line, so Lookup can rely on
 * well-formed entries. Lookup weighs all entries that match an address and gives one verdict,
 * which Check turns into an error text. Addresses must come from KnownHostsAddress both when a
 * line is written and when it is looked up, or the two will not meet. Keys are compared as decoded
 * bytes, not as base64 text.
 */
#include "ssh/known_hosts.h"

#include <fcntl.h>

#include <cstdint>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/hash.h"

namespace darv::ssh {
namespace {

// Counting '\r' as blank lets files with CRLF line ends parse, as Parse splits at '\n' alone.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !IsBlank(line[j])) ++j;
    // Trailing blanks leave j equal to i, which must not add an empty field: Parse reads the first
    // character of fields unchecked.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// OpenSSH-style wildcard match ("*" any run, "?" one character), ASCII case-insensitive.
bool Wildcard(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == '?' || base::AsciiLower(pat[p]) == base::AsciiLower(s[i]))) {
      ++p, ++i;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest "*" takes in one more character and matching resumes after it.
      // For "*.b" against "a.c.b", the "*" first covers "a", fails at "c", and grows until it
      // covers "a.c".
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

// "|1|<salt>|<hmac>": the host name hashed with HMAC-SHA1 under the salt.
bool HashedMatches(std::string_view hosts, const std::string& address) {
  // Callers have checked the "|1|" prefix, and Parse has made sure that a second bar follows the
  // salt.
  auto rest = hosts.substr(3);
  size_t bar = rest.find('|');
  auto salt = base::Base64Decode(rest.substr(0, bar));
  auto want = base::Base64Decode(rest.substr(bar + 1));
  if (!salt || !want) return false;
  // The address is hashed as it stands, so unlike a plain pattern a hashed name knows no wildcards
  // and is case-sensitive.
  const std::string mac = base::HmacSha1(*salt, address);
  // An empty mac is no match, even if the entry's own hash decodes to nothing.
  return !mac.empty() && mac == *want;
}

}  // namespace

// Port 22 gives the bare host, other ports the bracketed form: "::1" with "2222" becomes
// "[::1]:2222". Brackets already around the host are taken off first, so they are not doubled. The
// port is compared as text.
std::string KnownHostsAddress(const std::string& host, const std::string& port) {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (port == "22") return h;
  return "[" + h + "]:" + port;
}

std::string KnownHostsLine(const std::string& address, const std::string& type,
                           const std::string& blob64) {
  return address + " " + type + " " + blob64 + "\n";
}

namespace {
std::optional<std::string> TypeOfRawBlob(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  // A key blob opens with its type name behind a four-byte big-endian length: 0, 0, 0, 11 and then
  // "ssh-ed25519". The casts keep bytes above 127 from turning negative.
  uint32_t n = (uint8_t(blob[0]) << 24) | (uint8_t(blob[1]) << 16) | (uint8_t(blob[2]) << 8) |
               uint8_t(blob[3]);
  // The size check above keeps this subtraction from wrapping around.
  if (n == 0 || n > blob.size() - 4) return std::nullopt;
  return std::string(blob.substr(4, n));
}
}  // namespace

std::optional<std::string> KeyTypeOfBlob(std::string_view blob64) {
  auto blob = base::Base64Decode(blob64);
  if (!blob) return std::nullopt;
  return TypeOfRawBlob(*blob);
}

std::string Fingerprint(std::string_view blob64) {
  auto blob = base::Base64Decode(blob64);
  if (!blob) return "";
  // The digest is taken over the decoded key, and the "=" padding is dropped because ssh-keygen
  // prints none.
  std::string b64 = base::Base64Encode(base::Sha256(*blob));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

base::Status AppendKnownHost(const std::string& path, const std::string& address,
                             const std::string& type, const std::string& blob64) {
  // O_APPEND keeps the existing lines; the mode applies only when the file is created.
  auto fd = base::OpenFile(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (!fd) return base::FailWrap(fd.error(), "failed to open known_hosts");
  if (auto st = base::WriteAllFd(fd->get(), KnownHostsLine(address, type, blob64)); !st) {
    return base::FailWrap(st.error(), "failed to write to known_hosts");
  }
  return {};
}

base::Result<KnownHosts> KnownHosts::Parse(std::string_view text, const std::string& name) {
  KnownHosts kh;
  size_t lineno = 0;
  while (!text.empty()) {
    // Counted before blank and comment lines are skipped, so that error messages give the line's
    // real position in the file.
    ++lineno;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto fields = Fields(line);
    if (fields.empty() || fields[0].front() == '#') continue;
    auto bad = [&](std::string_view why) {
      return base::Failf("knownhosts: {}:{}: {}", name, lineno, why);
    };
    Entry e;
    size_t at = 0;
    if (fields[0].front() == '@') {
      if (fields[0] == "@cert-authority") {
        e.marker = Entry::Marker::kCertAuthority;
      } else if (fields[0] == "@revoked") {
        e.marker = Entry::Marker::kRevoked;
      } else {
        return bad("unknown marker");
      }
      at = 1;
    }
    // Fields after the key, usually a comment, are allowed and ignored.
    if (fields.size() < at + 3) return bad("missing host pattern or key");
    e.hosts = std::string(fields[at]);
    if (e.hosts.rfind("|1|", 0) == 0) {
      auto rest = std::string_view(e.hosts).substr(3);
      size_t bar = rest.find('|');
      if (bar == std::string_view::npos || !base::Base64Decode(rest.substr(0, bar)) ||
          !base::Base64Decode(rest.substr(bar + 1))) {
        return bad("invalid hashed host name");
      }
    } else if (e.hosts.front() == '|') {
      return bad("unsupported hashed host name");
    }
    e.type = std::string(fields[at + 1]);
    auto blob = base::Base64Decode(fields[at + 2]);
    if (!blob) return bad("illegal base64 key data");
    auto type = TypeOfRawBlob(*blob);
    // The type stands both in the line and inside the key data, and the two must agree.
    if (!type || *type != e.type) return bad("key type does not match its data");
    e.blob = std::move(*blob);
    kh.entries_.push_back(std::move(e));
  }
  return kh;
}

bool KnownHosts::HostMatches(const std::string& hosts, const std::string& address) {
  if (hosts.rfind("|1|", 0) == 0) return HashedMatches(hosts, address);
  bool any = false;
  size_t i = 0;
  while (i <= hosts.size()) {
    size_t j = hosts.find(',', i);
    if (j == std::string::npos) j = hosts.size();
    std::string_view pat(hosts.data() + i, j - i);
    bool negated = !pat.empty() && pat.front() == '!';
    if (negated) pat.remove_prefix(1);
    if (!pat.empty() && Wildcard(pat, address)) {
      // An exclusion decides for the whole list, wherever it stands:
      // "*.example.org,!db.example.org" does not match db.example.org.
      if (negated) return false;
      any = true;
    }
    i = j + 1;
  }
  return any;
}

KnownHosts::Match KnownHosts::Lookup(const std::string& address, const std::string& type,
                                     const std::string& blob64) const {
  auto blob = base::Base64Decode(blob64);
  bool listed = false, found = false;
  // A revocation wins over any line that lists the key, wherever it stands.
  for (const Entry& e : entries_) {
    // Certificate authority lines are passed over, so a host listed by them alone comes out as
    // kUnknown.
    if (e.marker == Entry::Marker::kCertAuthority || !HostMatches(e.hosts, address)) continue;
    bool same = blob && e.type == type && e.blob == *blob;
    if (e.marker == Entry::Marker::kRevoked) {
      if (same) return Match::kRevoked;
      // A revoked line for some other key does not count as listing the host.
      continue;
    }
    listed = true;
    // The loop goes on after a match, since a later line may still revoke the key.
    found = found || same;
  }
  if (found) return Match::kKnown;
  // A host listed with a key of another type only is a mismatch too, not unknown.
  return listed ? Match::kMismatch : Match::kUnknown;
}

base::Status KnownHosts::Check(const std::string& address, const std::string& type,
                               const std::string& blob64) const {
  // Lookup would report undecodable key data as a mismatch or as unknown, so it gets its own error
  // first.
  if (!base::Base64Decode(blob64)) return base::Fail("knownhosts: invalid host key");
  switch (Lookup(address, type, blob64)) {
    case Match::kKnown:
      return {};
    case Match::kRevoked:
      return base::Fail("knownhosts: key is revoked");
    case Match::kMismatch:
      return base::Fail("knownhosts: key mismatch");
    case Match::kUnknown:
      break;
  }
  return base::Fail("knownhosts: key is unknown");
}

}  // namespace darv::ssh
