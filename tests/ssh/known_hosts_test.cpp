// Parsing and strict checking of known_hosts files, including files that
// ssh-keygen hashed.
#include "ssh/known_hosts.h"

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace darv::ssh {
namespace {

// Two real ed25519 public key blobs (the fields after the type name).
constexpr const char* kKeyA =
    "AAAAC3NzaC1lZDI1NTE5AAAAIHbtD2g3e5o6d3nKpV1x6Qm1N1mH7s3l8r4Zb7o6b0iL";
constexpr const char* kKeyB =
    "AAAAC3NzaC1lZDI1NTE5AAAAIPz0l1v9y0gQmO2p0r4cQq0kq1m0cYV2o3cO3S0n5d7a";

TEST(KnownHostsTest, AddressAndLineForm) {
  EXPECT_EQ(KnownHostsAddress("nas.local", "22"), "nas.local");
  EXPECT_EQ(KnownHostsAddress("127.0.0.1", "2222"), "[127.0.0.1]:2222");
  // An IPv6 host that comes in brackets is not wrapped again, and with port 22 it loses them,
  // since a default-port entry is the bare address.
  EXPECT_EQ(KnownHostsAddress("[::1]", "2222"), "[::1]:2222");
  EXPECT_EQ(KnownHostsAddress("[::1]", "22"), "::1");
  EXPECT_EQ(KnownHostsLine("[h]:2", "ssh-ed25519", kKeyA),
            std::string("[h]:2 ssh-ed25519 ") + kKeyA + "\n");
  EXPECT_EQ(KeyTypeOfBlob(kKeyA), "ssh-ed25519");
  EXPECT_FALSE(KeyTypeOfBlob("!!!"));
}

TEST(KnownHostsTest, StrictCheck) {
  // The @cert-authority line matches any host and holds kKeyB, yet must not count as a plain host
  // key, or the bad.example.com check below would pass. revoked.host is listed both as revoked and
  // as plain with the same key.
  const std::string text = std::string("# comment\n\n") + "[127.0.0.1]:2222 ssh-ed25519 " + kKeyA +
                           " a comment\n" + "nas,*.example.com,!bad.example.com ssh-ed25519 " +
                           kKeyB + "\n" + "@cert-authority * ssh-ed25519 " + kKeyB + "\n" +
                           "@revoked revoked.host ssh-ed25519 " + kKeyA + "\n" +
                           "revoked.host ssh-ed25519 " + kKeyA + "\n";
  auto kh = KnownHosts::Parse(text, "kh");
  ASSERT_TRUE(kh) << kh.error().message();
  EXPECT_TRUE(kh->Check("[127.0.0.1]:2222", "ssh-ed25519", kKeyA));
  EXPECT_EQ(kh->Check("[127.0.0.1]:2222", "ssh-ed25519", kKeyB).error().message(),
            "knownhosts: key mismatch");
  // The entry names port 2222, so the bare address, which stands for port 22, finds no entry:
  // unknown, not a mismatch.
  EXPECT_EQ(kh->Check("127.0.0.1", "ssh-ed25519", kKeyA).error().message(),
            "knownhosts: key is unknown");
  EXPECT_TRUE(kh->Check("nas", "ssh-ed25519", kKeyB));
  // Host names compare without regard to case, so this matches *.example.com.
  EXPECT_TRUE(kh->Check("Files.Example.com", "ssh-ed25519", kKeyB));
  // *.example.com matches this name too, but the negated pattern in the same list wins.
  EXPECT_FALSE(kh->Check("bad.example.com", "ssh-ed25519", kKeyB));
  EXPECT_EQ(kh->Check("revoked.host", "ssh-ed25519", kKeyA).error().message(),
            "knownhosts: key is revoked");
}

TEST(KnownHostsTest, HashedNamesFromSshKeygen) {
  darv::testing::TempDir dir;
  dir.Write("kh", std::string("[127.0.0.1]:2222 ssh-ed25519 ") + kKeyA + "\n");
  auto r = darv::testing::Run({"ssh-keygen", "-H", "-f", dir.file("kh")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string text = dir.Read("kh");
  // rfind with position 0 is a starts-with test; it shows the name was hashed before the parser
  // gets it.
  ASSERT_EQ(text.rfind("|1|", 0), 0u) << text;
  auto kh = KnownHosts::Parse(text, "kh");
  ASSERT_TRUE(kh) << kh.error().message();
  EXPECT_TRUE(kh->Check("[127.0.0.1]:2222", "ssh-ed25519", kKeyA));
  // The port is part of the hashed name, so another port does not match.
  EXPECT_FALSE(kh->Check("[127.0.0.1]:2223", "ssh-ed25519", kKeyA));
}

TEST(KnownHostsTest, DamagedFilesAreRefusedWithTheLine) {
  const std::string good = std::string("h ssh-ed25519 ") + kKeyA + "\n";
  struct Case {
    std::string bad_line;
    std::string reason;
  };
  // AAAA decodes to three zero bytes, too few for the four-byte length that precedes the type name
  // in a key blob. kKeyA under ssh-rsa fails because the blob names its own type. In the last case
  // \x80 is the third field and is reported as bad key data, although binary is no key type
  // either.
  const std::vector<Case> cases = {
      {"garbage", "missing host pattern or key"},
      {"h ssh-ed25519", "missing host pattern or key"},
      {"h ssh-ed25519 not*base64", "illegal base64 key data"},
      {std::string("h ssh-rsa ") + kKeyA, "key type does not match its data"},
      {"h ssh-ed25519 AAAA", "key type does not match its data"},
      {std::string("@bogus h ssh-ed25519 ") + kKeyA, "unknown marker"},
      {std::string("|1|@@|@@ ssh-ed25519 ") + kKeyA, "invalid hashed host name"},
      {std::string("\x01\xff\xfe binary \x80"), "illegal base64 key data"},
  };
  for (const auto& c : cases) {
    auto kh = KnownHosts::Parse(good + c.bad_line + "\n" + good, "/x/known_hosts");
    ASSERT_FALSE(kh) << c.bad_line;
    EXPECT_EQ(kh.error().message(), "knownhosts: /x/known_hosts:2: " + c.reason) << c.bad_line;
  }
}

}  // namespace
}  // namespace darv::ssh
