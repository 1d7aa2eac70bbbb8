// `darv web` as a user starts it: what the start line shows, where the
// token is kept, and that the log never holds it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "web/http_client.h"

namespace darv::web {
namespace {

using namespace std::chrono_literals;
using darv::testing::TempDir;
namespace http = boost::beast::http;

// `darv web LISTEN` for the account in HOME, its output kept in HOME.
darv::testing::ProcessOptions WebCommand(const TempDir& home, const char* listen) {
  darv::testing::ProcessOptions opts;
  opts.argv = {darv::testing::DarvBinary(), "web", listen};
  opts.env = {{"HOME", home.path()}};
  opts.stdout_path = home.file("out");
  opts.stderr_path = home.file("err");
  return opts;
}

// Waits for the start line the console prints; its groups, or none when
// another line or nothing came.
std::vector<std::string> StartLine(const TempDir& home, const std::regex& line) {
  std::vector<std::string> groups;
  darv::testing::WaitFor(
      [&] {
        const std::string out = darv::testing::ReadFileOrEmpty(home.file("out"));
        std::smatch m;
        if (!std::regex_match(out, m, line)) return false;
        groups.assign(m.begin(), m.end());
        return true;
      },
      10s);
  return groups;
}

TEST(WebCommand, NetworkListenerPrintsItsTokenOnlyInTheStartLine) {
  TempDir home;
  // The archive host is unreachable on purpose: the console starts anyway.
  home.Write(".darv/config.json",
             R"({"ssh": {"host": "127.0.0.1", "port": "1", "user": "nobody",
                         "key_path": "/nonexistent"}})");
  darv::testing::Process web(WebCommand(home, ":0"));

  const auto m = StartLine(
      home, std::regex("^Darv Web UI 启动: http://localhost:([0-9]+)/\\?token=([0-9a-f]{64})\n$"));
  ASSERT_EQ(m.size(), 3u) << darv::testing::ReadFileOrEmpty(home.file("out"));
  const int port = std::stoi(m[1]);
  const std::string token = m[2];
  EXPECT_EQ(home.Read(".darv/web_token"), token + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(home.file(".darv/web_token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string host = "localhost:" + std::to_string(port);
  EXPECT_EQ(webtest::Fetch(port, "/api/status", host).result_int(), 401);
  auto page = webtest::Fetch(port, "/?token=" + token, host);
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_NE(page[http::field::set_cookie].find("HttpOnly; SameSite=Strict"), std::string::npos);
  EXPECT_EQ(webtest::Fetch(port, "/api/status", "attacker.example:" + std::to_string(port),
                           http::verb::get, {{"Authorization", "Bearer " + token}})
                .result_int(),
            403);

  web.Stop();
  const std::string log = darv::testing::ReadFileOrEmpty(home.file("err"));
  EXPECT_NE(log.find("[INFO] Web console on :0: requests need the access token kept in " +
                     home.path() + "/.darv/web_token"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(token), std::string::npos) << log;
}

// The forget button of `darv web` forgets as `darv forget --yes` does: the
// history entries go at once; a file on an archive host that cannot be
// reached now waits in the outbox, and the answer says so.
TEST(WebCommand, ForgetRunsTheForgetCommand) {
  TempDir home;
  home.Write(".darv/config.json",
             R"({"ssh": {"host": "127.0.0.1", "port": "1", "user": "nobody",
                         "key_path": "/nonexistent", "base_path": "/srv/a"}})");
  home.Write(
      ".darv/history.jsonl",
      R"({"id":"20250420183136","content":"marker-kept-local","type":"text",)"
      R"("timestamp":"2025-04-20T18:31:36+08:00","nas_path":""})"
      "\n"
      R"({"id":"20250420183137","content":"marker-on-host","type":"text",)"
      R"("timestamp":"2025-04-20T18:31:37+08:00","nas_path":"/srv/a/2025/04/20/183137_m.md"})"
      "\n");
  darv::testing::Process web(WebCommand(home, "127.0.0.1:0"));
  const auto m = StartLine(home, std::regex("^Darv Web UI 启动: http://localhost:([0-9]+)\n$"));
  ASSERT_EQ(m.size(), 2u) << darv::testing::ReadFileOrEmpty(home.file("out"));
  const int port = std::stoi(m[1]);
  auto forget = [&](const std::string& body) {
    return webtest::Fetch(port, "/api/forget", "", http::verb::post,
                          {{"Content-Type", "application/json"}}, body);
  };

  auto local = forget(R"({"id":"20250420183136"})");
  EXPECT_EQ(local.result_int(), 200) << local.body();
  EXPECT_NE(local.body().find("removed 1 history entry"), std::string::npos) << local.body();
  auto hosted = forget(R"({"path":"2025/04/20/183137_m.md"})");
  EXPECT_EQ(hosted.result_int(), 500) << hosted.body();
  EXPECT_NE(hosted.body().find("cannot be reached"), std::string::npos) << hosted.body();
  auto unknown = forget(R"({"id":"20000101000000"})");
  EXPECT_EQ(unknown.result_int(), 500) << unknown.body();
  EXPECT_NE(unknown.body().find("no such history entry"), std::string::npos) << unknown.body();

  EXPECT_EQ(home.Read(".darv/history.jsonl").find("marker"), std::string::npos);
  auto queued = darv::testing::ReadTree(home.file(".darv/outbox/forget"));
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_NE(queued.begin()->second.find("/srv/a/2025/04/20/183137_m.md"), std::string::npos);
  web.Stop();
}

}  // namespace
}  // namespace darv::web
