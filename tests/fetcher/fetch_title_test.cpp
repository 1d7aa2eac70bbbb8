// FetchTitle against a real HTTP server on 127.0.0.1.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "fetcher/fetcher.h"
#include "support/http_server.h"
#include "support/process.h"

namespace darv::fetcher {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;

constexpr size_t kMiB = 1 << 20;

HttpResponse Page(std::string body, int status = 200) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

HttpResponse Route(const HttpRequest& req) {
  const std::string& t = req.target;
  if (t == "/ok") return Page("<html><head><title>Hello World</title></head></html>");
  if (t == "/caps") return Page("<HTML><TITLE>\n    Line one\n    line two\n</TITLE></HTML>");
  if (t == "/control")
    return Page(
        "<title>\ta\tb\r\nc\x0c"
        "d</title>");
  if (t == "/empty") return Page("<title>   </title>");
  if (t == "/moved") {
    HttpResponse r = Page("<title>Moved</title>", 301);
    r.headers.emplace_back("Location", "/ok");
    return r;
  }
  if (t == "/missing") return Page("<title>Not here</title>", 404);
  if (t == "/mib-untitled") return Page(std::string(kMiB, 'a'));
  if (t == "/title-after-mib") return Page(std::string(kMiB, ' ') + "<title>Late</title>");
  if (t == "/title-in-big") return Page("<title>Early</title>" + std::string(3 * kMiB, ' '));
  if (t == "/cut") {
    HttpResponse r;
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<title>Cut</title>";
    return r;
  }
  if (t == "/slow") {
    HttpResponse r = Page("<title>Slow</title>");
    r.delay = 10s;
    return r;
  }
  if (t == "/slow-body") {
    HttpResponse r = Page("<html>");
    r.body_parts = {"<title>Slow body</title>"};
    r.part_delay = 10s;
    return r;
  }
  return Page("", 404);
}

class FetchTitleTest : public ::testing::Test {
 protected:
  HttpServer server_{Route};
  static Deadline In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }
};

TEST_F(FetchTitleTest, ResultsAndErrors) {
  struct Case {
    std::string target;
    std::string title;  // expected on success
    std::string error;  // expected error, or "" for success
  };
  const Case cases[] = {
      {"/ok", "Hello World", ""},
      {"/caps", "Line one line two", ""},
      {"/control", "a b c d", ""},
      {"/empty", "", "no title found"},
      {"/moved", "", "unexpected status code: 301"},
      {"/missing", "", "unexpected status code: 404"},
      {"/mib-untitled", "", "no title found"},
      {"/title-after-mib", "", "no title found"},
      // Bytes past the first MiB are not read and are no error.
      {"/title-in-big", "Early", ""},
  };
  for (const auto& c : cases) {
    auto got = FetchTitle(In(5s), server_.url() + c.target);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.target << ": " << got.error().message();
      EXPECT_EQ(*got, c.title) << c.target;
    } else {
      ASSERT_FALSE(got.has_value()) << c.target << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.error) << c.target;
    }
  }
  // The redirect was taken as the answer, not followed.
  int moved = 0, ok = 0;
  for (const auto& r : server_.requests()) {
    moved += r.target == "/moved";
    ok += r.target == "/ok";
  }
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(ok, 1);
}

TEST_F(FetchTitleTest, SendsOnlyTheUserAgentItSets) {
  ASSERT_TRUE(FetchTitle(In(5s), server_.url() + "/ok").has_value());
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/ok");
  EXPECT_EQ(reqs[0].Header("User-Agent"),
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36");
  EXPECT_FALSE(reqs[0].HasHeader("Accept"));
  EXPECT_TRUE(reqs[0].body.empty());
}

TEST_F(FetchTitleTest, DeadlinePassingIsAFetchOrReadError) {
  auto start = std::chrono::steady_clock::now();
  auto got = FetchTitle(In(300ms), server_.url() + "/slow");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "failed to fetch: context deadline exceeded");
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_STREQ(got.error().cause()->message().c_str(), kDeadlineExceeded);

  got = FetchTitle(In(300ms), server_.url() + "/slow-body");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "failed to read body: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // A deadline already gone sends nothing.
  size_t before = server_.request_count();
  got = FetchTitle(In(-1ms), server_.url() + "/ok");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "failed to fetch: context deadline exceeded");
  EXPECT_EQ(server_.request_count(), before);
}

TEST_F(FetchTitleTest, TransportFailures) {
  auto got = FetchTitle(In(5s), server_.url() + "/cut");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message().rfind("failed to read body: ", 0), 0u) << got.error().message();

  got = FetchTitle(In(5s), "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message().rfind("failed to fetch: ", 0), 0u) << got.error().message();
}

TEST_F(FetchTitleTest, UsesTheTextExactlyAsPassed) {
  // Anything around the address makes the text no URL; it is never searched.
  for (const std::string& text :
       {server_.url() + "/ok\n", "see " + server_.url() + "/ok", server_.url() + "/ok and more",
        std::string("ftp://127.0.0.1/x"), std::string("file:///etc/hostname#http://x")}) {
    auto got = FetchTitle(In(5s), text);
    ASSERT_FALSE(got.has_value()) << text;
    const std::string& msg = got.error().message();
    EXPECT_TRUE(msg.rfind("failed to create request: ", 0) == 0 ||
                msg.rfind("failed to fetch: ", 0) == 0)
        << text << ": " << msg;
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace darv::fetcher
