// The console served on a loopback port, with state files in a private
// directory and an archive source in memory.
#include "web/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "index/index.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "web/fake_archive.h"
#include "web/http_client.h"

namespace darv::web {
namespace {

namespace http = boost::beast::http;
using testing::TempDir;
using webtest::FakeArchive;
using webtest::Fetch;
using namespace std::chrono_literals;

class Console {
 public:
  explicit Console(const TempDir& dir, config::Config cfg = {}, std::string addr = "127.0.0.1:0",
                   std::optional<Server::Limits> limits = std::nullopt, ForgetItem forget = {}) {
    auto archive = std::make_unique<FakeArchive>();
    fake = archive.get();
    server = std::make_unique<Server>(cfg, std::move(addr), config::StateDir::At(dir.path()),
                                      std::move(archive));
    if (limits) server->SetLimits(*limits);
    if (forget) server->SetForget(std::move(forget));
    auto listening = server->Listen();
    if (!listening) throw std::runtime_error(listening.error().message());
    port = server->port();
    thread = std::thread([this] { served = server->Serve(); });
  }
  ~Console() {
    server->Shutdown();
    thread.join();
  }
  webtest::Response Get(const std::string& target) { return Fetch(port, target); }
  base::OrderedJson GetJson(const std::string& target, int want_status = 200) {
    auto res = Get(target);
    EXPECT_EQ(res.result_int(), want_status) << target << ": " << res.body();
    EXPECT_EQ(res[http::field::content_type], "application/json; charset=utf-8") << target;
    EXPECT_TRUE(!res.body().empty() && res.body().back() == '\n');
    auto v = base::ParseJson(res.body());
    EXPECT_TRUE(v) << res.body();
    return v ? *v : base::OrderedJson();
  }

  FakeArchive* fake = nullptr;
  std::unique_ptr<Server> server;
  int port = 0;
  base::Status served;
  std::thread thread;
};

// The access token a console keeps in dir ("" when it has none).
std::string Token(const TempDir& dir) {
  return std::string(base::TrimSpace(darv::testing::ReadFileOrEmpty(dir.file("web_token"))));
}

std::string HistLine(int i, const std::string& type) {
  return R"({"id":"id)" + std::to_string(i) + R"(","content":"item )" + std::to_string(i) +
         R"(","type":")" + type + R"(","timestamp":"2025-04-20T18:31:36.5+08:00","nas_path":"/n/)" +
         std::to_string(i) + "\"}\n";
}

TEST(WebServer, RoutesAndPage) {
  TempDir dir;
  Console c(dir);
  auto page = c.Get("/");
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_NE(page.body().find("<title>Darv Web</title>"), std::string::npos);
  for (const char* path : {"/favicon.ico", "/api/logs/", "/api", "/index.html?x=/"}) {
    auto res = c.Get(path);
    EXPECT_EQ(res.result_int(), 404) << path;
    EXPECT_EQ(res.body(), "404 page not found\n") << path;
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  }
  // Every method is accepted; HEAD announces the length without a body.
  EXPECT_EQ(Fetch(c.port, "/api/status", "", http::verb::post).result_int(), 200);
  auto head = Fetch(c.port, "/", "", http::verb::head);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[http::field::content_length], std::to_string(page.body().size()));
  // The event stream needs a connection: without one it answers 500.
  Request req(http::verb::get, "/api/logs/stream", 11);
  auto res = c.server->handleRequest(req);
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_EQ(res.body(), "{\"error\":\"不支持 SSE\"}\n");
}

// A page whose own name was rebound to this machine's address reaches the
// console with its name as Host: refused on every listener.
TEST(WebServer, HostHeaderCheckedOnEveryListener) {
  TempDir dir;
  config::Config cfg;
  cfg.Web.AllowedHosts = {"nas.lan"};
  for (const char* addr : {"127.0.0.1:0", ":0", "0.0.0.0:0"}) {
    SCOPED_TRACE(addr);
    Console c(dir, cfg, addr);
    const std::string port = std::to_string(c.port);
    const webtest::Headers auth = {{"Authorization", "Bearer " + Token(dir)}};
    struct Case {
      std::string host;
      int status;
    } cases[] = {
        {"attacker.example:" + port, 403},   {"127.0.0.1.nip.example", 403},
        {"localhost.attacker.example", 403}, {" ", 403},
        {"localhost:" + port, 200},          {"[::1]:" + port, 200},
        {"127.0.0.1:" + port, 200},          {"NAS.lan:" + port, 200},
    };
    for (const auto& cs : cases) {
      for (std::string target : {"/", "/api/status", "/api/history", "/api/logs"}) {
        auto res = Fetch(c.port, target, cs.host, http::verb::get, auth);
        // No log file in this state directory: the allowed log request fails.
        int want = cs.status == 200 && target == "/api/logs" ? 500 : cs.status;
        EXPECT_EQ(res.result_int(), want) << cs.host << " " << target;
        if (cs.status == 403) {
          EXPECT_EQ(res.body().find("Darv"), std::string::npos);
        }
      }
    }
  }
}

// A web page of another site that makes the browser ask the console
// (a link, an image, a form, a script's fetch) is refused on every route,
// as the browser names such requests; the console's own page, typed
// addresses and tools without these headers pass.
TEST(WebServer, CrossSiteRequestsAreRefusedOnEveryRoute) {
  TempDir dir;
  config::Config cfg;
  Console c(dir, cfg);
  const std::string own = "127.0.0.1:" + std::to_string(c.port);
  struct Case {
    webtest::Headers headers;
    int status;  // for /api/status
  } cases[] = {
      {{}, 200},
      {{{"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Sec-Fetch-Site", "none"}}, 200},
      {{{"Origin", "http://" + own}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "Cross-Site"}}, 403},
      // Another port of this machine is another site's page too.
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
      {{{"Origin", "https://attacker.example"}}, 403},
      {{{"Origin", "http://127.0.0.1:1"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "https://" + own}}, 403},
  };
  for (const auto& cs : cases) {
    for (std::string target : {"/", "/api/status", "/api/history", "/api/search?q=x",
                               "/api/archive/download?path=x", "/api/forget", "/favicon.ico"}) {
      auto res = Fetch(c.port, target, "", http::verb::get, cs.headers);
      const std::string trace = target + " " + ::testing::PrintToString(cs.headers);
      if (cs.status == 403) {
        EXPECT_EQ(res.result_int(), 403) << trace;
        EXPECT_EQ(res.body().find("Darv"), std::string::npos) << trace;
      } else {
        EXPECT_NE(res.result_int(), 403) << trace;
      }
    }
    auto post = Fetch(c.port, "/api/status", "", http::verb::post, cs.headers);
    EXPECT_EQ(post.result_int(), cs.status);
  }
}

TEST(WebServer, TokenOffTheLoopbackOrWhenAskedFor) {
  struct Case {
    const char* addr;
    bool require_token;
    bool needs_token;
  } cases[] = {
      {"127.0.0.1:0", false, false},
      {"127.0.0.1:0", true, true},
      {":0", false, true},
      {"0.0.0.0:0", false, true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(std::string(cs.addr) + (cs.require_token ? " require_token" : ""));
    TempDir dir;
    config::Config cfg;
    cfg.Web.RequireToken = cs.require_token;
    Console c(dir, cfg, cs.addr);
    auto open = c.Get("/api/status");
    if (!cs.needs_token) {
      EXPECT_EQ(open.result_int(), 200);
      EXPECT_FALSE(base::PathExists(dir.file("web_token")));
      continue;
    }
    EXPECT_EQ(open.result_int(), 401);
    EXPECT_EQ(open[http::field::www_authenticate], "Bearer realm=\"darv\"");
    auto err = base::ParseJson(open.body()).value();
    EXPECT_NE(std::string(err["error"]).find(dir.file("web_token")), std::string::npos) << err;
    auto page = c.Get("/");
    EXPECT_EQ(page.result_int(), 401);
    EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_NE(page.body().find("需要访问令牌"), std::string::npos);
    EXPECT_NE(page.body().find(dir.file("web_token")), std::string::npos);
    EXPECT_EQ(page.body().find("<script"), std::string::npos);

    const std::string token = Token(dir);
    ASSERT_EQ(token.size(), 64u);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("web_token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string cookie_name = "darv_token_" + std::to_string(c.port);
    const std::string wrong(64, '0');
    struct Try {
      std::string target;
      webtest::Headers headers;
      int status;
    } tries[] = {
        {"/api/status", {{"Authorization", "Bearer " + token}}, 200},
        {"/api/status", {{"Authorization", "bearer " + token}}, 200},
        {"/api/status", {{"Cookie", "a=b; " + cookie_name + "=" + token}}, 200},
        {"/api/history?token=" + token, {}, 200},
        {"/api/status", {{"Authorization", "Bearer " + wrong}}, 401},
        {"/api/status", {{"Authorization", "Basic " + token}}, 401},
        {"/api/status", {{"Cookie", "darv_token_1=" + token}}, 401},
        {"/api/status", {{"Cookie", cookie_name + "=" + token.substr(0, 63)}}, 401},
        {"/api/status?token=" + wrong, {}, 401},
        {"/favicon.ico", {}, 401},
    };
    for (const auto& t : tries) {
      auto res = Fetch(c.port, t.target, "", http::verb::get, t.headers);
      EXPECT_EQ(res.result_int(), t.status)
          << t.target << " " << (t.headers.empty() ? "" : t.headers[0].second);
    }
    // The address of the start line opens the page and hands the page its
    // cookie, which then serves every other request.
    auto first = c.Get("/?token=" + token);
    EXPECT_EQ(first.result_int(), 200);
    EXPECT_NE(first.body().find("<title>Darv Web</title>"), std::string::npos);
    EXPECT_EQ(first[http::field::set_cookie],
              cookie_name + "=" + token + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict");
    auto later =
        Fetch(c.port, "/api/status", "", http::verb::get, {{"Cookie", cookie_name + "=" + token}});
    EXPECT_EQ(later.result_int(), 200);
    EXPECT_EQ(later.count(http::field::set_cookie), 0u);
    webtest::EventStream denied(c.port, "/api/logs/stream");
    EXPECT_TRUE(denied.WaitFor("401 Unauthorized", 5s)) << denied.received();
    webtest::EventStream stream(c.port, "/api/logs/stream",
                                "Cookie: " + cookie_name + "=" + token + "\r\n");
    EXPECT_TRUE(stream.WaitFor("text/event-stream", 5s)) << stream.received();

    // The same token on the next start.
    Console again(dir, cfg, cs.addr);
    EXPECT_EQ(Fetch(again.port, "/api/status", "", http::verb::get,
                    {{"Authorization", "Bearer " + token}})
                  .result_int(),
              200);
  }
}

// The forget button's POST: only the console's own page, with the token,
// sending JSON, reaches the forgetting; everything else forgets nothing.
TEST(WebServer, ForgetTakesOnlyTheConsolesOwnPosts) {
  TempDir dir;
  config::Config cfg;
  cfg.Web.RequireToken = true;
  std::mutex mu;
  std::vector<std::string> asked;
  Console c(dir, cfg, "127.0.0.1:0", std::nullopt,
            [&](const std::string& named) -> base::Result<std::string> {
              std::lock_guard lock(mu);
              asked.push_back(named);
              if (named == "gone_wrong") return base::Fail("✗ gone_wrong: no such history entry");
              return "✓ removed " + named;
            });
  const std::string token = Token(dir);
  const std::string own = "127.0.0.1:" + std::to_string(c.port);
  const std::pair<std::string, std::string> auth = {"Authorization", "Bearer " + token};
  const std::pair<std::string, std::string> json = {"Content-Type", "application/json"};
  struct Case {
    webtest::Headers headers;
    std::string body;
    int status;
    std::string named;  // what is forgotten ("" for nothing)
  } cases[] = {
      {{auth, json}, R"({"id":"20250420183136"})", 200, "20250420183136"},
      {{auth, {"Content-Type", "Application/JSON; charset=utf-8"}},
       R"({"path":"2025/04/20/183136_note.md"})",
       200,
       "./2025/04/20/183136_note.md"},
      {{auth, json, {"Origin", "http://" + own}, {"Sec-Fetch-Site", "same-origin"}},
       R"({"path":"/notes.txt"})",
       200,
       "./notes.txt"},
      {{{"Cookie", "darv_token_" + std::to_string(c.port) + "=" + token}, json},
       R"({"id":"a"})",
       200,
       "a"},
      // What the command could not do is the answer's error.
      {{auth, json}, R"({"id":"gone_wrong"})", 500, "gone_wrong"},
      // No token, or not this one.
      {{json}, R"({"id":"b"})", 401, ""},
      {{{"Authorization", "Bearer " + std::string(64, '0')}, json}, R"({"id":"b"})", 401, ""},
      // Another site's page, token or not (a browser sends the cookie along).
      {{auth, json, {"Sec-Fetch-Site", "cross-site"}}, R"({"id":"b"})", 403, ""},
      {{auth, json, {"Sec-Fetch-Site", "same-site"}}, R"({"id":"b"})", 403, ""},
      {{auth, json, {"Origin", "https://attacker.example"}}, R"({"id":"b"})", 403, ""},
      {{auth, json, {"Origin", "null"}}, R"({"id":"b"})", 403, ""},
      {{json, {"Origin", "http://127.0.0.1:1"}}, R"({"id":"b"})", 403, ""},
      // What a form of another site can send, and what is no item.
      {{auth, {"Content-Type", "application/x-www-form-urlencoded"}}, "id=b", 415, ""},
      {{auth, {"Content-Type", "text/plain"}}, R"({"id":"b"})", 415, ""},
      {{auth}, R"({"id":"b"})", 415, ""},
      {{auth, json}, R"({"id":"--last"})", 400, ""},
      {{auth, json}, R"({"id":"a/b"})", 400, ""},
      {{auth, json}, R"({"id":"a\nb"})", 400, ""},
      {{auth, json}, R"({"id":""})", 400, ""},
      {{auth, json}, R"({"path":"/"})", 400, ""},
      {{auth, json}, R"({"id":"a","path":"b"})", 400, ""},
      {{auth, json}, R"({"item":"b"})", 400, ""},
      {{auth, json}, R"({"id":7})", 400, ""},
      {{auth, json}, "id=b", 400, ""},
  };
  std::vector<std::string> want;
  for (const auto& cs : cases) {
    const std::string trace = cs.body + " " + ::testing::PrintToString(cs.headers);
    auto res = Fetch(c.port, "/api/forget", "", http::verb::post, cs.headers, cs.body);
    EXPECT_EQ(res.result_int(), cs.status) << trace << ": " << res.body();
    if (!cs.named.empty()) want.push_back(cs.named);
    if (cs.status == 200) {
      EXPECT_EQ(base::ParseJson(res.body()).value()["report"], "✓ removed " + cs.named) << trace;
      EXPECT_EQ(res[http::field::cache_control], "no-store");
    } else if (cs.status == 500) {
      EXPECT_EQ(base::ParseJson(res.body()).value()["error"],
                "✗ gone_wrong: no such history entry");
    }
  }
  auto get = Fetch(c.port, "/api/forget", "", http::verb::get, {auth});
  EXPECT_EQ(get.result_int(), 405);
  EXPECT_EQ(get[http::field::allow], "POST");
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, want);
}

// A console given nothing to forget with says so.
TEST(WebServer, ForgetWithoutAForgetter) {
  TempDir dir;
  Console c(dir);
  auto res = Fetch(c.port, "/api/forget", "", http::verb::post,
                   {{"Content-Type", "application/json"}}, R"({"id":"a"})");
  EXPECT_EQ(res.result_int(), 501);
}

TEST(WebServer, ListenFailureIsReturned) {
  TempDir dir;
  Console c(dir);
  Server second(config::Config{}, "127.0.0.1:" + std::to_string(c.port),
                config::StateDir::At(dir.path()), std::make_unique<FakeArchive>());
  auto s = second.Listen();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("listen tcp"), std::string::npos) << s.error().message();
}

TEST(WebServer, Status) {
  TempDir dir;
  config::Config cfg;
  cfg.SSH.Host = "nas.local";
  cfg.SSH.User = "me";
  cfg.SSH.BasePath = "/srv/darv";
  Console c(dir, cfg);

  // Nothing in the state directory: only the configuration and the link.
  EXPECT_EQ(
      c.Get("/api/status").body(),
      R"({"ssh":{"base_path":"/srv/darv","host":"nas.local","port":"","user":"me"},"ssh_connected":false})"
      "\n");

  dir.Write("darv.pid", "  4242 \n");
  std::string hist;
  for (int i = 0; i < 11; ++i) hist += HistLine(i, "text");
  dir.Write("history.jsonl", hist + "\n");
  c.fake->connected = true;
  ::mkdir(dir.file("outbox").c_str(), 0700);
  dir.Write("outbox/1.json", "{}");
  dir.Write("outbox/2.json", "{}");
  dir.Write("outbox/note.txt", "x");
  ::mkdir(dir.file("outbox/3.json").c_str(), 0700);
  EXPECT_EQ(c.Get("/api/status").body(),
            R"({"daemon_running":true,"outbox_pending":2,"pid":4242,)"
            R"("ssh":{"base_path":"/srv/darv","host":"nas.local","port":"","user":"me"},)"
            R"("ssh_connected":true,"total_syncs":12})"
            "\n");

  // The count follows the file and stops at a line longer than 64 KiB.
  dir.Write("history.jsonl", HistLine(1, "text") + HistLine(2, "text") + std::string(70000, 'x') +
                                 "\n" + HistLine(3, "text"));
  for (const char* pid : {"abc", "", "12abc"}) {
    dir.Write("darv.pid", pid);
    auto s = c.GetJson("/api/status");
    EXPECT_FALSE(s.contains("daemon_running")) << pid;
    EXPECT_FALSE(s.contains("pid")) << pid;
    EXPECT_EQ(s["total_syncs"], 2);
  }
  dir.Write("darv.pid", "-7");
  EXPECT_EQ(c.GetJson("/api/status")["pid"], -7);
}

TEST(WebServer, History) {
  TempDir dir;
  Console c(dir);
  EXPECT_EQ(c.Get("/api/history").body(), "[]\n");  // no file yet

  std::string hist;
  for (int i = 0; i < 120; ++i) hist += HistLine(i, i % 3 == 0 ? "image" : "text");
  dir.Write("history.jsonl", hist);

  auto ids = [&](const std::string& target) {
    std::vector<std::string> out;
    for (const auto& e : c.GetJson(target)) out.push_back(e["id"]);
    return out;
  };
  for (const char* t : {"/api/history", "/api/history?limit=0", "/api/history?limit=abc",
                        "/api/history?limit=-1"}) {
    auto got = ids(t);
    ASSERT_EQ(got.size(), 50u) << t;
    EXPECT_EQ(got.front(), "id119") << t;
    EXPECT_EQ(got.back(), "id70") << t;
  }
  auto images = ids("/api/history?limit=100&type=image");
  ASSERT_EQ(images.size(), 33u);  // multiples of 3 among 20..119
  EXPECT_EQ(images.front(), "id117");
  EXPECT_EQ(images.back(), "id21");
  EXPECT_EQ(ids("/api/history?limit=3&type=all").size(), 3u);
  EXPECT_EQ(ids("/api/history?limit=1000").size(), 120u);
  EXPECT_TRUE(ids("/api/history?type=Text").empty());

  auto one = c.GetJson("/api/history?limit=1");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(
      base::EncodeJson(one[0]),
      R"({"id":"id119","content":"item 119","type":"text","timestamp":"2025-04-20 18:31:36","nas_path":"/n/119"})");

  // A history path that cannot be read as a file.
  ::unlink(dir.file("history.jsonl").c_str());
  ::mkdir(dir.file("history.jsonl").c_str(), 0700);
  auto err = c.GetJson("/api/history", 500);
  EXPECT_EQ(std::string(err["error"]).rfind("无法读取历史: ", 0), 0u) << err;
}

// The raw bytes received for requests sent at once on one connection, up
// to its close.
std::string Exchange(int port, const std::string& requests) {
  webtest::RawClient client(port, requests);
  EXPECT_TRUE(client.WaitClosed(10s)) << requests;
  return client.received();
}

std::string GetHead(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
}

// A request for target that closes its connection.
std::string RawGet(int port, const std::string& target) {
  return Exchange(port, GetHead(target) + "Connection: close\r\n\r\n");
}

// Three requests for target on one connection: two that keep it open, then
// one that closes it.
std::string ThreeOnOneConnection(int port, const std::string& target) {
  const std::string head = GetHead(target);
  return Exchange(port, head + "\r\n" + head + "\r\n" + head + "Connection: close\r\n\r\n");
}

// What three requests on one connection receive when each gets the answer
// that a request closing its connection gets, byte for byte.
std::string AsAnsweredOnClose(const std::string& closing) {
  const std::string mark = "Connection: close\r\n";
  std::string open = closing;
  if (size_t at = open.find(mark); at != std::string::npos) open.erase(at, mark.size());
  return open + open + closing;
}

// Answers are kept while their sources stay the same (for the history its
// identity, size and times), and a kept answer is the same, byte for byte,
// as a fresh one: on a connection kept open (where it goes out as made
// once) as on one that closes, headers included.
TEST(WebServer, KeptAnswersAreTheSameAnswers) {
  TempDir dir;
  Console c(dir);
  std::string hist;
  for (int i = 0; i < 120; ++i) hist += HistLine(i, i % 3 == 0 ? "image" : "text");
  hist += R"({"id":"u","content":"中文 \"quoted\" \u003cb\u003e","type":"text",)"
          R"("timestamp":"2025-04-20T18:31:36-07:00","nas_path":"/n/u"})"
          "\n";
  dir.Write("history.jsonl", hist);
  dir.Write("darv.pid", "4242\n");
  const char* targets[] = {"/api/history",
                           "/api/history?limit=1000",
                           "/api/history?limit=7",
                           "/api/history?limit=5000",
                           "/api/history?type=image&limit=100",
                           "/api/history?type=Text",
                           "/api/status"};
  auto answers = [&] {
    std::vector<std::string> out;
    for (const char* t : targets) out.push_back(c.Get(t).body());
    return out;
  };
  const auto fresh = answers();  // just written: read anew every time
  EXPECT_EQ(fresh[1].rfind(R"([{"id":"u","content":"中文 \"quoted\" \u003cb\u003e",)", 0), 0u)
      << fresh[1].substr(0, 80);
  EXPECT_EQ(fresh[3], fresh[1]);
  std::this_thread::sleep_for(2100ms);  // old enough to be kept
  EXPECT_EQ(answers(), fresh);
  EXPECT_EQ(answers(), fresh);
  for (const char* t : targets) {
    const std::string closing = RawGet(c.port, t);
    EXPECT_NE(closing.find("Connection: close\r\n"), std::string::npos) << t;
    EXPECT_EQ(ThreeOnOneConnection(c.port, t), AsAnsweredOnClose(closing)) << t;
  }
  // Rewritten with the same size: seen at once, on either kind of
  // connection.
  std::string changed = hist;
  changed.replace(changed.find("\"id\":\"u\""), 8, "\"id\":\"v\"");
  ASSERT_EQ(changed.size(), hist.size());
  dir.Write("history.jsonl", changed);
  EXPECT_NE(ThreeOnOneConnection(c.port, "/api/history?limit=1").find(R"([{"id":"v","co)"),
            std::string::npos);
  EXPECT_EQ(c.Get("/api/history?limit=1").body().substr(0, 14), R"([{"id":"v","co)");
  dir.Write("darv.pid", "4343\n");
  EXPECT_NE(ThreeOnOneConnection(c.port, "/api/status").find(R"("pid":4343)"), std::string::npos);
}

TEST(WebServer, Logs) {
  TempDir dir;
  Console c(dir);
  auto missing = c.GetJson("/api/logs", 500);
  EXPECT_EQ(missing, base::ParseJson(R"({"error":"无法读取日志文件"})").value());
  dir.Write("darv.log", "");
  EXPECT_EQ(c.Get("/api/logs").body(), "[]\n");

  std::string log;
  for (int i = 0; i < 30; ++i) {
    log += "2025/04/20 18:31:" + fmt::format("{:02d}", i) + (i % 2 ? " [WARN] w" : " [INFO] i") +
           std::to_string(i) + "\n";
    if (i == 10) log += "    continuation\n";
  }
  dir.Write("darv.log", log);
  auto warn = c.GetJson("/api/logs?level=WARN&limit=5");
  ASSERT_EQ(warn.size(), 5u);
  EXPECT_EQ(warn[0]["message"], "w21");
  EXPECT_EQ(warn[4]["message"], "w29");
  EXPECT_EQ(
      base::EncodeJson(warn[4]),
      R"({"level":"WARN","message":"w29","raw":"2025/04/20 18:31:29 [WARN] w29","time":"2025/04/20 18:31:29"})");
  EXPECT_TRUE(c.GetJson("/api/logs?level=warn").empty());
  EXPECT_EQ(c.GetJson("/api/logs?level=all").size(), 31u);
  EXPECT_EQ(c.GetJson("/api/logs").size(), 31u);
  auto last3 = c.GetJson("/api/logs?limit=3");
  ASSERT_EQ(last3.size(), 3u);
  EXPECT_EQ(last3[0]["message"], "w27");
  auto cont = c.GetJson("/api/logs?limit=20");
  EXPECT_EQ(base::EncodeJson(cont[0]), R"({"raw":"    continuation"})");
}

TEST(WebServer, LogStream) {
  TempDir dir;
  Console c(dir);
  dir.Write("darv.log", "2025/04/20 18:31:36 [INFO] one\n\nnot dated\n");
  webtest::EventStream s(c.port, "/api/logs/stream");
  ASSERT_TRUE(s.WaitFor("not dated", 5s)) << s.received();
  const std::string& got = s.received();
  EXPECT_NE(got.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(got.find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(got.find("data: {\"level\":\"INFO\",\"message\":\"one\",\"raw\":\"2025/04/20 18:31:36 "
                     "[INFO] one\","
                     "\"time\":\"2025/04/20 18:31:36\"}\n\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("data: {\"raw\":\"not dated\"}\n\n"), std::string::npos);
  EXPECT_EQ(got.find("data: {\"raw\":\"\"}"), std::string::npos);

  // Appended lines arrive; a file emptied and written afresh is read from its start.
  {
    FILE* f = std::fopen(dir.file("darv.log").c_str(), "a");
    std::fputs("2025/04/20 18:31:37 [ERROR] <b>two</b>\n", f);
    std::fclose(f);
  }
  ASSERT_TRUE(s.WaitFor("two", 5s));
  EXPECT_NE(s.received().find(R"("message":"\u003cb\u003etwo\u003c/b\u003e")"), std::string::npos);
  dir.Write("darv.log", "fresh\n");
  ASSERT_TRUE(s.WaitFor("data: {\"raw\":\"fresh\"}", 5s)) << s.received();

  // Other requests are served meanwhile, and the stream ends with its client.
  EXPECT_EQ(c.Get("/api/status").result_int(), 200);
  s.Close();
}

TEST(WebServer, ManyStreamsAtOnce) {
  TempDir dir;
  Console c(dir);
  dir.Write("darv.log", "");
  std::vector<std::unique_ptr<webtest::EventStream>> streams;
  for (int i = 0; i < 64; ++i) {
    streams.push_back(std::make_unique<webtest::EventStream>(c.port, "/api/logs/stream"));
  }
  ASSERT_TRUE(streams.back()->WaitFor("text/event-stream", 5s));
  EXPECT_EQ(c.Get("/api/status").result_int(), 200);
  dir.Write("darv.log", "2025/04/20 18:31:36 [INFO] to everyone\n");
  for (auto& s : streams) EXPECT_TRUE(s->WaitFor("to everyone", 5s));
}

TEST(WebServer, StreamStartsNearTheEnd) {
  TempDir dir;
  Console c(dir);
  std::string log;
  for (int i = 0; i < 2000; ++i) log += fmt::format("2025/04/20 18:31:36 [INFO] line {:05d}\n", i);
  dir.Write("darv.log", log);  // about 80 KiB
  webtest::EventStream s(c.port, "/api/logs/stream");
  ASSERT_TRUE(s.WaitFor("line 01999", 5s));
  EXPECT_EQ(s.received().find("line 01000"), std::string::npos);
  EXPECT_NE(s.received().find("line 01900"), std::string::npos);
}

TEST(WebServer, Archive) {
  TempDir dir;
  config::Config cfg;
  cfg.SSH.BasePath = "/srv/a";
  Console c(dir, cfg);
  auto* f = c.fake;
  f->dirs["/srv/a"] = {{"2025", true, 4096, "2025-04-20 18:31"}};
  f->dirs["/srv/a/2025"] = {{"04", true, 4096, "2025-04-20 18:31"}};
  f->dirs["/srv/a/2025/04/20"] = {};
  f->files["/srv/a/2025/04/20/note.MD"] = "---\nx\n---\nbody";
  f->files["/srv/a/2025/04/20/shot.png"] = std::string("\x89PNG\0\x01", 6);

  EXPECT_EQ(c.Get("/api/archive/list").body(),
            R"([{"name":"2025","is_dir":true,"size":4096,"mod_time":"2025-04-20 18:31"}])"
            "\n");
  EXPECT_EQ(c.GetJson("/api/archive/list?path=2025/../2025")[0]["name"], "04");
  EXPECT_EQ(c.Get("/api/archive/list?path=%2F2025%2F04%2F20").body(), "[]\n");

  auto md = c.Get("/api/archive/file?path=2025/04/20/note.MD");
  EXPECT_EQ(md.result_int(), 200);
  EXPECT_EQ(md[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(md.body(), "---\nx\n---\nbody");
  auto dl = c.Get("/api/archive/download?path=2025/04/20/note.MD");
  EXPECT_EQ(dl[http::field::content_type], "text/markdown; charset=utf-8");
  auto png = c.Get("/api/archive/download?path=2025/04/20/shot.png");
  EXPECT_EQ(png[http::field::content_type], "image/png");
  EXPECT_EQ(png[http::field::content_disposition], "attachment; filename=\"shot.png\"");
  EXPECT_EQ(png.body(), std::string("\x89PNG\0\x01", 6));

  int calls = f->calls;
  for (const char* ep : {"list", "file", "download"}) {
    struct Bad {
      const char* path;
      const char* error;
    } bads[] = {
        {"../other", "路径超出归档目录"},
        {"2025/../../other", "路径超出归档目录"},
        {"..%2Fa2", "路径超出归档目录"},
        // A NUL would cut the remote command short; other control
        // characters have no place in an archive path either.
        {"2025/04/20/note.MD%00.png", "路径含有控制字符"},
        {"2025%0a/04", "路径含有控制字符"},
        {"2025/%1b[31m", "路径含有控制字符"},
    };
    for (const auto& bad : bads) {
      auto res = c.GetJson(std::string("/api/archive/") + ep + "?path=" + bad.path, 400);
      EXPECT_EQ(res["error"], bad.error) << ep << " " << bad.path;
    }
  }
  for (const char* ep : {"file", "download"}) {
    EXPECT_EQ(c.GetJson(std::string("/api/archive/") + ep, 400),
              base::ParseJson(R"({"error":"缺少 path 参数"})").value());
    EXPECT_EQ(c.GetJson(std::string("/api/archive/") + ep + "?path=", 400)["error"],
              "缺少 path 参数");
  }
  EXPECT_EQ(f->calls, calls);  // nothing reached the archive host

  // The host resolves a symbolic link that leads out of the base.
  f->outside.insert("/srv/a/2026/escape");
  f->outside.insert("/srv/a/2026/escape/passwd");
  EXPECT_EQ(c.GetJson("/api/archive/list?path=2026/escape", 400)["error"], "路径超出归档目录");
  for (const char* ep : {"file", "download"}) {
    auto res = c.Get(std::string("/api/archive/") + ep + "?path=2026/escape/passwd");
    EXPECT_EQ(res.result_int(), 400) << ep;
    EXPECT_EQ(res.body(), "{\"error\":\"路径超出归档目录\"}\n");
  }
  EXPECT_EQ(f->bases, std::set<std::string>{"/srv/a"});

  auto nofile = c.GetJson("/api/archive/file?path=2025/nope.md", 503);
  EXPECT_EQ(std::string(nofile["error"]).rfind("无法读取文件: ", 0), 0u);
  f->down = true;
  auto down = c.GetJson("/api/archive/list", 503);
  EXPECT_EQ(std::string(down["error"]).rfind("无法列出目录: reconnect failed: ", 0), 0u) << down;
  auto down2 = c.GetJson("/api/archive/download?path=2025/04/20/shot.png", 503);
  EXPECT_EQ(std::string(down2["error"]).rfind("无法读取文件: reconnect failed: ", 0), 0u) << down2;
}

TEST(WebServer, EmptyBasePathUsesDefaultArchive) {
  TempDir dir;
  Console c(dir);
  c.fake->dirs["~/darv_archive/2025"] = {};
  EXPECT_EQ(c.Get("/api/archive/list?path=2025").body(), "[]\n");
  EXPECT_EQ(c.Get("/api/archive/list?path=../x").result_int(), 400);
  EXPECT_EQ(c.fake->paths, std::vector<std::string>{"~/darv_archive/2025"});
  EXPECT_EQ(c.fake->bases, std::set<std::string>{"~/darv_archive"});
}
// Headers every answer carries, the page's policy, and what keeps archived
// files from running in the console's origin.
TEST(WebServer, SecurityHeaders) {
  TempDir dir;
  config::Config cfg;
  cfg.SSH.BasePath = "/srv/a";
  Console c(dir, cfg);
  c.fake->files["/srv/a/x.svg"] = "<svg onload=alert(1)></svg>";
  dir.Write("darv.log", "2025/04/20 18:31:36 [INFO] one\n");
  const std::string port = std::to_string(c.port);
  struct Case {
    std::string target;
    std::string host;
    int status;
    bool api;
  } cases[] = {
      {"/", "", 200, false},
      {"/favicon.ico", "", 404, false},
      {"/", "attacker.example", 403, false},
      {"/api/status", "", 200, true},
      {"/api/history", "", 200, true},
      {"/api/logs", "", 200, true},
      {"/api/archive/list?path=..", "", 400, true},
      {"/api/archive/file?path=x.svg", "", 200, true},
      {"/api/archive/download?path=x.svg", "", 200, true},
      {"/api/archive/file?path=none", "", 503, true},
  };
  for (const auto& cs : cases) {
    auto res = Fetch(c.port, cs.target, cs.host);
    EXPECT_EQ(res.result_int(), cs.status) << cs.target;
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff") << cs.target;
    EXPECT_EQ(res["Referrer-Policy"], "no-referrer") << cs.target;
    if (cs.api) {
      EXPECT_EQ(res[http::field::cache_control], "no-store") << cs.target;
    }
  }
  for (const char* ep : {"file", "download"}) {
    auto res = c.Get(std::string("/api/archive/") + ep + "?path=x.svg");
    EXPECT_EQ(res["Content-Security-Policy"], "sandbox") << ep;
    EXPECT_EQ(res.body(), "<svg onload=alert(1)></svg>");
  }
  // The page's own inline script and style run by their digests; nothing
  // else does, and no other site may frame it.
  std::string policy(c.Get("/")["Content-Security-Policy"]);
  EXPECT_EQ(policy.rfind("default-src 'none'; script-src 'sha256-", 0), 0u) << policy;
  EXPECT_NE(policy.find("; style-src 'sha256-"), std::string::npos) << policy;
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  // The event stream keeps its own caching header.
  webtest::EventStream s(c.port, "/api/logs/stream");
  ASSERT_TRUE(s.WaitFor("\r\n\r\n", 5s));
  EXPECT_NE(s.received().find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_NE(s.received().find("Referrer-Policy: no-referrer\r\n"), std::string::npos);
  EXPECT_NE(s.received().find("Cache-Control: no-cache\r\n"), std::string::npos);
}

// Whether the fake archive stops producing bytes of generated files (the
// same count twice in a row, polled for at most 10 s).
bool ProductionStops(FakeArchive& fake) {
  uint64_t before = 0;
  return darv::testing::WaitFor(
      [&] {
        uint64_t now = fake.produced;
        bool still = now == before;
        before = now;
        return still;
      },
      10s);
}

// A large archive file passes through the console without being held: the
// console takes the file from the archive host only as fast as the client
// takes it.
TEST(WebServer, ArchiveFilesStreamWithBoundedBuffering) {
  TempDir dir;
  config::Config cfg;
  cfg.SSH.BasePath = "/srv/a";
  Console c(dir, cfg);
  constexpr uint64_t kSize = 256ull << 20;
  c.fake->generated_files["/srv/a/big.bin"] = kSize;
  const std::string request =
      "GET /api/archive/download?path=big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  // A client that reads its first MiB, then nothing for a while.
  webtest::RawClient slow(c.port, request, 64 * 1024);
  ASSERT_EQ(slow.Read(1 << 20, 10s), size_t{1} << 20);
  const std::string& got = slow.received();
  size_t body_at = got.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  EXPECT_NE(got.find("Content-Length: " + std::to_string(kSize) + "\r\n"), std::string::npos);
  EXPECT_NE(got.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  body_at += 4;
  for (size_t i = body_at; i < got.size(); i += 4099) {
    ASSERT_EQ(got[i], webtest::GeneratedByte(i - body_at)) << i;
  }
  // Once the socket buffers are full, production stops.
  ASSERT_TRUE(ProductionStops(*c.fake));
  std::this_thread::sleep_for(300ms);
  const uint64_t held = c.fake->produced;
  EXPECT_LT(held, 16ull << 20) << "produced while the client read 1 MiB";

  // The rest arrives whole, and the connection serves the next request.
  uint64_t body = got.size() - body_at;
  slow.Discard();
  while (body < kSize) {
    size_t n = slow.Read(std::min<uint64_t>(kSize - body, 4 << 20), 20s);
    ASSERT_GT(n, 0u) << "stalled at " << body;
    const std::string& piece = slow.received();
    ASSERT_EQ(piece.back(), webtest::GeneratedByte(body + piece.size() - 1));
    body += n;
    slow.Discard();
  }
  EXPECT_EQ(c.fake->produced, kSize);

  // A client that goes away stops the read at the archive host.
  c.fake->produced = 0;
  {
    webtest::RawClient gone(c.port, request, 64 * 1024);
    ASSERT_GT(gone.Read(1 << 20, 10s), 0u);
  }
  ASSERT_TRUE(ProductionStops(*c.fake));
  EXPECT_LT(c.fake->produced, 64ull << 20);

  // HEAD announces the length and reads no more than the first piece.
  auto head = Fetch(c.port, "/api/archive/file?path=big.bin", "", http::verb::head);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[http::field::content_length], std::to_string(kSize));
  EXPECT_EQ(c.GetJson("/api/status")["ssh_connected"], false);  // the console still answers
}

// Clients that open connections and never finish a request head cannot
// crowd out a real request, and are closed once their time runs out.
TEST(WebServer, HalfOpenConnectionsAreCapped) {
  TempDir dir;
  Server::Limits limits;
  limits.max_connections = 32;
  limits.head_timeout = 1s;
  Console c(dir, {}, "127.0.0.1:0", limits);
  std::vector<std::unique_ptr<webtest::RawClient>> hostile;
  for (int i = 0; i < 200; ++i) {
    hostile.push_back(
        std::make_unique<webtest::RawClient>(c.port, "GET /api/status HTTP/1.1\r\nHost: 127"));
  }
  auto res = c.Get("/api/status");
  EXPECT_EQ(res.result_int(), 200);
  // Beyond the cap the longest idle went; the rest go when their head's
  // time is up.
  for (auto& h : hostile) EXPECT_TRUE(h->WaitClosed(10s));
  EXPECT_EQ(c.Get("/api/status").result_int(), 200);

  // Busy connections are not closed for new ones: those are refused.
  std::vector<std::unique_ptr<webtest::EventStream>> streams;
  for (int i = 0; i < 32; ++i) {
    streams.push_back(std::make_unique<webtest::EventStream>(c.port, "/api/logs/stream"));
    ASSERT_TRUE(streams.back()->WaitFor("text/event-stream", 5s)) << i;
  }
  webtest::RawClient refused(c.port, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(refused.WaitClosed(5s));
  EXPECT_EQ(refused.received(), "");
  for (auto& s : streams) EXPECT_TRUE(s->open());
  streams.pop_back();
  EXPECT_TRUE(darv::testing::WaitFor(
      [&] {
        try {
          return c.Get("/api/status").result_int() == 200;
        } catch (const std::exception&) {
          return false;  // refused while the stream's connection was closing
        }
      },
      5s));
}

TEST(WebServer, Search) {
  TempDir dir;
  Console c(dir);
  auto res = c.Get("/api/search?q=fox");
  EXPECT_EQ(res.result_int(), 503);
  EXPECT_EQ(res.body(), "{\"error\":\"搜索索引不存在，请先运行 darv reindex\"}\n");
  {
    auto idx = index::Index::Open(dir.file("index.db"), {});
    ASSERT_TRUE(idx);
    index::Batch b;
    for (int i = 0; i < 30; ++i) {
      b.Put.push_back(index::FromArchived(fmt::format("2025/01/{:02}/000000_t{}.md", i + 1, i),
                                          fmt::format("2025-01-{:02} 00:00:00", i + 1), false,
                                          fmt::format("the <b>quick</b> fox number {}", i)));
    }
    b.Put.push_back(
        index::FromArchived("2025/02/01/000000_cafe_image.png", "2025-02-01 00:00:00", true, ""));
    b.Put.push_back(index::FromArchived("2025/02/02/000000_cn.md", "2025-02-02 00:00:00", false,
                                        "中文的内容，快速的狐狸"));
    ASSERT_TRUE((*idx)->Apply(b));
  }
  auto j = c.GetJson("/api/search?q=quick+-%22number+3%22&limit=2&offset=1");
  EXPECT_EQ(j["total"], 29);
  ASSERT_EQ(j["hits"].size(), 2u);
  EXPECT_EQ(j["hits"][0]["path"], "2025/01/29/000000_t28.md");
  EXPECT_EQ(j["hits"][0]["time"], "2025-01-29 00:00:00");
  EXPECT_EQ(j["hits"][0]["type"], "text");
  // Plain and matched text alternate; markup in the text stays text.
  EXPECT_EQ(j["hits"][0]["snippet"],
            base::OrderedJson::array({"the <b>", "quick", "</b> fox number 28"}));
  EXPECT_NE(c.Get("/api/search?q=quick").body().find("\\u003cb\\u003e"), std::string::npos);

  struct Case {
    std::string target;
    size_t hits;
    int total;
  } cases[] = {
      {"/api/search?q=%E7%8B%90%E7%8B%B8", 1, 1},  // 狐狸: two characters
      {"/api/search?q=cafe&type=image", 1, 1},
      {"/api/search?q=cafe&type=text", 0, 0},
      {"/api/search?q=fox&type=all&limit=500", 30, 30},  // limit capped at 100
      {"/api/search?q=fox&limit=0", 20, 30},
      {"/api/search?q=fox&offset=-4", 20, 30},
      {"/api/search?q=%22&limit=x", 0, 0},
      {"/api/search?q=NEAR(fox", 0, 0},
      {"/api/search", 0, 0},
  };
  for (const auto& k : cases) {
    auto v = c.GetJson(k.target);
    EXPECT_EQ(v["hits"].size(), k.hits) << k.target;
    EXPECT_EQ(v["total"], k.total) << k.target;
  }
  res = c.Get("/api/search?q=fox&type=pdf");
  EXPECT_EQ(res.result_int(), 400);
  // Words too long or too many to search for: a clear refusal.
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "ab+";
  for (const std::string& q : {std::string(600, 'a'), many}) {
    res = c.Get("/api/search?q=" + q);
    EXPECT_EQ(res.result_int(), 400) << q.size();
    EXPECT_NE(res.body().find("搜索词过长或过多"), std::string::npos) << res.body();
  }
  // The route answers only to this machine, as every other does.
  EXPECT_EQ(Fetch(c.port, "/api/search?q=fox", "evil.example").result_int(), 403);
  EXPECT_EQ(c.fake->calls, 0);  // the index alone: the archive host is not asked
}

}  // namespace
}  // namespace darv::web
