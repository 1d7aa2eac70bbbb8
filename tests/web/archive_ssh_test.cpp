// The archive endpoints against a private sshd on 127.0.0.1, through the
// console's own SSH client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "support/log_capture.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "web/http_client.h"
#include "web/server.h"

namespace darv::web {
namespace {

namespace http = boost::beast::http;
using darv::testing::Sshd;
using darv::testing::TempDir;

class ArchiveOverSSH : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string day = sshd_.home() + "/archive/2025/04/20";
    ASSERT_TRUE(base::MakeDirs(day + "/sub", 0755));
    ASSERT_TRUE(
        base::WriteWholeFile(day + "/183136_note.MD", "---\ncontent_hash: x\n---\n\nbody\n", 0644));
    ASSERT_TRUE(
        base::WriteWholeFile(day + "/shot.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10), 0644));
    ASSERT_TRUE(base::WriteWholeFile(sshd_.home() + "/secret.txt", "outside", 0644));
    ASSERT_TRUE(base::MakeDirs(sshd_.home() + "/archive/2025/05", 0755));

    cfg_.SSH.Host = "127.0.0.1";
    cfg_.SSH.Port = std::to_string(sshd_.port());
    cfg_.SSH.User = sshd_.user();
    cfg_.SSH.KeyPath = sshd_.key_path();
    cfg_.SSH.BasePath = "~/archive";
    const auto state = config::StateDir::ForHome(local_home_.path());  // known_hosts goes here
    server_ = std::make_unique<Server>(cfg_, "127.0.0.1:0", state, NewSSHArchive(cfg_.SSH, state));
    ASSERT_TRUE(server_->Listen());
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
  }
  webtest::Response Get(const std::string& target) {
    return webtest::Fetch(server_->port(), target);
  }

  testing::LogCapture log_;  // keeps the connection's lines out of the output
  TempDir local_home_;
  Sshd sshd_;
  config::Config cfg_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

TEST_F(ArchiveOverSSH, ListShowDownloadAndConfinement) {
  auto years = base::ParseJson(Get("/api/archive/list").body());
  ASSERT_TRUE(years);
  ASSERT_EQ(years->size(), 1u) << *years;
  EXPECT_EQ((*years)[0]["name"], "2025");
  EXPECT_EQ((*years)[0]["is_dir"], true);

  EXPECT_EQ(base::ParseJson(Get("/api/archive/list?path=2025/05").body()).value(),
            base::OrderedJson::array());
  auto day = base::ParseJson(Get("/api/archive/list?path=/2025/04/../04/20/").body()).value();
  std::map<std::string, bool> names;
  for (const auto& e : day) names[e["name"]] = e["is_dir"];
  EXPECT_EQ(names, (std::map<std::string, bool>{
                       {"183136_note.MD", false}, {"shot.png", false}, {"sub", true}}));
  for (const auto& e : day) {
    if (e["name"] == "shot.png") {
      EXPECT_EQ(e["size"], 10);
      EXPECT_EQ(std::string(e["mod_time"]).size(), 16u) << e;
    }
  }

  auto md = Get("/api/archive/file?path=2025/04/20/183136_note.MD");
  EXPECT_EQ(md.result_int(), 200);
  EXPECT_EQ(md[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(md.body(), "---\ncontent_hash: x\n---\n\nbody\n");
  auto mdd = Get("/api/archive/download?path=2025/04/20/183136_note.MD");
  EXPECT_EQ(mdd[http::field::content_type], "text/markdown; charset=utf-8");
  EXPECT_EQ(mdd[http::field::content_disposition], "attachment; filename=\"183136_note.MD\"");
  auto png = Get("/api/archive/download?path=2025/04/20/shot.png");
  EXPECT_EQ(png[http::field::content_type], "image/png");
  EXPECT_EQ(png.body(), std::string("\x89PNG\r\n\x1a\n\0\0", 10));

  for (const char* t :
       {"/api/archive/file?path=../secret.txt", "/api/archive/download?path=2025/../../secret.txt",
        "/api/archive/list?path=.."}) {
    auto res = Get(t);
    EXPECT_EQ(res.result_int(), 400) << t;
    EXPECT_EQ(res.body().find("outside"), std::string::npos);
  }
  // A NUL cuts nothing short: the request is refused before the host.
  auto nul = Get("/api/archive/file?path=2025/04/20/183136_note.MD%00.png");
  EXPECT_EQ(nul.result_int(), 400);
  EXPECT_EQ(nul.body(), "{\"error\":\"路径含有控制字符\"}\n");

  auto missing = Get("/api/archive/file?path=2025/04/20/none.md");
  EXPECT_EQ(missing.result_int(), 503);
  EXPECT_NE(missing.body().find("无法读取文件: "), std::string::npos);

  // Status reports the live connection, and its loss.
  auto status = base::ParseJson(Get("/api/status").body()).value();
  EXPECT_EQ(status["ssh_connected"], true);
  EXPECT_EQ(status["ssh"]["port"], cfg_.SSH.Port);
  sshd_.Stop();
  auto down = Get("/api/archive/list?path=2025");
  EXPECT_EQ(down.result_int(), 503);
  auto err = base::ParseJson(down.body()).value();
  EXPECT_EQ(std::string(err["error"]).rfind("无法列出目录: reconnect failed: ", 0), 0u) << err;
  EXPECT_EQ(base::ParseJson(Get("/api/status").body()).value()["ssh_connected"], false);
  // The rest of the console keeps serving.
  EXPECT_EQ(Get("/").result_int(), 200);
}

// Symbolic links inside the archive are confined by where the host resolves
// them: one that leads out of the base is refused, one that stays inside
// is served.
TEST_F(ArchiveOverSSH, SymbolicLinksThatLeaveTheBase) {
  const std::string archive = sshd_.home() + "/archive";
  ASSERT_TRUE(base::MakeDirs(sshd_.home() + "/elsewhere", 0755));
  ASSERT_TRUE(base::WriteWholeFile(sshd_.home() + "/elsewhere/passwd", "not yours", 0644));
  ASSERT_TRUE(base::MakeDirs(archive + "/2026", 0755));
  ASSERT_EQ(::symlink((sshd_.home() + "/elsewhere").c_str(), (archive + "/2026/escape").c_str()),
            0);
  ASSERT_EQ(::symlink("../../secret.txt", (archive + "/2026/secret.txt").c_str()), 0);
  ASSERT_EQ(::symlink("../2025/04/20", (archive + "/2026/today").c_str()), 0);

  for (const char* t : {"/api/archive/list?path=2026/escape", "/api/archive/list?path=2026/escape/",
                        "/api/archive/file?path=2026/escape/passwd",
                        "/api/archive/download?path=2026/escape/passwd",
                        "/api/archive/file?path=2026/secret.txt"}) {
    auto res = Get(t);
    EXPECT_EQ(res.result_int(), 400) << t << ": " << res.body();
    EXPECT_EQ(res.body(), "{\"error\":\"路径超出归档目录\"}\n") << t;
  }
  auto inside = Get("/api/archive/file?path=2026/today/shot.png");
  EXPECT_EQ(inside.result_int(), 200);
  EXPECT_EQ(inside.body(), std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  auto listed = base::ParseJson(Get("/api/archive/list?path=2026/today").body());
  ASSERT_TRUE(listed && listed->is_array()) << Get("/api/archive/list?path=2026/today").body();
  EXPECT_EQ(listed->size(), 3u) << *listed;
}

// A file larger than anything the console should hold arrives whole, with
// its length announced up front.
TEST_F(ArchiveOverSSH, LargeFileArrivesWhole) {
  const std::string path = sshd_.home() + "/archive/2025/04/20/big.bin";
  std::string data(24 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  ASSERT_TRUE(base::WriteWholeFile(path, data, 0644));
  auto res = Get("/api/archive/download?path=2025/04/20/big.bin");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_length], std::to_string(data.size()));
  EXPECT_EQ(res[http::field::content_disposition], "attachment; filename=\"big.bin\"");
  EXPECT_TRUE(res.body() == data) << res.body().size();
  // Not a regular file: refused by the host.
  EXPECT_EQ(Get("/api/archive/file?path=2025/04/20").result_int(), 503);
  EXPECT_EQ(Get("/api/archive/file?path=2025/04/20/sub").result_int(), 503);
}

}  // namespace
}  // namespace darv::web
