// The publishers against recording HTTP servers on 127.0.0.1.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "publisher/derive.h"
#include "publisher/publisher.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace darv::publisher {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;

const std::string kText = "# My note\n\nSome **bold** & <b>\n\n## Part\nEnd";
const std::string kPlainJson = R"("My note\n\nSome bold \u0026 \u003cb\u003e\n\nPart\nEnd")";
const std::string kTextJson =
    R"("# My note\n\nSome **bold** \u0026 \u003cb\u003e\n\n## Part\nEnd")";

TEST(Publish, BlogRequest) {
  testing::LogCapture log;
  HttpServer server([](const HttpRequest&) { return Answer(200, "{}"); });
  config::BlogConfig cfg{true, server.url(), ""};
  std::string tags_before = defaultTags(base::Time::Now());
  ASSERT_TRUE(PublishBlog(cfg, kText).has_value());
  std::string tags_after = defaultTags(base::Time::Now());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/publish");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  auto body = [&](const std::string& tags) {
    return R"({"content":)" + kPlainJson + R"(,"content_md":)" + kTextJson + R"(,"tags":")" + tags +
           R"(","targets":["blog"],"title":"My note"})";
  };
  EXPECT_TRUE(reqs[0].body == body(tags_before) || reqs[0].body == body(tags_after))
      << reqs[0].body;
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[INFO] Blog published: My note"});

  // Configured tags go as they are; a base URL ending in a slash doubles it.
  cfg.Tags = "a,b";
  cfg.APIURL = server.url() + "/";
  ASSERT_TRUE(PublishBlog(cfg, "no heading").has_value());
  reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "//api/publish");
  EXPECT_NE(reqs[1].body.find(R"("tags":"a,b")"), std::string::npos) << reqs[1].body;
}

TEST(Publish, PodcastRequest) {
  testing::LogCapture log;
  HttpServer server([](const HttpRequest&) { return Answer(200, ""); });
  config::PodcastConfig cfg{true, server.url(), "app-1"};
  ASSERT_TRUE(PublishPodcast(cfg, kText).has_value());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/publish");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-App-ID"), "app-1");
  EXPECT_EQ(reqs[0].body, R"({"content":)" + kPlainJson + R"(,"content_md":)" + kTextJson +
                              R"(,"targets":["nas"],"title":"My note","transform":"read"})");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[INFO] Podcast queued: My note"});
}

TEST(Publish, IMARequest) {
  testing::LogCapture log;
  HttpServer server(
      [](const HttpRequest&) { return Answer(200, R"({"code":0,"doc_id":"doc-42"})"); });
  config::IMAConfig cfg{true, server.url() + "/openapi/note/v1", "client-1", "key-secret", ""};
  ASSERT_TRUE(PublishIMA(cfg, kText).has_value());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/openapi/note/v1/import_doc");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("ima-openapi-clientid"), "client-1");
  EXPECT_EQ(reqs[0].Header("ima-openapi-apikey"), "key-secret");
  // The text unchanged, and the folder even when empty.
  EXPECT_EQ(reqs[0].body, R"({"content":)" + kTextJson + R"(,"content_format":1,"folder_id":""})");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[INFO] IMA note saved: doc-42"});
}

TEST(Publish, AnswersThatFail) {
  struct Case {
    int status;
    std::string body;
    std::string blog_error;
  };
  const Case cases[] = {
      {500, "boom", "blog publish failed (status 500): boom"},
      {201, "created", "blog publish failed (status 201): created"},
      {204, "", "blog publish failed (status 204): "},
      {404, "", "blog publish failed (status 404): "},
  };
  for (const auto& c : cases) {
    HttpServer server([&](const HttpRequest&) { return Answer(c.status, c.body); });
    auto st = PublishBlog({true, server.url(), "t"}, "x");
    ASSERT_FALSE(st.has_value()) << c.status;
    EXPECT_EQ(st.error().message(), c.blog_error);
    auto pst = PublishPodcast({true, server.url(), "app"}, "x");
    ASSERT_FALSE(pst.has_value()) << c.status;
    EXPECT_EQ(pst.error().message(),
              "podcast publish failed (status " + std::to_string(c.status) + "): " + c.body);
  }

  // A huge error answer is read only up to 1 MiB.
  HttpServer big([](const HttpRequest&) { return Answer(500, std::string(3 << 20, 'e')); });
  auto st = PublishBlog({true, big.url(), "t"}, "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().size(),
            std::string("blog publish failed (status 500): ").size() + (1 << 20));

  // Nothing listening; an unparseable base URL.
  std::string dead = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  st = PublishBlog({true, dead, ""}, "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("blog request failed: ", 0), 0u) << st.error().message();
  st = PublishPodcast({true, "http://[::1", ""}, "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("create podcast request: ", 0), 0u) << st.error().message();
}

TEST(Publish, IMAAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // "" for success
    std::string log;    // the success line
  };
  const Case cases[] = {
      {200, R"({"code":0,"doc_id":"d-1"})", "", "[INFO] IMA note saved: d-1"},
      {200, "not json", "", "[INFO] IMA note saved"},
      {200, "", "", "[INFO] IMA note saved"},
      {200, R"(["doc_id"])", "", "[INFO] IMA note saved"},
      {200, R"({"data":{"doc_id":"nested"}})", "", "[INFO] IMA note saved"},
      {200, R"({"code":"7","doc_id":5})", "", "[INFO] IMA note saved"},
      {200, R"({"code":0.0})", "", "[INFO] IMA note saved"},
      {200, R"({"msg":"bad folder","code":7,"data":{"ids":[1,"a",null,true]}})",
       "IMA API error (code 7): [code:7 data:[ids:[1 a <nil> true]] msg:bad folder]", ""},
      {200, R"({"code":1.5})", "IMA API error (code 1.5): [code:1.5]", ""},
      {403, "denied", "IMA publish failed (status 403): denied", ""},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    HttpServer server([&](const HttpRequest&) { return Answer(c.status, c.body); });
    auto st = PublishIMA({true, server.url(), "client", "the-key", "f1"}, "x");
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << c.body << ": " << st.error().message();
      EXPECT_EQ(log.Lines(), std::vector<std::string>{c.log}) << c.body;
    } else {
      ASSERT_FALSE(st.has_value()) << c.body;
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_TRUE(log.Lines().empty());
    }
  }
}

TEST(Publish, IMAKeyNeverInErrors) {
  const std::string key = "sk-very-secret-key";
  HttpServer echo([&](const HttpRequest& r) {
    return Answer(401, "bad key " + r.Header("ima-openapi-apikey") + " for " +
                           r.Header("ima-openapi-apikey"));
  });
  auto st = PublishIMA({true, echo.url(), "client", key, ""}, "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "IMA publish failed (status 401): bad key *** for ***");

  HttpServer coded(
      [&](const HttpRequest&) { return Answer(200, R"({"code":3,"msg":")" + key + R"("})"); });
  st = PublishIMA({true, coded.url(), "client", key, ""}, "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "IMA API error (code 3): [code:3 msg:***]");

  st = PublishIMA(
      {true, "http://127.0.0.1:" + std::to_string(testing::FreePort()), "client", key, ""}, "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().find(key), std::string::npos);
}

TEST(Publish, IMACredentialsStayWithTheConfiguredOrigin) {
  HttpServer elsewhere([](const HttpRequest&) { return Answer(200, R"({"code":0})"); });
  // The configured service moves its endpoint to where each case says.
  std::string location;
  int redirect_status = 307;
  HttpServer service([&](const HttpRequest& r) {
    if (r.target == "/moved/import_doc") return Answer(200, R"({"code":0,"doc_id":"d-9"})");
    HttpResponse moved = Answer(redirect_status, "moved");
    moved.headers = {{"Location", location}};
    return moved;
  });
  const std::string service_port = std::to_string(service.port());
  struct Case {
    int status;
    std::string location;
    std::string refused_origin;  // "" when the redirect is followed
  };
  const Case cases[] = {
      {307, elsewhere.url() + "/import_doc",
       "http://127.0.0.1:" + std::to_string(elsewhere.port())},
      {308, elsewhere.url() + "/import_doc",
       "http://127.0.0.1:" + std::to_string(elsewhere.port())},
      {307, "http://localhost:" + service_port + "/moved/import_doc",
       "http://localhost:" + service_port},
      {302, "//localhost:" + service_port + "/moved/import_doc",
       "http://localhost:" + service_port},
      {307, "/moved/import_doc", ""},
      {308, service.url() + "/moved/import_doc", ""},
  };
  size_t service_requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    testing::LogCapture log;
    location = c.location;
    redirect_status = c.status;
    auto st = PublishIMA({true, service.url() + "/v1", "client-1", "key-secret", "f"}, "x");
    auto reqs = service.requests();
    if (c.refused_origin.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      ASSERT_EQ(reqs.size(), service_requests + 2);
      const HttpRequest& again = reqs.back();
      EXPECT_EQ(again.method, "POST");
      EXPECT_EQ(again.Header("ima-openapi-apikey"), "key-secret");
      EXPECT_EQ(again.body, R"({"content":"x","content_format":1,"folder_id":"f"})");
      EXPECT_EQ(log.Lines(), std::vector<std::string>{"[INFO] IMA note saved: d-9"});
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(),
                "IMA publish failed (status " + std::to_string(c.status) + "): moved");
      ASSERT_EQ(reqs.size(), service_requests + 1);
      EXPECT_EQ(log.Lines(),
                std::vector<std::string>{"[WARN] IMA redirect to " + c.refused_origin +
                                         " not followed: the credentials go only to the "
                                         "configured origin"});
    }
    service_requests = reqs.size();
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(Publish, RedirectsWithoutCredentialsAreFollowed) {
  HttpServer elsewhere([](const HttpRequest&) { return Answer(200, "{}"); });
  struct Case {
    int status;
    std::string method;  // what the redirected request becomes
    bool with_body;
  };
  const Case cases[] = {
      {307, "POST", true}, {308, "POST", true}, {301, "GET", false},
      {302, "GET", false}, {303, "GET", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    HttpServer blog([&](const HttpRequest&) {
      HttpResponse moved = Answer(c.status, "");
      moved.headers = {{"Location", elsewhere.url() + "/new/api/publish"}};
      return moved;
    });
    size_t before = elsewhere.request_count();
    auto st = PublishBlog({true, blog.url(), "t"}, "# Moved");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    auto reqs = elsewhere.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().method, c.method);
    EXPECT_EQ(reqs.back().target, "/new/api/publish");
    EXPECT_EQ(!reqs.back().body.empty(), c.with_body) << reqs.back().body;
  }
}

TEST(Publish, IfNeededStartsOneTaskPerEnabledService) {
  testing::LogCapture log;
  HttpServer blog([](const HttpRequest&) { return Answer(500, "down"); });
  HttpServer podcast([](const HttpRequest&) { return Answer(200, "{}"); });
  HttpServer ima([](const HttpRequest&) { return Answer(200, "{}"); });
  config::Config cfg;
  cfg.Blog = {true, blog.url(), ""};
  cfg.Podcast = {true, podcast.url(), "app"};
  cfg.IMA = {true, ima.url(), "client", "", ""};  // no API key: not sent

  base::TaskGroup tasks;
  auto start = std::chrono::steady_clock::now();
  PublishIfNeeded(tasks, cfg, "# Title\nbody");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(
      log.WaitForLine("[ERROR] Blog publish failed: blog publish failed (status 500): down", 10s));
  EXPECT_TRUE(log.WaitForLine("[INFO] Podcast queued: Title", 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(blog.request_count(), 1u);
  EXPECT_EQ(podcast.request_count(), 1u);
  EXPECT_EQ(ima.request_count(), 0u);

  // Disabled services send nothing; with the key the IMA task runs.
  cfg.Blog.Enabled = false;
  cfg.Podcast.Enabled = false;
  cfg.IMA.APIKey = "k";
  PublishIfNeeded(tasks, cfg, "x");
  EXPECT_TRUE(ima.WaitForRequests(1, 10s));
  EXPECT_TRUE(log.WaitForLine("[INFO] IMA note saved", 10s));
  EXPECT_EQ(blog.request_count(), 1u);
  EXPECT_EQ(podcast.request_count(), 1u);
}

}  // namespace
}  // namespace darv::publisher
