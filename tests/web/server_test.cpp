// The console served on a loopback port, with state files in a private
// directory and an archive source in memory.
#include "web/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/json.h"
#include "index/index.h"
#include "support/log_capture.h"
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
  explicit Console(const TempDir& dir, config::Config cfg = {}, std::string addr = "127.0.0.1:0") {
    auto archive = std::make_unique<FakeArchive>();
    fake = archive.get();
    server = std::make_unique<Server>(cfg, std::move(addr), config::StateDir::At(dir.path()),
                                      std::move(archive));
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

TEST(WebServer, HostHeaderCheckedOnLoopback) {
  TempDir dir;
  Console c(dir);
  EXPECT_EQ(Fetch(c.port, "/api/status", "evil.example:" + std::to_string(c.port)).result_int(),
            403);
  EXPECT_EQ(Fetch(c.port, "/", "127.0.0.1.nip.example").result_int(), 403);
  EXPECT_EQ(Fetch(c.port, "/api/status", "localhost:" + std::to_string(c.port)).result_int(), 200);
  EXPECT_EQ(Fetch(c.port, "/api/status", "[::1]:" + std::to_string(c.port)).result_int(), 200);
}

TEST(WebServer, WildcardAddressWarnsAndAcceptsAnyHost) {
  TempDir dir;
  testing::LogCapture log;
  {
    Console c(dir, {}, ":0");
    EXPECT_EQ(Fetch(c.port, "/api/status", "nas.lan:8090").result_int(), 200);
  }
  auto logged = log.Lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("[WARN] "), std::string::npos);
  EXPECT_NE(logged[0].find("without authentication"), std::string::npos);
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
    for (const char* bad : {"../other", "2025/../../other", "..%2Fa2"}) {
      auto res = c.Get(std::string("/api/archive/") + ep + "?path=" + bad);
      EXPECT_EQ(res.result_int(), 400) << ep << " " << bad;
    }
  }
  for (const char* ep : {"file", "download"}) {
    EXPECT_EQ(c.GetJson(std::string("/api/archive/") + ep, 400),
              base::ParseJson(R"({"error":"缺少 path 参数"})").value());
    EXPECT_EQ(c.GetJson(std::string("/api/archive/") + ep + "?path=", 400)["error"],
              "缺少 path 参数");
  }
  EXPECT_EQ(f->calls, calls);  // nothing reached the archive host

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
  // The route answers only to this machine, as every other does.
  EXPECT_EQ(Fetch(c.port, "/api/search?q=fox", "evil.example").result_int(), 403);
  EXPECT_EQ(c.fake->calls, 0);  // the index alone: the archive host is not asked
}

}  // namespace
}  // namespace darv::web
