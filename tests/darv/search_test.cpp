// Searching the archive as a user would: the real darv binary with a
// temporary HOME, a private sshd as the archive host (its files written
// here directly, as other machines and the user would), and a private Xvfb
// for restoring to the clipboard.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/time.h"
#include "darv/daemon_internal.h"
#include "index/index.h"
#include "ssh/internal.h"
#include "support/process.h"
#include "support/screenshot.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace darv {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = sshd_.home() + "/archive";
    fs::create_directories(archive_);
    Config(archive_);
  }

  void Config(const std::string& base) {
    home_.Write(".darv/config.json",
                fmt::format(R"({{"ssh": {{"host": "127.0.0.1", "port": "{}", "user": "{}",
                                  "key_path": "{}", "base_path": "{}"}}}})",
                            sshd_.port(), sshd_.user(), sshd_.key_path(), base));
  }

  testing::RunResult Darv(std::vector<std::string> args) {
    args.insert(args.begin(), testing::DarvBinary());
    return testing::Run(args, seconds(60), {{"HOME", home_.path()}, {"DISPLAY", xvfb_.display()}});
  }

  // A file on the host, written directly.
  void Put(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(archive_ + "/" + rel).parent_path());
    std::ofstream(archive_ + "/" + rel, std::ios::binary) << data;
  }
  // A text as darv archives it, captured at the given UTC wall clock.
  std::string PutText(const std::string& day, const std::string& hms, const std::string& name,
                      const std::string& text) {
    auto t = base::ParseRFC3339(day + "T" + hms.substr(0, 2) + ":" + hms.substr(2, 2) + ":" +
                                hms.substr(4, 2) + "Z");
    std::string rel = day.substr(0, 4) + "/" + day.substr(5, 2) + "/" + day.substr(8, 2) + "/" +
                      hms + "_" + name + ".md";
    Put(rel, ssh::formatContent(text, *t, base::Md5Hex(text)));
    return rel;
  }

  // The paths of search's output lines.
  static std::vector<std::string> Paths(const std::string& out) {
    std::vector<std::string> paths;
    for (size_t at = 0; at < out.size();) {
      size_t nl = out.find('\n', at);
      std::string line = out.substr(at, nl - at);
      at = nl == std::string::npos ? out.size() : nl + 1;
      size_t a = line.find("  "), b = line.find("  ", a + 2);
      if (a != std::string::npos && b != std::string::npos)
        paths.push_back(line.substr(a + 2, b - a - 2));
    }
    return paths;
  }

  testing::TempDir home_;
  testing::Sshd sshd_;
  testing::Xvfb xvfb_;
  std::string archive_;
};

// The daemon's index hook keeps the index, and SQLite with it, loaded while
// files keep coming, and lets go of both once they stop. What closes it is a
// task of the run's group, which ends with the hook.
TEST(IndexHookTest, StaysOpenWhileFilesComeAndLetsGoAfter) {
  testing::TempDir dir;
  const std::string path = dir.file("index.db");
  auto sqlite_loaded = [] {
    return testing::ReadFileOrEmpty("/proc/self/maps").find("libsqlite3") != std::string::npos;
  };
  base::TaskGroup tasks;
  {
    app::IndexHook hook(path, "/archive", tasks, std::chrono::milliseconds(300));
    auto add = [&](const std::string& rel, const std::string& text) {
      index::Batch b;
      b.Put.push_back(index::FromArchived(rel, "2024-05-01 13:45:01", false, text));
      hook.Add(b);
    };
    EXPECT_TRUE(tasks.WaitFor(milliseconds(0))) << "nothing runs before the first use";
    add("2024/05/01/a.md", "alpha zebrafish");
    EXPECT_TRUE(sqlite_loaded());
    EXPECT_FALSE(tasks.WaitFor(milliseconds(0))) << "the closer is the group's";
    add("2024/05/01/b.md", "beta zebrafish");
    EXPECT_TRUE(testing::WaitFor([&] { return !sqlite_loaded(); }, seconds(10)));
    add("2024/05/01/c.md", "gamma zebrafish");
    EXPECT_TRUE(sqlite_loaded());
  }
  EXPECT_TRUE(tasks.WaitFor(seconds(5))) << "the closer ends with the hook";
  EXPECT_FALSE(sqlite_loaded());

  auto idx = index::Index::Open(path, {.ReadOnly = true});
  ASSERT_TRUE(idx) << idx.error().message();
  index::Query q;
  q.Terms = index::ParseQuery("zebrafish");
  auto hits = (*idx)->Search(q);
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_EQ(hits->Items.size(), 3u);
}

// "search" followed by n words.
std::vector<std::string> ManyWords(int n) {
  std::vector<std::string> args = {"search"};
  for (int i = 0; i < n; ++i) args.push_back("w" + std::to_string(i));
  return args;
}

TEST_F(SearchTest, ReindexSearchAndKeepUp) {
  const std::string fox = PutText("2024-03-01", "090000", "fox", "The quick brown fox\njumps.");
  const std::string cat = PutText("2024-06-01", "101500", "cat", "A lazy dog and a quick cat");
  const std::string cn = PutText("2025-01-01", "080000", "cn", "会议记录：明天上午十点开会");
  Put("notes/from laptop.md", "A note written elsewhere, about a quick fox too");
  Put("2025/01/02/120000_cafebabe_image.png", "\x89PNG not really");
  Put("2025/01/02/.hidden.md", "quick but hidden");
  Put("@eaDir/x.md", "quick thumbnail junk");

  auto r = Darv({"reindex"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(
      r.out.starts_with("✓ Index up to date: 5 files in the archive, 5 added, 0 changed, "
                        "0 removed ("))
      << r.out;
  struct stat st {};
  ASSERT_EQ(::stat(home_.file(".darv/index.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // One line per hit, newest first, plain when piped; status like grep.
  r = Darv({"search", "QUICK"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Paths(r.out), (std::vector<std::string>{"notes/from laptop.md", cat, fox})) << r.out;
  EXPECT_NE(r.out.find("2024-03-01 09:00:00  " + fox + "  The quick brown fox jumps.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\033'), std::string::npos);
  r = Darv({"search", "--color", "always", "fox"});
  EXPECT_NE(r.out.find("\033[01;31mfox\033[0m"), std::string::npos) << r.out;

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{"quick", "-fox"}, {cat}},
      {{"quick fox"}, {"notes/from laptop.md"}},  // an argument with a space is a phrase
      {{"\"brown fox\""}, {fox}},
      {{"明天"}, {cn}},  // two characters
      {{"上午十点"}, {cn}},
      {{"--type", "image", "cafebabe"}, {"2025/01/02/120000_cafebabe_image.png"}},
      {{"--type=image"}, {"2025/01/02/120000_cafebabe_image.png"}},
      {{"--since", "2024-06-01", "--until", "2024-12", "a"}, {cat}},
      {{"--limit", "1", "quick"}, {"notes/from laptop.md"}},
      {{"--sort", "rank", "brown"}, {fox}},
      {{"--", "\"--since\""}, {}},  // after "--", words only
      {{"NEAR(quick"}, {}},
      {{"thumbnail"}, {}},
      {{"hidden"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"search"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = Darv(args);
    EXPECT_EQ(Paths(r.out), c.want) << c.args.back() << ": " << r.out << r.err;
    EXPECT_EQ(r.status, c.want.empty() ? 1 : 0) << c.args.back();
  }
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"search"},
                                              {"search", "--since", "yesterday", "x"},
                                              {"search", "--limit", "-1", "x"},
                                              {"search", "--type", "pdf", "x"},
                                              {"search", "--frobnicate"},
                                              {"search", "--sort"},
                                              // A word too long, and too many words.
                                              {"search", std::string(600, 'q')},
                                              ManyWords(40)}) {
    r = Darv(bad);
    EXPECT_EQ(r.status, 2) << bad.back();
    EXPECT_TRUE(r.err.starts_with("darv search: ")) << r.err;
    EXPECT_TRUE(r.out.empty());
  }

  // Nothing changed: nothing read. Then one file changes, one goes, one comes.
  r = Darv({"reindex"});
  EXPECT_TRUE(
      r.out.starts_with("✓ Index up to date: 5 files in the archive, 0 added, 0 changed, "
                        "0 removed"))
      << r.out;
  Put(cat, "---\nsync_time: 2024-06-01 10:15:00\n---\n\nA lazy dog and a slow turtle");
  fs::remove(archive_ + "/" + fox);
  const std::string late = PutText("2025-05-05", "050505", "late", "a quick late arrival");
  r = Darv({"reindex"});
  EXPECT_TRUE(
      r.out.starts_with("✓ Index up to date: 5 files in the archive, 1 added, 1 changed, "
                        "1 removed"))
      << r.out;
  EXPECT_EQ(Paths(Darv({"search", "quick"}).out),
            (std::vector<std::string>{"notes/from laptop.md", late}));  // its time: now
  EXPECT_EQ(Paths(Darv({"search", "turtle"}).out), std::vector<std::string>{cat});

  // A row that the daemon added as it wrote its file is trusted: the
  // listing is noted, the file not read (its host copy says otherwise here).
  const std::string own = PutText("2025-06-01", "000000", "own", "what the host holds");
  {
    auto idx = index::Index::Open(home_.file(".darv/index.db"), {});
    ASSERT_TRUE(idx);
    ASSERT_TRUE(
        (*idx)->Put(index::FromArchived(own, "2025-06-01 00:00:00", false, "daemon words")));
  }
  r = Darv({"reindex"});
  EXPECT_TRUE(r.out.starts_with("✓ Index up to date: 6 files in the archive, 0 added, 0 changed"))
      << r.out;
  EXPECT_EQ(Paths(Darv({"search", "daemon words"}).out), std::vector<std::string>{own});
  EXPECT_EQ(Darv({"search", "host holds"}).status, 1);

  // Another archive: the index starts over.
  fs::create_directories(sshd_.home() + "/other/2020/01/01");
  std::ofstream(sshd_.home() + "/other/2020/01/01/000000_x.md") << "other archive's quick text";
  Config(sshd_.home() + "/other");
  r = Darv({"reindex"});
  EXPECT_TRUE(r.out.starts_with("✓ Index up to date: 1 files in the archive, 1 added")) << r.out;
  EXPECT_EQ(Paths(Darv({"search", "quick"}).out),
            std::vector<std::string>{"2020/01/01/000000_x.md"});

  // Names and texts with control characters reach the terminal escaped: a
  // file name cannot retitle it, a C1 control in a text cannot act.
  {
    auto idx = index::Index::Open(home_.file(".darv/index.db"), {});
    ASSERT_TRUE(idx);
    ASSERT_TRUE((*idx)->Put(index::FromArchived("2025/07/01/\x1b]0;owned\x07.md",
                                                "2025-07-01 00:00:00", false,
                                                "beware \xc2\x9b"
                                                "2J of the \x1b[31mred")));
  }
  r = Darv({"search", "beware"});
  EXPECT_EQ(r.out,
            "2025-07-01 00:00:00  2025/07/01/\\x1b]0;owned\\x07.md  beware \\u009b2J of the "
            "[31mred\n");

  // Without an index there is nothing to search: an error, not "no hits".
  fs::remove(home_.file(".darv/index.db"));
  r = Darv({"search", "quick"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("run darv reindex first"), std::string::npos) << r.err;
}

// Images on the host, from this desktop or another: reindex reads the
// text in them unless told not to, and never reads one content twice.
TEST_F(SearchTest, ReindexRecognisesImagesOnce) {
  const std::string invoice =
      testing::RenderScreenshot({.lines = {"Invoice total due Friday"}, .size_px = 15});
  const std::string chinese = testing::RenderScreenshot(
      {.lines = {"会议记录已经保存"}, .font = testing::kChineseFont, .size_px = 16});
  const std::string a = "2025/03/04/101010_aaaaaaaa_image.png";
  const std::string b = "2025/03/05/111111_bbbbbbbb_image.png";
  Put(a, invoice);
  Put(b, chinese);

  auto r = Darv({"reindex", "--no-ocr"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Text in images"), std::string::npos) << r.out;
  EXPECT_EQ(Darv({"search", "invoice"}).status, 1);
  EXPECT_EQ(Paths(Darv({"search", "aaaaaaaa"}).out), std::vector<std::string>{a});

  r = Darv({"reindex"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\n✓ Text in images: 2 recognised, 0 known before\n"), std::string::npos)
      << r.out;
  r = Darv({"search", "--type", "image", "invoice"});
  EXPECT_EQ(Paths(r.out), std::vector<std::string>{a}) << r.out << r.err;
  EXPECT_NE(r.out.find("  " + a + "  Invoice total due Friday\n"), std::string::npos) << r.out;
  EXPECT_EQ(Paths(Darv({"search", "会议记录"}).out), std::vector<std::string>{b});

  // Known content under another name: taken from what was recognised.
  const std::string copy = "2025/03/06/121212_aaaaaaaa_image.png";
  Put(copy, invoice);
  r = Darv({"reindex"});
  EXPECT_NE(r.out.find("\n✓ Text in images: 0 recognised, 1 known before\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(Paths(Darv({"search", "invoice"}).out), (std::vector<std::string>{copy, a}));
  r = Darv({"reindex"});
  EXPECT_NE(r.out.find("\n✓ Text in images: 0 recognised, 0 known before\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(Darv({"reindex", "--frobnicate"}).status, 2);
}

TEST_F(SearchTest, InterruptedReindexGoesOnWhereItStopped) {
  constexpr int kFiles = 20000;
  for (int i = 0; i < kFiles; ++i) {
    Put(fmt::format("2024/01/{:02}/{:06}_n.md", 1 + i % 28, i), "note number " + std::to_string(i));
  }
  testing::Process reindex({.argv = {testing::DarvBinary(), "reindex"},
                            .env = {{"HOME", home_.path()}},
                            .stdout_path = home_.file("out.txt"),
                            .stderr_path = home_.file("err.txt")});
  // Once the first batches are in, Ctrl-C.
  auto indexed = [&] {
    auto idx = index::Index::Open(home_.file(".darv/index.db"), {.ReadOnly = true});
    return idx && (*idx)->Count().value_or(0) >= 1000;
  };
  ASSERT_TRUE(testing::WaitFor(indexed, seconds(60)))
      << testing::ReadFileOrEmpty(home_.file("err.txt"));
  reindex.Signal(SIGINT);
  auto st = reindex.Wait(seconds(60));
  ASSERT_TRUE(st);
  std::string out = testing::ReadFileOrEmpty(home_.file("out.txt")) +
                    testing::ReadFileOrEmpty(home_.file("err.txt"));
  if (*st == 0) GTEST_SKIP() << "the run ended before the interrupt came: " << out;
  EXPECT_EQ(*st, 130) << out;
  EXPECT_NE(out.find("✗ Interrupted\n"), std::string::npos) << out;
  auto idx = index::Index::Open(home_.file(".darv/index.db"), {.ReadOnly = true});
  ASSERT_TRUE(idx);
  int64_t kept = (*idx)->Count().value_or(0);
  EXPECT_GE(kept, 1000);
  EXPECT_LT(kept, kFiles);

  auto r = Darv({"reindex"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with(
      fmt::format("✓ Index up to date: {} files in the archive, {} added", kFiles, kFiles - kept)))
      << r.out;
  r = Darv({"search", "--limit", "0", "note number 1999"});
  EXPECT_EQ(Paths(r.out).size(), 11u);  // 1999 and 19990 to 19999
}

TEST_F(SearchTest, RestoreByArchivePath) {
  const std::string text = "---\nnot front matter: this is the text itself\n---\n";
  const std::string rel = PutText("2025-04-20", "183136", "note", text);
  const std::string png("\x89PNG\r\n\x1a\nrest of an image", 24);
  Put("2025/04/20/183137_0123abcd_image.png", png);
  Put("2025/04/20/scan.jpg", "jpeg");
  Put("2025/04/20/plain.txt", "a text without front matter");

  auto clipboard = [&](const std::string& target) {
    return testing::Run({"xclip", "-selection", "clipboard", "-t", target, "-o"}, seconds(10),
                        {{"DISPLAY", xvfb_.display()}})
        .out;
  };
  auto r = Darv({"restore", rel});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ 已将 " + rel + " 恢复到剪贴板\n");
  EXPECT_EQ(clipboard("UTF8_STRING"), text);  // exactly the text captured

  r = Darv({"restore", "2025/04/20/183137_0123abcd_image.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(clipboard("image/png"), png);

  // The path as the history records it, base in front.
  r = Darv({"restore", archive_ + "/2025/04/20/plain.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(clipboard("UTF8_STRING"), "a text without front matter");

  const std::pair<std::string, std::string> refused[] = {
      {"../secret/x.md", "路径超出归档目录"},
      {"2025/../../x.md", "路径超出归档目录"},
      {"2025/04/20/scan.jpg", "不支持的类型: image"},
      {"2025/04/20/gone.md", "读取远程文件失败: failed to read file: "},
  };
  for (const auto& [arg, message] : refused) {
    r = Darv({"restore", arg});
    EXPECT_EQ(r.status, 1) << arg;
    EXPECT_NE(r.err.find(message), std::string::npos) << arg << ": " << r.err;
  }
  // An id (no "/") still names a history entry.
  r = Darv({"restore", "20250420"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Entry not found"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace darv
