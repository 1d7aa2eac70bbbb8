// Request targets, query strings and listen addresses as the console reads
// them.
#include "web/request.h"

#include <gtest/gtest.h>

#include "web/handlers.h"

namespace darv::web::detail {
namespace {

TEST(Query, ValuesAndTargets) {
  EXPECT_EQ(QueryValue("limit=5&type=text", "type"), "text");
  // The first of two equal keys wins, and its %2F is decoded to a slash.
  EXPECT_EQ(QueryValue("path=2025%2F04&path=x", "path"), "2025/04");
  EXPECT_EQ(QueryValue("q=a+b%20c", "q"), "a b c");
  // A value with a malformed escape is skipped, so the later path=ok answers.
  EXPECT_EQ(QueryValue("path=%zz&path=ok", "path"), "ok");
  // A key without "=" is present but empty, unlike an absent key, which gives nullopt.
  EXPECT_EQ(QueryValue("path", "path"), "");
  EXPECT_EQ(QueryValue("other=1", "path"), std::nullopt);
  EXPECT_EQ(SplitTarget("/api/status?x=1").path, "/api/status");
  // %74 is "t": the path comes back decoded.
  EXPECT_EQ(SplitTarget("/api/sta%74us").path, "/api/status");
  EXPECT_EQ(SplitTarget("http://h:1/api/history?limit=2").query, "limit=2");
  EXPECT_EQ(RouteOf("/api/logs/"), Route::kIndex);
  EXPECT_EQ(RouteOf("/api/logs/stream"), Route::kLogStream);
}

TEST(Addresses, ListenAddress) {
  auto a = SplitListenAddr(":9000");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "");
  EXPECT_EQ(a->port, "9000");
  auto b = SplitListenAddr("[::1]:80");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->host, "::1");
  // In order: no colon, a port that is no number, IPv6 without brackets, a port above 65535, no
  // port.
  for (const char* bad : {"8090", "host:port", "::1:80", "h:70000", "[::1]"}) {
    EXPECT_FALSE(SplitListenAddr(bad)) << bad;
  }
}

}  // namespace
}  // namespace darv::web::detail
