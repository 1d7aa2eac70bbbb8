// The known_hosts file of the state directory, in the OpenSSH format: parsed
// whole (a line that does not parse makes the file unusable, so a damaged
// file never silently turns into "unknown host"), checked strictly, and
// appended to on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace darv::ssh {

// The host pattern a key is recorded under: the host alone for port 22,
// "[host]:port" otherwise (an IPv6 literal's own brackets are not doubled).
std::string KnownHostsAddress(const std::string& host, const std::string& port);
// "<address> <type> <base64>\n".
std::string KnownHostsLine(const std::string& address, const std::string& type,
                           const std::string& blob64);
// The algorithm name that opens a public key blob given in base64.
std::optional<std::string> KeyTypeOfBlob(std::string_view blob64);
// "SHA256:" and the unpadded base64 of the SHA-256 of a public key blob given
// in base64: the fingerprint that ssh-keygen -l and ssh show for the key.
std::string Fingerprint(std::string_view blob64);

// Appends KnownHostsLine(address, type, blob64) to the file at path, which is
// created (0600) when missing; its folder must exist. Errors: "failed to open
// known_hosts: <cause>", "failed to write to known_hosts: <cause>".
[[nodiscard]] base::Status AppendKnownHost(const std::string& path, const std::string& address,
                                           const std::string& type, const std::string& blob64);

class KnownHosts {
 public:
  // Errors read "knownhosts: <name>:<line>: <reason>".
  [[nodiscard]] static base::Result<KnownHosts> Parse(std::string_view text,
                                                      const std::string& name);
  // What the file says about a host's key: a line for `address` lists that
  // very key (kKnown), no line is for `address` (kUnknown), lines for it list
  // other keys only (kMismatch), or the key is marked @revoked.
  enum class Match { kKnown, kUnknown, kMismatch, kRevoked };
  Match Lookup(const std::string& address, const std::string& type,
               const std::string& blob64) const;
  // Accepts the key only when Lookup finds it known. Errors: "knownhosts: key
  // is unknown", "knownhosts: key mismatch", "knownhosts: key is revoked",
  // "knownhosts: invalid host key" (blob64 is not base64).
  [[nodiscard]] base::Status Check(const std::string& address, const std::string& type,
                                   const std::string& blob64) const;

 private:
  struct Entry {
    enum class Marker { kNone, kCertAuthority, kRevoked } marker = Marker::kNone;
    std::string hosts;  // the comma-separated pattern list, or one hashed name
    std::string type;
    std::string blob;  // decoded
  };
  static bool HostMatches(const std::string& hosts, const std::string& address);
  std::vector<Entry> entries_;
};

}  // namespace darv::ssh
