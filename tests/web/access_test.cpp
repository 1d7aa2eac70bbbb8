// Who may talk to the console: Host headers, the access token and its file,
// and the cap on open connections.
#include "web/access.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include "support/temp_dir.h"
#include "web/connections.h"

namespace darv::web::detail {
namespace {

using testing::TempDir;

// A non-loopback IPv4 address of this machine, or "" when it has none.
std::string SomeInterfaceAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* i = list; i != nullptr && out.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr &&
        std::string_view(text).rfind("127.", 0) != 0) {
      out = text;
    }
  }
  ::freeifaddrs(list);
  return out;
}

TEST(HostAllowList, LoopbackThisMachineAndConfiguredNames) {
  HostAllowList hosts({"nas.lan", "Desk.Example.", "192.0.2.7"});
  char name[256] = {0};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  std::vector<std::string> ok = {"localhost",
                                 "LocalHost:8090",
                                 "localhost.",
                                 "127.0.0.1",
                                 "127.1.2.3:80",
                                 "[::1]",
                                 "[::1]:8090",
                                 "[::ffff:127.0.0.1]:80",
                                 "NAS.lan:9000",
                                 "desk.example",
                                 "192.0.2.7:8090",
                                 std::string(name),
                                 std::string(name) + ":8090"};
  if (std::string addr = SomeInterfaceAddress(); !addr.empty()) ok.push_back(addr + ":8090");
  for (const auto& host : ok) EXPECT_TRUE(hosts.Allowed(host)) << host;
  // What a DNS-rebinding page sends, and malformed headers.
  for (const char* bad :
       {"", "attacker.example", "attacker.example:8090", "localhost.attacker.example",
        "nas.lan.attacker.example", "127.0.0.1.nip.example", "0.0.0.0", "[::2]:80", "192.0.2.8",
        "127.0.0.1:x", "[::1]x", "127.0.0", "localhost:80:80", ":8090", "[::1"}) {
    EXPECT_FALSE(hosts.Allowed(bad)) << bad;
  }
}

TEST(AccessToken, MadeOnceOwnerOnlyAndKept) {
  TempDir dir;
  const std::string path = dir.file("web_token");
  auto first = LoadOrCreateToken(path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.Read("web_token"), *first + "\n");

  // Kept across starts; a file others could read is made owner-only.
  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(LoadOrCreateToken(path).value(), *first);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file that holds no token (cut short, emptied) gets a new one.
  for (const char* broken : {"", "abc\n",
                             "not a token at all, not hex either, at least 64 chars "
                             "long...........\n"}) {
    dir.Write("web_token", broken, 0600);
    auto made = LoadOrCreateToken(path);
    ASSERT_TRUE(made) << broken;
    EXPECT_NE(*made, *first);
    EXPECT_EQ(dir.Read("web_token"), *made + "\n");
  }
  EXPECT_NE(LoadOrCreateToken(dir.file("no/such/dir/web_token")).has_value(), true);
}

TEST(AccessToken, ComparedWhole) {
  EXPECT_TRUE(SameToken("abc", "abc"));
  for (const char* other : {"", "ab", "abd", "abcd", "Abc"}) EXPECT_FALSE(SameToken("abc", other));
}

TEST(ConnectionTable, FullEvictsTheLongestIdleElseRefuses) {
  ConnectionTable table(2);
  std::vector<std::string> closed;
  auto a = table.Admit();
  auto b = table.Admit();
  ASSERT_TRUE(a && b);
  a->SetCloser([&] { closed.push_back("a"); });
  b->SetCloser([&] { closed.push_back("b"); });
  EXPECT_FALSE(table.Admit()) << "both busy: refused";

  a->SetIdle(true);
  b->SetIdle(true);
  auto c = table.Admit();
  ASSERT_TRUE(c);
  EXPECT_EQ(closed, std::vector<std::string>{"a"});  // idle longest
  EXPECT_EQ(table.size(), 3u);                       // a leaves when its connection has closed
  a.reset();
  auto d = table.Admit();
  ASSERT_TRUE(d);
  EXPECT_EQ(closed, (std::vector<std::string>{"a", "b"}));
  b.reset();
  EXPECT_FALSE(table.Admit()) << "c and d busy";
  EXPECT_EQ(table.size(), 2u);
}

}  // namespace
}  // namespace darv::web::detail
