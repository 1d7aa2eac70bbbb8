// The page in headless Chromium (driven by browser/page_test.mjs through
// playwright-core) against the console on a loopback port, with an archive
// in memory that holds a folder for today, a search index of it, and a
// forgetting that reaches the history and the index.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/utf8.h"
#include "history/store.h"
#include "index/index.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "web/fake_archive.h"
#include "web/server.h"

namespace darv::web {
namespace {

using namespace std::chrono_literals;

using darv::testing::TempDir;

std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The driver runs from the source tree, beside the node_modules that
// scripts/install-deps installs there from the lock file: the test itself
// never reaches the network.
std::string DriverDir() { return darv::testing::SourceDir() + "/tests/web/browser"; }

TEST(WebPage, InHeadlessChromium) {
  if (!base::PathExists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  std::string driver = DriverDir();
  ASSERT_TRUE(base::PathExists(driver + "/node_modules/playwright-core"))
      << "playwright-core is not installed under " << driver << ": run scripts/install-deps";

  TempDir dir;
  dir.Write("darv.log",
            "2025/04/20 18:31:34 [INFO] darv daemon started\n"
            "2025/04/20 18:31:35 [WARN] SSH connect failed: refused, retrying in 10s...\n"
            "2025/04/20 18:31:36 [INFO] newest line\n");
  std::string hist;
  const char* types[] = {"text", "image", "text", "image", "text"};
  for (int i = 0; i < 5; ++i) {
    std::string content =
        i == 4 ? "newest <i>entry</i>\\nsecond line" : "entry " + std::to_string(i);
    hist += R"({"id":"id)" + std::to_string(i) + R"(","content":")" + content + R"(","type":")" +
            types[i] + R"(","timestamp":"2025-04-20T18:31:3)" + std::to_string(i) +
            R"(+08:00","nas_path":"/n"})" + "\n";
  }
  dir.Write("history.jsonl", hist);
  ::mkdir(dir.file("outbox").c_str(), 0700);
  dir.Write("outbox/1.json", "{}");

  auto archive = std::make_unique<webtest::FakeArchive>();
  auto* fake = archive.get();
  fake->connected = true;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char year[16], month[16], day[16];
  std::snprintf(year, sizeof year, "%04d", tm.tm_year + 1900);
  std::snprintf(month, sizeof month, "%02d", tm.tm_mon + 1);
  std::snprintf(day, sizeof day, "%02d", tm.tm_mday);
  std::string base = "/srv/a";
  std::string today = base + "/" + year + "/" + month + "/" + day;
  fake->dirs[base] = {
      {"2019", true, 4096, ""}, {year, true, 4096, ""}, {"notes.txt", false, 3, ""}};
  fake->dirs[base + "/" + year] = {{"01", true, 4096, ""}, {month, true, 4096, ""}};
  fake->dirs[base + "/" + year + "/" + month] = {{day, true, 4096, ""}, {"00", true, 4096, ""}};
  fake->dirs[today] = {{"090000_html.md", false, 120, "2025-04-20 09:00"},
                       {"183136_note.md", false, 2048, "2025-04-20 18:31"},
                       {"sub", true, 4096, "2025-04-20 18:31"},
                       {"120000_shot.png", false, 70, "2025-04-20 12:00"}};
  fake->files[today + "/183136_note.md"] =
      "---\nsync_time: 2025-04-20 18:31:36\ncontent_hash: abc\n---\n\n# Heading\n\nSome **bold** "
      "text, "
      "[a link](https://example.com/a?b=1&c=2) and [no link](javascript:alert(1)).\n\n- one\n- "
      "two\n";
  fake->files[today + "/090000_html.md"] = "<img src=x onerror=alert(1)><script>alert(2)</script>";
  fake->files[today + "/120000_shot.png"] = FromHex(
      "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da636460"
      "f85f0f000287"
      "0180eb47ba920000000049454e44ae426082");

  {
    auto idx = index::Index::Open(dir.file("index.db"), {});
    ASSERT_TRUE(idx);
    std::string folder = std::string(year) + "/" + month + "/" + day;
    index::Batch b;
    b.Put.push_back(index::FromArchived(folder + "/183136_note.md", "2025-04-20 18:31:36", false,
                                        "# Heading\n\nSome **bold** text about 快速的狐狸."));
    b.Put.push_back(index::FromArchived("2019/01/02/080000_old.md", "2019-01-02 08:00:00", false,
                                        "an old <b>note</b> on 狐狸 tracks"));
    b.Put.push_back(
        index::FromArchived(folder + "/120000_shot.png", "2025-04-20 12:00:00", true, ""));
    ASSERT_TRUE((*idx)->Apply(b));
    ASSERT_TRUE((*idx)->PutRecognized(folder + "/120000_shot.png", "shot-hash",
                                      "Quarterly invoice overdue\nPay now"));
  }

  // The strictest console: every request of the page needs the token, which
  // the page gets as a cookie from the start line's address.
  config::Config cfg;
  cfg.SSH.BasePath = base;
  cfg.Web.RequireToken = true;
  Server server(cfg, "127.0.0.1:0", config::StateDir::At(dir.path()), std::move(archive));
  // Forgetting as far as this console's files go: the history entries of
  // an id, the index row of a path; one item cannot be forgotten.
  std::mutex mu;
  std::vector<std::string> forgotten;
  server.SetForget([&](const std::string& named) -> base::Result<std::string> {
    {
      std::lock_guard lock(mu);
      forgotten.push_back(named);
    }
    if (named == "id2") return base::Fail("✗ /srv/a/n not removed: permission denied");
    if (named.starts_with("./")) {
      auto idx = index::Index::Open(dir.file("index.db"), {});
      if (!idx) return base::Fail(idx.error());
      index::Batch b;
      b.Remove.push_back(named.substr(2));
      if (auto st = (*idx)->Apply(b); !st) return base::Fail(st.error());
      return "✓ removed " + named;
    }
    auto gone = history::RemoveEntries(dir.file("history.jsonl"),
                                       [&](const history::Entry& e) { return e.ID == named; });
    if (!gone) return base::Fail(gone.error());
    return "✓ removed 1 history entry";
  });
  ASSERT_TRUE(server.Listen());
  const std::string token(base::TrimSpace(dir.Read("web_token")));
  base::Status served;
  std::thread serving([&] { served = server.Serve(); });

  std::string shots = darv::testing::BuildDir() + "/tests/web";
  auto r = darv::testing::Run({"node", driver + "/page_test.mjs", std::to_string(server.port()),
                               dir.file("darv.log"), shots, token},
                              120s);
  std::printf("%s%s", r.out.c_str(), r.err.c_str());
  std::printf("screenshots: %s/web_*.png\n", shots.c_str());
  EXPECT_EQ(r.status, 0);
  // What the page forgot: one history entry (asked twice, declined once),
  // one that could not be, one search hit; gone from the history and the
  // index.
  {
    std::lock_guard lock(mu);
    const std::string folder = std::string(year) + "/" + month + "/" + day;
    EXPECT_EQ(forgotten,
              (std::vector<std::string>{"id3", "id2", "./" + folder + "/183136_note.md"}));
  }
  const std::string left = dir.Read("history.jsonl");
  EXPECT_EQ(left.find(R"("id":"id3")"), std::string::npos);
  EXPECT_NE(left.find(R"("id":"id2")"), std::string::npos);
  {
    auto idx = index::Index::Open(dir.file("index.db"), {.ReadOnly = true});
    ASSERT_TRUE(idx);
    index::Query q;
    q.Terms = index::ParseQuery("狐狸");
    auto hits = (*idx)->Search(q);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->Items.size(), 1u);
    EXPECT_EQ(hits->Items[0].Path, "2019/01/02/080000_old.md");
  }
  // The thumbnail was made once and kept, a few KB at most.
  auto thumbs = darv::testing::ReadTree(dir.file("thumbs"));
  ASSERT_EQ(thumbs.size(), 1u);
  EXPECT_TRUE(thumbs.begin()->first.ends_with(".jpg")) << thumbs.begin()->first;
  EXPECT_LT(thumbs.begin()->second.size(), 8000u);

  server.Shutdown();
  serving.join();
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace darv::web
