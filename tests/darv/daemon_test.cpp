// The daemon end to end: the real darv binary with a temporary HOME against
// a private sshd (directly, or through a TCP relay that can slow the upload
// down), a private Xvfb with a test-side clipboard owner (or a private
// headless sway with wl-clipboard and a test-side source), and local HTTP
// servers for a title page, the publishing services and the relay.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/json.h"
#include "base/time.h"
#include "darv/daemon_internal.h"
#include "history/store.h"
#include "index/index.h"
#include "outbox/outbox.h"
#include "ssh/client.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/screenshot.h"
#include "support/sshd.h"
#include "support/sway.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"
#include "support/wl_source.h"
#include "support/x_owner.h"
#include "support/xvfb.h"

namespace darv {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A tiny valid PNG (1x1) with some bytes that make each one distinct.
std::string Png(int n) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png +=
      "fake-image-body-" + std::to_string(n) + std::string(20000, static_cast<char>('a' + n % 26));
  return png;
}

// The files below root, as paths relative to it: the visible ones, or only
// the hidden ones (the partial uploads on the host).
std::vector<std::string> FilesUnder(const std::string& root, bool hidden = false) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().filename().string().starts_with(".") == hidden) {
      out.push_back(fs::relative(e.path(), root).string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = sshd_.home() + "/archive";
    blog_ = std::make_unique<testing::HttpServer>([](const testing::HttpRequest&) {
      return testing::HttpResponse{.status = 200, .body = "{}"};
    });
    ima_ = std::make_unique<testing::HttpServer>([](const testing::HttpRequest&) {
      return testing::HttpResponse{.status = 200, .body = R"({"code":0,"doc_id":"d-1"})"};
    });
    WriteConfig();
  }
  void TearDown() override {
    if (daemon_) daemon_->Stop();
  }

  // From now on the daemon reaches the host through a TCP relay (written
  // into the configuration by the next WriteConfig).
  void UseTcpRelay() {
    tcp_ = std::make_unique<testing::TcpRelay>(sshd_.port());
    WriteConfig();
  }

  void WriteConfig(const std::string& relay_json = "") {
    std::string cfg = fmt::format(
        R"({{"ssh": {{"host": "127.0.0.1", "port": "{}", "user": "{}", "key_path": "{}", "base_path": "{}"}},
  "clipboard": {{"min_length": 5, "poll_interval_ms": 100}},
  "index": {{"ocr_idle": false}},
  "blog": {{"enabled": true, "api_url": "{}", "tags": "t1"}},
  "podcast": {{"enabled": true, "api_url": "{}"}},
  "ima": {{"enabled": true, "api_url": "{}", "client_id": "cid", "api_key": "secret-key"}}{}}})",
        tcp_ ? tcp_->port() : sshd_.port(), sshd_.user(), sshd_.key_path(), archive_, blog_->url(),
        blog_->url(), ima_->url(), relay_json);
    home_.Write(".darv/config.json", cfg);
  }

  // The environment of darv: the HOME and the session's displays.
  std::map<std::string, std::optional<std::string>> Env() const {
    auto env = session_;
    env["HOME"] = home_.path();
    return env;
  }
  void StartDaemon(std::vector<std::string> extra = {"--daemon"}) {
    std::vector<std::string> argv = {testing::DarvBinary()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    daemon_ = std::make_unique<testing::Process>(
        testing::ProcessOptions{.argv = argv, .env = Env(), .stderr_path = log_path_});
  }
  bool WaitLog(const std::string& needle, size_t times = 1, milliseconds t = seconds(20)) {
    return testing::WaitFor([&] { return Count(Log(), needle) >= times; }, t);
  }
  std::string Log() const { return testing::ReadFileOrEmpty(log_path_); }

  // Puts content on the clipboard and keeps serving it until the next Copy.
  void CopyText(const std::string& text) { Copy({{"UTF8_STRING", text}}); }
  void CopyImage(const std::string& png) { Copy({{"image/png", png}}); }
  void Copy(std::vector<std::pair<std::string, std::string>> targets) {
    owner_.reset();
    owner_ = std::make_unique<testing::XOwner>(xvfb_.display(), std::move(targets));
  }
  std::vector<history::Entry> History() {
    history::Store store(home_.file(".darv/history.jsonl"));
    auto r = store.Recent(10000);
    return r ? *r : std::vector<history::Entry>{};
  }
  std::vector<std::string> Archived() { return FilesUnder(archive_); }
  std::vector<std::string> PartialUploads() { return FilesUnder(archive_, /*hidden=*/true); }
  size_t Queued() { return outbox::Count(home_.file(".darv/outbox")); }
  testing::RunResult Darv(std::vector<std::string> args) {
    args.insert(args.begin(), testing::DarvBinary());
    return testing::Run(args, seconds(30), Env());
  }

  testing::TempDir home_;
  testing::Sshd sshd_;
  std::unique_ptr<testing::TcpRelay> tcp_;
  testing::Xvfb xvfb_;
  // The displays darv is given: the X display unless a test says otherwise.
  std::map<std::string, std::optional<std::string>> session_ = {{"DISPLAY", xvfb_.display()}};
  std::string archive_;
  std::string log_path_ = home_.file("darv.log");
  std::unique_ptr<testing::HttpServer> blog_, ima_;
  std::unique_ptr<testing::XOwner> owner_;
  std::unique_ptr<testing::Process> daemon_;
};

TEST_F(DaemonTest, TextIsArchivedRecordedAndPublishedOnce) {
  StartDaemon();
  ASSERT_TRUE(WaitLog("[INFO] darv daemon started")) << Log();
  EXPECT_EQ(home_.Read(".darv/darv.pid"), std::to_string(daemon_->pid()));

  const std::string text = "# Title here\nSome *archived* words.";
  CopyText(text);
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (text): ")) << Log();
  auto files = Archived();
  ASSERT_EQ(files.size(), 1u);
  base::Time now = base::Time::Now();
  EXPECT_TRUE(files[0].starts_with(now.Format("%Y/%m/%d/"))) << files[0];
  // "#" and "*" are dropped after the 20 characters are counted.
  EXPECT_TRUE(files[0].ends_with("__Title_here_Some_a.md")) << files[0];
  std::string body = testing::ReadFileOrEmpty(archive_ + "/" + files[0]);
  std::regex front(
      "---\nsync_time: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\nsource: clipboard\n"
      "content_hash: " +
      base::Md5Hex(text) + "\n---\n\n");
  EXPECT_TRUE(std::regex_search(body, front)) << body;
  EXPECT_TRUE(body.ends_with("\n\n" + text));

  auto hist = History();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].Content, text);
  EXPECT_EQ(hist[0].Type, "text");
  EXPECT_EQ(hist[0].NASPath, archive_ + "/" + files[0]);

  // Blog and podcast share a server; IMA has its own.
  ASSERT_TRUE(blog_->WaitForRequests(2, seconds(10)));
  ASSERT_TRUE(ima_->WaitForRequests(1, seconds(10)));
  for (const auto& req : blog_->requests()) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/publish");
    auto j = base::ParseJson(req.body);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["content_md"], text);
    EXPECT_EQ((*j)["title"], "Title here");
  }
  auto ima = ima_->requests()[0];
  EXPECT_EQ(ima.target, "/import_doc");
  EXPECT_EQ(ima.Header("ima-openapi-apikey"), "secret-key");
  EXPECT_EQ(ima.body,
            "{\"content\":" + base::QuoteJson(text) + ",\"content_format\":1,\"folder_id\":\"\"}");
  EXPECT_TRUE(WaitLog("[INFO] IMA note saved: d-1"));

  // Another text, then the first again: the archive already holds it today.
  CopyText("something else entirely");
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (text): ", 2)) << Log();
  CopyText(text);
  ASSERT_TRUE(WaitLog("[INFO] Duplicate skipped, no history entry")) << Log();
  EXPECT_EQ(Archived().size(), 2u);
  EXPECT_EQ(History().size(), 2u);
  EXPECT_EQ(Log().find("secret-key"), std::string::npos);
  // Every record went with its archived (or skipped) item: nothing waits.
  EXPECT_TRUE(testing::WaitFor([&] { return Queued() == 0; }, seconds(5))) << Queued();

  // SIGTERM: the shutdown lines in order, and the PID file is gone.
  daemon_->Signal(SIGTERM);
  auto st = daemon_->Wait(seconds(10));
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  std::string log = Log();
  size_t a = log.find("[INFO] Clipboard monitor stopped");
  size_t b = log.find("[INFO] darv daemon stopped");
  ASSERT_NE(a, std::string::npos) << log;
  ASSERT_NE(b, std::string::npos) << log;
  EXPECT_LT(a, b);
  EXPECT_FALSE(fs::exists(home_.file(".darv/darv.pid")));
  EXPECT_EQ(Queued(), 0u);
  EXPECT_EQ(log.find("[INFO] Queued "), std::string::npos) << log;
}

TEST_F(DaemonTest, WebAddressIsArchivedRecordedAndPublishedWithItsTitle) {
  testing::HttpServer page([](const testing::HttpRequest&) {
    return testing::HttpResponse{.headers = {{"Content-Type", "text/html"}},
                                 .body = "<html><head><title>Loopback Page</title></head></html>"};
  });
  StartDaemon({});
  ASSERT_TRUE(WaitLog("[INFO] darv daemon started")) << Log();
  const std::string url = page.url() + "/article";
  CopyText(url);
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (text): ")) << Log();
  const std::string titled = url + "\n\nLoopback Page";
  auto files = Archived();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(testing::ReadFileOrEmpty(archive_ + "/" + files[0]).ends_with("\n\n" + titled));
  auto hist = History();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].Content, titled);
  ASSERT_TRUE(blog_->WaitForRequests(2, seconds(10)));
  EXPECT_EQ((*base::ParseJson(blog_->requests()[0].body))["content_md"], titled);
  EXPECT_TRUE(testing::WaitFor([&] { return Queued() == 0; }, seconds(5))) << Queued();
}

// Workers whose uploads overlap, each success waking the outbox drain while
// the other items are still being archived: the drain must leave them to
// their workers.
// The item worker's title step: a text that holds a web address gains its
// page's title after an empty line, looked up with a 2 s deadline; a failed
// lookup or an empty title leaves the text as it was, each with its line.
TEST(PageTitleTest, AWebAddressGainsItsPagesTitle) {
  testing::LogCapture log;
  std::vector<fetcher::Deadline> deadlines;
  auto title = [&](fetcher::Deadline d, std::string_view url) -> base::Result<std::string> {
    deadlines.push_back(d);
    if (url.find("broken") != std::string_view::npos) return base::Fail("boom");
    if (url.find("untitled") != std::string_view::npos) return std::string();
    return std::string("The Title");
  };
  struct Case {
    std::string text, want;
    bool link;
    const char* line;
  } cases[] = {
      {"see https://example.invalid/page", "see https://example.invalid/page\n\nThe Title", true,
       "[INFO] Fetched title for URL\n"},
      {"https://example.invalid/broken", "https://example.invalid/broken", true,
       "[DEBUG] Failed to fetch title: boom\n"},
      {"https://example.invalid/untitled", "https://example.invalid/untitled", true,
       "[DEBUG] Failed to fetch title: <nil>\n"},
      {"no address in this text", "no address in this text", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    log.Clear();
    deadlines.clear();
    const auto start = std::chrono::steady_clock::now();
    std::string text = c.text;
    EXPECT_EQ(app::AddPageTitle(text, title), c.link);
    EXPECT_EQ(text, c.want);
    ASSERT_EQ(deadlines.size(), c.link ? 1u : 0u);
    if (c.link) {
      EXPECT_GE(deadlines[0] - start, milliseconds(1900));
      EXPECT_LE(deadlines[0] - start, seconds(4));
      EXPECT_EQ(log.Count(c.line), 1) << log.Text();
    } else {
      EXPECT_EQ(log.Text(), "");
    }
  }
}

TEST_F(DaemonTest, ItemsInFlightTogetherAreArchivedOnceEach) {
  UseTcpRelay();
  StartDaemon({});
  ASSERT_TRUE(WaitLog("[INFO] darv daemon started")) << Log();
  tcp_->ThrottleUpstream(8 * 1024);
  constexpr int kItems = 5;
  for (int i = 0; i < kItems; ++i) {
    std::string text = fmt::format("text {} in flight with the others\n", i);
    while (text.size() < 6000) text += text;
    CopyText(text);
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          return testing::ReadFileOrEmpty(home_.file(".darv/status.json"))
                     .find(base::Md5Hex(text)) != std::string::npos;
        },
        seconds(10)))
        << Log();
  }
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (text): ", kItems, seconds(60))) << Log();
  EXPECT_TRUE(testing::WaitFor([&] { return Queued() == 0; }, seconds(5))) << Queued();
  daemon_->Signal(SIGTERM);
  ASSERT_TRUE(daemon_->Wait(seconds(10)));
  EXPECT_EQ(Archived().size(), static_cast<size_t>(kItems));
  EXPECT_EQ(History().size(), static_cast<size_t>(kItems));
  std::string log = Log();
  EXPECT_EQ(log.find("Duplicate skipped"), std::string::npos) << log;
  EXPECT_EQ(log.find("[INFO] Outbox: "), std::string::npos) << "the drain took a live item\n"
                                                            << log;
}

TEST_F(DaemonTest, ImageLandsByteIdenticalAndRestoresBothKinds) {
  StartDaemon({});
  ASSERT_TRUE(WaitLog("[INFO] darv daemon started")) << Log();
  EXPECT_FALSE(fs::exists(home_.file(".darv/darv.pid")));  // no --daemon: no PID file
  const std::string png = Png(1);
  CopyImage(png);
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (image): ")) << Log();
  auto files = Archived();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with(fmt::format("_{}_image.png", base::Md5Hex(png).substr(0, 8))));
  EXPECT_EQ(testing::ReadFileOrEmpty(archive_ + "/" + files[0]), png);
  auto hist = History();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].Content, fmt::format("[IMAGE] {} bytes", png.size()));
  EXPECT_EQ(hist[0].Type, "image");
  std::string image_id = hist[0].ID;

  CopyText("a text to restore later");
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (text): ")) << Log();
  daemon_->Stop();
  owner_.reset();
  std::string text_id = History()[0].ID;

  // restore: the content stays on the clipboard after the command exits.
  auto r = Darv({"restore", text_id.substr(0, 17)});
  EXPECT_EQ(r.status, 0) << r.err;
  // The id as typed, as long as the history command shows it: the image
  // and the text may share their second.
  EXPECT_EQ(r.out, "✓ 已将记录 " + std::string(history::ShortID(text_id)) + " 恢复到剪贴板\n");
  auto back = testing::Run({"xclip", "-selection", "clipboard", "-o"}, seconds(10),
                           {{"DISPLAY", xvfb_.display()}});
  EXPECT_EQ(back.out, "a text to restore later");

  r = Darv({"restore", image_id});
  EXPECT_EQ(r.status, 0) << r.err;
  back = testing::Run({"xclip", "-selection", "clipboard", "-t", "image/png", "-o"}, seconds(10),
                      {{"DISPLAY", xvfb_.display()}});
  EXPECT_EQ(back.out, png);

  r = Darv({"restore"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Usage: darv restore <id>"), std::string::npos);
  r = Darv({"restore", "1999"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Entry not found"), std::string::npos);
  fs::remove(archive_ + "/" + files[0]);
  r = Darv({"restore", image_id});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("读取远程图片失败: failed to read file: "), std::string::npos) << r.err;
}

// A text whose history line would pass the readers' limit: 400,000 bytes
// of "<", six bytes each in JSON. The history keeps its head and stays
// readable; restore puts the whole text back from the archive.
TEST_F(DaemonTest, LongTextIsCutInTheHistoryAndRestoredWhole) {
  const std::string text(400000, '<');
  StartDaemon();
  ASSERT_TRUE(WaitLog("[INFO] darv daemon started")) << Log();
  CopyText(text);
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (text): ")) << Log();
  CopyText("a later text");
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (text): ", 2)) << Log();
  daemon_->Stop();
  owner_.reset();

  auto hist = History();
  ASSERT_EQ(hist.size(), 2u);
  auto cut = history::FindCut(hist[1].Content);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->total, text.size());
  auto r = Darv({"history"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[" + std::string(history::ShortID(hist[0].ID)) + "] (text) a later text\n[" +
                       std::string(history::ShortID(hist[1].ID)) + "] (text) " +
                       std::string(57, '<') + "...\n");

  r = Darv({"restore", hist[1].ID});
  EXPECT_EQ(r.status, 0) << r.err;
  auto back = testing::Run({"xclip", "-selection", "clipboard", "-o"}, seconds(10),
                           {{"DISPLAY", xvfb_.display()}});
  EXPECT_EQ(back.out.size(), text.size());
  EXPECT_TRUE(back.out == text);

  // An archived file that no longer holds what was archived is not restored.
  const std::string remote = hist[1].NASPath;
  ASSERT_TRUE(remote.starts_with(archive_));
  std::string body = testing::ReadFileOrEmpty(remote);
  std::ofstream(remote, std::ios::trunc) << body.substr(0, body.size() - 1);
  r = Darv({"restore", hist[1].ID});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("读取远程文本失败: archived text does not match its content_hash "),
            std::string::npos)
      << r.err;
}

TEST_F(DaemonTest, AHistoryThatCannotBeWrittenIsAnError) {
  ASSERT_TRUE(fs::create_directories(home_.file(".darv/history.jsonl")));
  StartDaemon();
  ASSERT_TRUE(WaitLog("[INFO] darv daemon started")) << Log();
  CopyText("archived but not recorded");
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (text): ")) << Log();
  auto files = Archived();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(Log().find("[ERROR] History entry not recorded for " + archive_ + "/" + files[0] +
                       ": open " + home_.file(".darv/history.jsonl") + ": is a directory"),
            std::string::npos)
      << Log();
}

TEST_F(DaemonTest, RelayTextsAreArchivedAndRecordedCut) {
  std::string relay_text = std::string(250, 'r') + " relay";
  std::atomic<int> served{0};
  testing::HttpServer relay([&](const testing::HttpRequest& req) {
    if (req.target != "/pull" || req.Header("X-Auth-Key") != "s3cret")
      return testing::HttpResponse{.status = 403};
    if (served++ == 0) return testing::HttpResponse{.status = 200, .body = relay_text};
    return testing::HttpResponse{.status = 204};
  });
  WriteConfig(fmt::format(
      R"(, "relay": {{"enabled": true, "endpoint": "{}", "secret": "s3cret", "pull_interval_sec": 1}})",
      relay.url()));
  StartDaemon();
  ASSERT_TRUE(WaitLog("[INFO] Relay synced & archived: ")) << Log();
  auto hist = History();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].Content, std::string(200, 'r') + "...");
  auto files = Archived();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(testing::ReadFileOrEmpty(archive_ + "/" + files[0]).ends_with("\n\n" + relay_text));
  EXPECT_EQ(blog_->request_count(), 0u);  // relay texts are never published
  EXPECT_EQ(Log().find("s3cret"), std::string::npos);
}

// Started while the host cannot be reached (a laptop away from home), the
// daemon reads the clipboard from the start: what is copied waits in the
// outbox, survives a stop during the connect loop, and is archived once
// the host answers.
TEST_F(DaemonTest, CopiesMadeBeforeTheFirstConnectionWaitInTheOutbox) {
  sshd_.Stop();
  StartDaemon({});
  ASSERT_TRUE(WaitLog("[WARN] SSH connect failed: ", 1, seconds(25))) << Log();
  CopyText("copied before the host answered");
  ASSERT_TRUE(WaitLog("[INFO] Queued text in the outbox")) << Log();
  EXPECT_EQ(Queued(), 1u);
  auto status = Darv({"--status"});
  EXPECT_NE(status.out.find("  Host: not connected yet"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("  Outbox: 1 item waiting"), std::string::npos) << status.out;
  ASSERT_TRUE(WaitLog("[WARN] SSH connect failed: ", 2, seconds(25))) << Log();
  EXPECT_EQ(Log().find("[INFO] darv daemon started"), std::string::npos);
  daemon_->Signal(SIGINT);
  auto st = daemon_->Wait(seconds(5));
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  EXPECT_NE(Log().find("retrying in 10s..."), std::string::npos);
  EXPECT_NE(Log().find("[INFO] darv daemon stopped (during connect retry)"), std::string::npos);
  EXPECT_EQ(Queued(), 1u);

  // The next run, with the host back: archived and recorded once, and what
  // is copied meanwhile too.
  sshd_.Start();
  StartDaemon({});
  ASSERT_TRUE(WaitLog("[INFO] darv daemon started")) << Log();
  ASSERT_TRUE(testing::WaitFor([&] { return Queued() == 0 && History().size() == 1; }, seconds(30)))
      << Log();
  EXPECT_EQ(History()[0].Content, "copied before the host answered");
  CopyText("copied once connected");
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (text): ", 2)) << Log();
  EXPECT_EQ(Archived().size(), 2u);
}

TEST_F(DaemonTest, ReconnectsAfterTheHostComesBack) {
  StartDaemon();
  ASSERT_TRUE(WaitLog("[INFO] darv daemon started")) << Log();
  CopyText("before the restart");
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (text): ")) << Log();
  sshd_.Stop();
  sshd_.Start();
  CopyText("after the restart");
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (text): ", 2)) << Log();
  EXPECT_NE(Log().find("[WARN] SSH connection lost, reconnecting..."), std::string::npos);
  EXPECT_EQ(Archived().size(), 2u);
}

TEST_F(DaemonTest, StopDuringARetryWaitQueuesTheItemAndExits) {
  WriteConfig(R"(, "sync": {"max_retries": 5, "retry_delay_ms": 30000})");
  StartDaemon();
  ASSERT_TRUE(WaitLog("[INFO] darv daemon started")) << Log();
  sshd_.Stop();
  CopyText("copied while the host is away");
  // The probe finds the connection gone and the reconnect fails: the worker
  // now waits at least 30 s before its next attempt.
  ASSERT_TRUE(WaitLog("[WARN] SSH connection lost, reconnecting...")) << Log();
  daemon_->Signal(SIGTERM);
  auto st = daemon_->Wait(seconds(10));
  ASSERT_TRUE(st) << Log();
  EXPECT_EQ(*st, 0);
  EXPECT_NE(Log().find("[ERROR] Sync failed (text): context canceled"), std::string::npos) << Log();
  EXPECT_NE(Log().find("[INFO] Queued text in the outbox"), std::string::npos);
  EXPECT_EQ(Queued(), 1u);
}

// The files below root with their bytes, by path relative to it.
std::map<std::string, std::string> TreeUnder(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& f : FilesUnder(root)) tree[f] = testing::ReadFileOrEmpty(root + "/" + f);
  return tree;
}

// The backlog drains in batches once the host is back: every item once,
// each with its history entry, and the host's tree exactly what archiving
// the same items one by one makes.
TEST_F(DaemonTest, OutboxKeepsEverythingWhileTheHostIsAway) {
  StartDaemon();
  ASSERT_TRUE(WaitLog("[INFO] darv daemon started")) << Log();
  sshd_.Stop();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) {
    CopyText("outbox text number " + std::to_string(i));
    ASSERT_TRUE(WaitLog("[INFO] Queued text in the outbox", static_cast<size_t>(i + 1))) << Log();
  }
  for (int i = 0; i < 3; ++i) {
    CopyImage(Png(i));
    ASSERT_TRUE(WaitLog("[INFO] Queued image in the outbox", static_cast<size_t>(i + 1))) << Log();
  }
  EXPECT_EQ(Queued(), 33u);
  EXPECT_TRUE(History().empty());
  auto status = Darv({"--status"});
  EXPECT_NE(status.out.find("  Outbox: 33 items waiting"), std::string::npos) << status.out;
  std::vector<outbox::Item> waiting;
  outbox::Outbox box(home_.file(".darv/outbox"), 0);
  for (const auto& path : box.List()) {
    auto item = box.Load(path);
    ASSERT_TRUE(item) << path;
    waiting.push_back(std::move(*item));
  }

  sshd_.Start();
  auto drained_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::WaitFor([&] { return Queued() == 0; }, seconds(60))) << Log();
  auto drained =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - drained_at);
  std::printf(
      "outbox: 33 items queued in %lld ms, drained in %lld ms after the host came back\n",
      static_cast<long long>(std::chrono::duration_cast<milliseconds>(drained_at - start).count()),
      static_cast<long long>(drained.count()));
  EXPECT_EQ(Archived().size(), 33u);
  std::set<std::string> recorded;
  for (const auto& e : History()) recorded.insert(e.NASPath);
  std::set<std::string> archived;
  for (const auto& f : Archived()) archived.insert(archive_ + "/" + f);
  EXPECT_EQ(recorded, archived);

  const std::string one_by_one = sshd_.home() + "/one-by-one";
  ssh::Client client(sshd_.ClientConfig(home_.file("test_known_hosts"), one_by_one));
  ASSERT_TRUE(client.Connect());
  for (const auto& item : waiting) {
    auto r = item.kind == outbox::Kind::kImage ? client.SyncImage(item.content, item.timestamp)
                                               : client.SyncItem(item.content, item.timestamp);
    ASSERT_TRUE(r && !r->empty()) << (r ? "duplicate" : r.error().message());
  }
  (void)client.Disconnect();
  EXPECT_EQ(TreeUnder(archive_), TreeUnder(one_by_one));
}

TEST_F(DaemonTest, OutboxDrainsAfterRestartSkipsDuplicatesAndSetsBadFilesAside) {
  outbox::Outbox box(home_.file(".darv/outbox"), 0);
  base::Time yesterday =
      base::Time::Local(base::Time::Now().unix_nanos - int64_t{86400} * 1'000'000'000);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(box.Put({outbox::Kind::kText, outbox::Source::kClipboard, yesterday,
                         "queued before a crash " + std::to_string(i)}));
  }
  ASSERT_TRUE(
      box.Put({outbox::Kind::kText, outbox::Source::kClipboard, yesterday, "the same text twice"}));
  ASSERT_TRUE(
      box.Put({outbox::Kind::kText, outbox::Source::kRelay, yesterday, "the same text twice"}));
  home_.Write(".darv/outbox/00000000000000000001_corrupt.json", "{\"version\":1,\"type\":");
  StartDaemon();
  ASSERT_TRUE(testing::WaitFor([&] { return Queued() == 0; }, seconds(30))) << Log();
  EXPECT_TRUE(fs::exists(home_.file(".darv/outbox/bad/00000000000000000001_corrupt.json")));
  EXPECT_NE(Log().find("[WARN] Outbox item 00000000000000000001_corrupt.json cannot be decoded"),
            std::string::npos);
  auto files = Archived();
  EXPECT_EQ(files.size(), 11u);
  for (const auto& f : files) EXPECT_TRUE(f.starts_with(yesterday.Format("%Y/%m/%d/"))) << f;
  EXPECT_EQ(History().size(), 11u);
  // The two equal texts share a capture time, so either may come first.
  std::string log = Log();
  EXPECT_TRUE(log.find("[INFO] Relay duplicate skipped") != std::string::npos ||
              log.find("[INFO] Duplicate skipped, no history entry") != std::string::npos)
      << log;
}

// Where an item still is when the daemon goes.
enum class InFlight {
  kUpload,      // its upload has begun on the host when the network stops
  kRetryWait,   // the host is down: it waits for its next attempt
  kTitleFetch,  // the title page does not answer: its worker waits
};
enum class What { kText, kImage, kWebAddress, kRelayText };

struct InFlightCase {
  const char* name;
  int signal;
  InFlight at;
  What what;
};

void PrintTo(const InFlightCase& c, std::ostream* os) { *os << c.name; }

class InFlightTest : public DaemonTest, public ::testing::WithParamInterface<InFlightCase> {};

// Whatever the daemon had taken from the clipboard is archived by the next
// run, exactly once, with its history entry; the clipboard still holding it
// makes no second copy.
TEST_P(InFlightTest, ItemIsArchivedOnceByTheNextRun) {
  const InFlightCase& c = GetParam();
  testing::HttpServer page([&](const testing::HttpRequest&) {
    return testing::HttpResponse{.headers = {{"Content-Type", "text/html"}},
                                 .body = "<html><head><title>Loopback Page</title></head></html>",
                                 .never_answer = c.at == InFlight::kTitleFetch};
  });
  // The relay hands its text out once, when the test says so.
  const std::string relay_text = "a text the relay hands out only once";
  std::atomic<bool> relay_serves{false};
  testing::HttpServer relay([&](const testing::HttpRequest&) {
    if (relay_serves.exchange(false)) return testing::HttpResponse{.body = relay_text};
    return testing::HttpResponse{.status = 204};
  });
  UseTcpRelay();
  std::string more = R"(, "sync": {"max_retries": 5, "retry_delay_ms": 30000})";
  if (c.what == What::kRelayText) {
    more += fmt::format(
        R"(, "relay": {{"enabled": true, "endpoint": "{}", "pull_interval_sec": 1}})", relay.url());
  }
  WriteConfig(more);
  StartDaemon({});
  ASSERT_TRUE(WaitLog("[INFO] darv daemon started")) << Log();

  std::string copied, archived;  // what the clipboard holds, what the archive must hold
  switch (c.what) {
    case What::kText:
      for (int i = 0; copied.size() < 30000; ++i) copied += fmt::format("line {} of a text\n", i);
      archived = copied;
      break;
    case What::kImage:
      copied = archived = Png(7);
      break;
    case What::kWebAddress:
      copied = page.url() + "/article";
      // A run that ended before the title came archives the bare address.
      archived = c.at == InFlight::kTitleFetch ? copied : copied + "\n\nLoopback Page";
      break;
    case What::kRelayText:
      archived = relay_text;
      break;
  }
  if (c.at == InFlight::kUpload) tcp_->ThrottleUpstream(1024);
  if (c.at == InFlight::kRetryWait) sshd_.Stop();
  const std::string status = home_.file(".darv/status.json");
  const std::string status_before = testing::ReadFileOrEmpty(status);
  if (c.what == What::kRelayText) {
    relay_serves = true;  // pulled within a second, never served again
  } else {
    c.what == What::kImage ? CopyImage(copied) : CopyText(copied);
    ASSERT_TRUE(testing::WaitFor([&] { return testing::ReadFileOrEmpty(status) != status_before; },
                                 seconds(10)))
        << Log();
  }
  switch (c.at) {
    case InFlight::kUpload:
      ASSERT_TRUE(testing::WaitFor([&] { return !PartialUploads().empty(); }, seconds(20)))
          << Log();
      // The rest of it never arrives, not even what sits in the sockets'
      // buffers when the daemon goes.
      tcp_->Freeze();
      break;
    case InFlight::kRetryWait:
      ASSERT_TRUE(WaitLog("[WARN] SSH connection lost, reconnecting...")) << Log();
      break;
    case InFlight::kTitleFetch:
      break;  // the fetch holds the item for up to 2 s
  }
  daemon_->Signal(c.signal);
  ASSERT_TRUE(daemon_->Wait(seconds(10))) << Log();
  ASSERT_TRUE(History().empty()) << "archived before the daemon went\n" << Log();

  tcp_->ThrottleUpstream(0);
  if (c.at == InFlight::kRetryWait) sshd_.Start();
  StartDaemon({});
  ASSERT_TRUE(testing::WaitFor([&] { return History().size() == 1 && Queued() == 0; }, seconds(30)))
      << Log();
  // A few polls with the item still on the clipboard.
  ASSERT_TRUE(WaitLog("[INFO] Clipboard monitor started (Text + Image)", 2)) << Log();
  std::this_thread::sleep_for(milliseconds(500));
  daemon_->Signal(SIGTERM);
  ASSERT_TRUE(daemon_->Wait(seconds(10))) << Log();

  auto files = Archived();
  ASSERT_EQ(files.size(), 1u) << Log();
  std::string body = testing::ReadFileOrEmpty(archive_ + "/" + files[0]);
  auto hist = History();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].NASPath, archive_ + "/" + files[0]);
  if (c.what == What::kImage) {
    EXPECT_EQ(body, archived);
    EXPECT_EQ(hist[0].Content, fmt::format("[IMAGE] {} bytes", archived.size()));
  } else {
    EXPECT_TRUE(body.ends_with("\n\n" + archived)) << body.substr(0, 300);
    EXPECT_EQ(hist[0].Content, archived);
  }
  EXPECT_EQ(Log().find("Duplicate skipped"), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    WriteAhead, InFlightTest,
    ::testing::Values(
        InFlightCase{"KilledMidUpload", SIGKILL, InFlight::kUpload, What::kText},
        InFlightCase{"StoppedMidUpload", SIGTERM, InFlight::kUpload, What::kImage},
        InFlightCase{"KilledWaitingOnRetries", SIGKILL, InFlight::kRetryWait, What::kText},
        InFlightCase{"StoppedWaitingOnRetries", SIGTERM, InFlight::kRetryWait, What::kImage},
        InFlightCase{"RelayTextKilledWaitingOnRetries", SIGKILL, InFlight::kRetryWait,
                     What::kRelayText},
        InFlightCase{"KilledBeforeTheTitle", SIGKILL, InFlight::kTitleFetch, What::kWebAddress},
        InFlightCase{"KilledMidUploadWithTheTitle", SIGKILL, InFlight::kUpload, What::kWebAddress}),
    [](const ::testing::TestParamInfo<InFlightCase>& i) { return std::string(i.param.name); });

// An item that the host archived but whose answer never came back (the
// daemon killed between the write and its record): its outbox record finds
// the content archived, and the file the host names has no history entry,
// so it is recorded now, once. With the entry in place it is a genuine
// repeat, and nothing more is recorded.
TEST_F(DaemonTest, ArchivedButUnrecordedItemIsRecordedOnceFromTheOutbox) {
  const std::string text = "archived by a run that was killed before its record";
  const base::Time ts = base::Time::Now();
  {
    ssh::Client client(sshd_.ClientConfig(home_.file("kh"), archive_));
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.SyncItem(text, ts));
  }
  auto files = Archived();
  ASSERT_EQ(files.size(), 1u);
  for (bool recorded : {false, true}) {
    SCOPED_TRACE(recorded ? "a genuine repeat" : "archived, never recorded");
    {
      outbox::Outbox box(home_.file(".darv/outbox"), outbox::Outbox::kDefaultMaxBytes);
      auto claim = box.Put({outbox::Kind::kText, outbox::Source::kClipboard, ts, text});
      ASSERT_TRUE(claim) << claim.error().message();
    }  // the record stays for the daemon
    StartDaemon({});
    ASSERT_TRUE(testing::WaitFor([&] { return Queued() == 0; }, seconds(30))) << Log();
    daemon_->Signal(SIGTERM);
    ASSERT_TRUE(daemon_->Wait(seconds(10))) << Log();
    EXPECT_EQ(Archived(), files);
    auto hist = History();
    ASSERT_EQ(hist.size(), 1u) << Log();
    EXPECT_EQ(hist[0].NASPath, archive_ + "/" + files[0]);
    EXPECT_EQ(hist[0].Content, text);
    EXPECT_EQ(Count(Log(), "[INFO] Archived before without a history entry, recorded now: "), 1)
        << Log();
  }
}

// Search: what the daemon archives is in the index at once, and a reindex
// running beside the daemon loses none of its inserts.
TEST_F(DaemonTest, ArchivedItemsAreSearchableAtOnce) {
  StartDaemon();
  ASSERT_TRUE(WaitLog("[INFO] darv daemon started")) << Log();
  CopyText("first searchable text, 甲乙丙丁");
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (text): ")) << Log();
  // Indexed right after it is recorded.
  testing::RunResult r;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        r = Darv({"search", "searchable"});
        return r.status == 0;
      },
      seconds(10)))
      << r.err;
  auto files = Archived();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(r.out.find("  " + files[0] + "  first searchable text, 甲乙丙丁\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(Darv({"search", "乙丙"}).status, 0);
  CopyImage(Png(7));
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (image): ")) << Log();
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        r = Darv({"search", "--type", "image"});
        return r.status == 0;
      },
      seconds(10)))
      << r.err;
  EXPECT_NE(r.out.find(fmt::format("_{}_image.png", base::Md5Hex(Png(7)).substr(0, 8))),
            std::string::npos)
      << r.out;

  // Enough files on the host that the reindex is still at work while the
  // daemon archives and indexes more.
  for (int i = 0; i < 5000; ++i) {
    fs::create_directories(archive_ + "/bulk");
    std::ofstream(archive_ + "/bulk/" + std::to_string(i) + ".md") << "bulk text " << i;
  }
  testing::Process reindex({.argv = {testing::DarvBinary(), "reindex"},
                            .env = {{"HOME", home_.path()}},
                            .stdout_path = home_.file("reindex.txt"),
                            .stderr_path = home_.file("reindex.err")});
  for (int i = 0; i < 5; ++i) {
    CopyText("copied during a reindex, number " + std::to_string(i));
    ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (text): ", static_cast<size_t>(i + 2))) << Log();
  }
  auto st = reindex.Wait(seconds(60));
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0) << testing::ReadFileOrEmpty(home_.file("reindex.err"));
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        r = Darv({"search", "--limit", "0", "during a reindex"});
        return std::count(r.out.begin(), r.out.end(), '\n') == 5;
      },
      seconds(10)))
      << r.out;
  r = Darv({"reindex"});
  EXPECT_TRUE(
      r.out.starts_with("✓ Index up to date: 5007 files in the archive, 0 added, "
                        "0 changed, 0 removed"))
      << r.out << r.err;
  EXPECT_EQ(Log().find("[WARN]"), std::string::npos) << Log();
}

// A copied screenshot is found by the words in it once the idle-priority
// task has read it; images that wait for it when the daemon stops are read
// by the next run.
TEST_F(DaemonTest, ScreenshotsAreFoundByTheirWordsAcrossARestart) {
  StartDaemon();
  ASSERT_TRUE(WaitLog("[INFO] darv daemon started")) << Log();
  const std::string shot =
      testing::RenderScreenshot({.lines = {"Quarterly invoice overdue", "Payment reminder"}});
  CopyImage(shot);
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (image): ")) << Log();
  testing::RunResult r;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        r = Darv({"search", "invoice", "overdue"});
        return r.status == 0;
      },
      seconds(60)))
      << r.out << r.err << Log();
  auto files = Archived();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(r.out.find("  " + files[0] + "  Quarterly invoice overdue"), std::string::npos)
      << r.out;
  EXPECT_EQ(Darv({"search", "--type", "text", "invoice"}).status, 1);
  daemon_->Stop();

  // Left in the queue by a run that ended first: a row of the index
  // without its text, and the image waiting beside it.
  const std::string left = "2024/01/02/030405_0ddba11_image.png";
  {
    auto idx = index::Index::Open(home_.file(".darv/index.db"), {});
    ASSERT_TRUE(idx) << idx.error().message();
    const std::string png = testing::RenderScreenshot({.lines = {"Shipment tracking number"}});
    ASSERT_TRUE((*idx)->Put(index::FromArchived(left, "2024-01-02 03:04:05", true, png)));
    home_.Write(".darv/ocr_queue/00000000000000000001.ocr", left + "\n" + png);
  }
  EXPECT_EQ(Darv({"search", "tracking"}).status, 1);
  StartDaemon();
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        r = Darv({"search", "tracking"});
        return r.status == 0;
      },
      seconds(60)))
      << r.err << Log();
  EXPECT_NE(r.out.find("  " + left + "  Shipment tracking number"), std::string::npos) << r.out;
  EXPECT_TRUE(
      testing::WaitFor([&] { return fs::is_empty(home_.file(".darv/ocr_queue")); }, seconds(10)));
  EXPECT_EQ(Log().find("[WARN]"), std::string::npos) << Log();
}

// The helper that reads screenshots keeps out of an archive's way: while a
// copied item is on its way to the host (here retried while the host is
// away) the helper is stopped, and it goes on once the item has been left
// to the outbox.
TEST_F(DaemonTest, RecognitionIsStoppedWhileAnItemIsOnItsWay) {
  WriteConfig(R"(, "sync": {"max_retries": 2, "retry_delay_ms": 1000})");
  StartDaemon();
  ASSERT_TRUE(WaitLog("[INFO] darv daemon started")) << Log();
  CopyImage(testing::RenderScreenshot({.lines = {"Quarterly invoice overdue"}}));
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return Darv({"search", "invoice"}).status == 0;
      },
      seconds(60)))
      << Log();
  // The helper stays a while for the next image.
  pid_t helper = -1;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const pid_t pid = std::atoi(e.path().filename().c_str());
    auto st = pid > 0 ? testing::ReadProcStat(pid) : std::nullopt;
    if (st && st->ppid == daemon_->pid() &&
        testing::ReadFileOrEmpty(e.path() / "cmdline").find("--recognize") != std::string::npos) {
      helper = pid;
    }
  }
  ASSERT_GT(helper, 0);
  auto state = [helper] {
    auto st = testing::ReadProcStat(helper);
    return st ? st->state : '?';
  };
  EXPECT_NE(state(), 'T');

  sshd_.Stop();
  CopyText("copied while the host is away");
  EXPECT_TRUE(testing::WaitFor([&] { return state() == 'T'; }, seconds(10))) << Log();
  ASSERT_TRUE(WaitLog("[ERROR] Sync failed (text)", 1, seconds(30))) << Log();
  EXPECT_TRUE(testing::WaitFor([&] { return state() != 'T'; }, seconds(5))) << state();
  sshd_.Start();
}

// Files that another desktop archived today are indexed by this daemon
// when it starts, screenshots with their words.
TEST_F(DaemonTest, FilesFromAnotherDesktopAreIndexed) {
  const std::string day = base::Time::Now().Format("%Y/%m/%d");
  const std::string text = day + "/080000_laptop_note.md";
  const std::string shot = day + "/080001_1234abcd_image.png";
  fs::create_directories(archive_ + "/" + day);
  std::ofstream(archive_ + "/" + text)
      << "---\nsync_time: 2020-01-01 08:00:00\nsource: "
         "clipboard\ncontent_hash: x\n---\n\nwritten on the laptop";
  std::ofstream(archive_ + "/" + shot, std::ios::binary)
      << testing::RenderScreenshot({.lines = {"Boarding pass gate"}});
  StartDaemon();
  testing::RunResult r;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        r = Darv({"search", "laptop"});
        return r.status == 0;
      },
      seconds(30)))
      << r.err << Log();
  EXPECT_NE(r.out.find("  " + text + "  written on the laptop"), std::string::npos) << r.out;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        r = Darv({"search", "boarding", "gate"});
        return r.status == 0;
      },
      seconds(60)))
      << r.err << Log();
  EXPECT_NE(r.out.find("  " + shot + "  "), std::string::npos) << r.out;
}

TEST_F(DaemonTest, AnIndexThatCannotBeOpenedOnlyWarns) {
  fs::create_directories(home_.file(".darv/index.db"));  // a folder where the file belongs
  StartDaemon();
  ASSERT_TRUE(WaitLog("[INFO] darv daemon started")) << Log();
  CopyText("archived all the same");
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (text): ")) << Log();
  ASSERT_TRUE(WaitLog("[WARN] Search index unavailable: ")) << Log();
  EXPECT_EQ(Archived().size(), 1u);
  EXPECT_EQ(History().size(), 1u);
}

TEST_F(DaemonTest, DisplayThatGoesAwayIsSurvivedWhileRelayAndOutboxGoOn) {
  std::atomic<bool> pull{false};
  testing::HttpServer relay([&](const testing::HttpRequest&) {
    if (pull.exchange(false)) {
      return testing::HttpResponse{.status = 200, .body = "pulled while the display was away"};
    }
    return testing::HttpResponse{.status = 204};
  });
  WriteConfig(fmt::format(
      R"(, "relay": {{"enabled": true, "endpoint": "{}", "secret": "s", "pull_interval_sec": 1}})",
      relay.url()));
  StartDaemon();
  ASSERT_TRUE(WaitLog("[INFO] darv daemon started")) << Log();
  EXPECT_NE(Log().find("[INFO] Clipboard backend: x11 on " + xvfb_.display()), std::string::npos)
      << Log();
  // An item for the outbox: the host is away when it is copied.
  sshd_.Stop();
  CopyText("queued before the display went");
  ASSERT_TRUE(WaitLog("[INFO] Queued text in the outbox")) << Log();

  // The X server goes (the test's own owner first: Xlib would end this
  // program with it).
  owner_.reset();
  xvfb_.Stop();
  ASSERT_TRUE(
      WaitLog("[WARN] Clipboard connection lost, reconnecting: lost the connection to X "
              "display \"" +
              xvfb_.display()))
      << Log();
  // The daemon goes on: a relay text is archived, and with it the outbox.
  sshd_.Start();
  pull = true;
  ASSERT_TRUE(WaitLog("[INFO] Relay synced & archived: ")) << Log();
  ASSERT_TRUE(WaitLog("[INFO] Outbox: 1 queued items archived")) << Log();
  EXPECT_TRUE(daemon_->running());

  // The display comes back, and copies are archived again.
  xvfb_.Start();
  ASSERT_TRUE(WaitLog("[INFO] Clipboard connected again", 1, seconds(45))) << Log();
  CopyText("copied once the display was back");
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (text): ", 2)) << Log();
  EXPECT_EQ(Archived().size(), 3u);
  EXPECT_EQ(Count(Log(), "[WARN] Clipboard connection lost"), 1u);
  EXPECT_EQ(home_.Read(".darv/darv.pid"), std::to_string(daemon_->pid()));
}

// The same daemon in a Wayland session: a headless sway and no X display.
class WaylandDaemonTest : public DaemonTest {
 protected:
  void SetUp() override {
    try {
      sway_ = std::make_unique<testing::Sway>();
    } catch (const std::exception& e) {
      GTEST_SKIP() << "sway cannot run here: " << e.what();
    }
    session_ = sway_->ClientEnv();
    DaemonTest::SetUp();
  }
  testing::Process WlCopy(const std::string& data, const std::string& type = "") {
    std::vector<std::string> argv{"/usr/bin/wl-copy", "--foreground"};
    if (!type.empty()) argv.insert(argv.end(), {"--type", type});
    return testing::Process(
        testing::ProcessOptions{.argv = argv, .env = session_, .stdin_data = data});
  }
  testing::RunResult WlPaste(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/wl-paste", "--no-newline"});
    return testing::Run(args, seconds(20), session_);
  }

  std::unique_ptr<testing::Sway> sway_;
};

TEST_F(WaylandDaemonTest, CopiesAreArchivedAndRestoredThroughTheCompositor) {
  StartDaemon();
  ASSERT_TRUE(WaitLog("[INFO] darv daemon started")) << Log();
  EXPECT_NE(Log().find("[INFO] Clipboard backend: wayland (zwlr_data_control_manager_v1 on " +
                       sway_->socket() + ")"),
            std::string::npos)
      << Log();
  const std::string text = "copied with wl-copy \xe2\x9c\x93";
  {
    auto copy = WlCopy(text);
    ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (text): ")) << Log();
  }
  const std::string png = Png(7);
  {
    auto copy = WlCopy(png, "image/png");
    ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (image): ")) << Log();
  }
  {
    testing::WlSource secret(sway_->socket(), {{"text/plain;charset=utf-8", "hunter2 hunter2"},
                                               {"x-kde-passwordManagerHint", "secret"}});
    ASSERT_TRUE(WaitLog("[INFO] Skipped clipboard content marked as secret")) << Log();
  }
  auto files = Archived();
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    std::string body = testing::ReadFileOrEmpty(archive_ + "/" + f);
    EXPECT_TRUE(f.ends_with(".png") ? body == png : body.ends_with("\n\n" + text)) << f;
  }
  EXPECT_EQ(Log().find("hunter2"), std::string::npos);
  auto hist = History();
  ASSERT_EQ(hist.size(), 2u);
  const std::string image_id = hist[0].ID, text_id = hist[1].ID;

  // restore: the content stays on the clipboard after the command exits.
  daemon_->Stop();
  auto r = Darv({"restore", text_id});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(WlPaste({}).out, text);
  r = Darv({"restore", image_id});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(WlPaste({"--type", "image/png"}).out == png);
}

TEST_F(WaylandDaemonTest, CompositorThatGoesAwayIsSurvived) {
  StartDaemon();
  ASSERT_TRUE(WaitLog("[INFO] darv daemon started")) << Log();
  sway_->Stop();
  ASSERT_TRUE(
      WaitLog("[WARN] Clipboard connection lost, reconnecting: lost the connection to "
              "Wayland display"))
      << Log();
  EXPECT_TRUE(daemon_->running());
  sway_->Start();
  ASSERT_TRUE(WaitLog("[INFO] Clipboard connected again", 1, seconds(45))) << Log();
  auto copy = WlCopy("copied once the compositor was back");
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (text): ")) << Log();
}

}  // namespace
}  // namespace darv
