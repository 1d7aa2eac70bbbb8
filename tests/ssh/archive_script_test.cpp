// The archive scripts as the host runs them, under each POSIX shell at
// hand: dash and bash with the GNU tools, and BusyBox's sh with its own
// tools alone (as on many NAS). The same items archived one command each
// and as one batch must leave the same files and the same reports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/time.h"
#include "ssh/internal.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace darv::ssh {
namespace {

namespace fs = std::filesystem;
using darv::testing::ReadFileOrEmpty;
using darv::testing::ReadTree;
using darv::testing::TempDir;

constexpr int64_t kSecond = 1000000000LL;
const base::Time kMay1{1714571101LL * kSecond, 0};  // 2024-05-01 13:45:01 UTC
constexpr std::string_view kMarker = "darv-0123456789abcdef";

struct Shell {
  std::string name;
  std::vector<std::string> argv;  // the script follows
  std::map<std::string, std::optional<std::string>> env;
};

// The shells of this machine, and BusyBox with a PATH of nothing but its
// applets.
std::vector<Shell> Shells(const TempDir& tools) {
  std::vector<Shell> out;
  if (fs::exists("/bin/dash")) out.push_back({"dash", {"/bin/dash", "-c"}, {}});
  out.push_back({"bash --posix", {"/bin/bash", "--posix", "-c"}, {}});
  // BusyBox is installed with the test dependencies (busybox-static).
  for (const char* applet :
       {"sh", "grep", "awk", "mkdir", "cat", "wc", "ln", "rm", "dd", "readlink"}) {
    fs::create_symlink("/bin/busybox", tools.file(applet));
  }
  out.push_back({"busybox", {tools.file("sh"), "-c"}, {{"PATH", tools.path()}}});
  return out;
}

struct Item {
  bool image;
  std::string day;  // below the root
  std::string stem;
  std::string raw;  // the text or the image bytes
  // The expected report: "dup FILE", "ok NAME", or "fail STEP STATUS".
  std::string want;

  std::string content() const { return image ? raw : formatContent(raw, kMay1, base::Md5Hex(raw)); }
  std::string hash() const { return image ? base::Md5Hex(raw).substr(0, 8) : base::Md5Hex(raw); }
};

std::string Text(const std::string& text) { return formatContent(text, kMay1, base::Md5Hex(text)); }

std::string Binary(size_t n) {
  std::string s = "\x89PNG\r\n\x1a\n";
  for (size_t i = 0; s.size() < n; ++i) s += static_cast<char>(i * 31 + 7);
  return s;
}

std::string Report(const ArchiveReport& r) {
  switch (r.state) {
    case ArchiveReport::State::kDuplicate:
      return r.name.empty() ? "dup" : "dup " + r.name;
    case ArchiveReport::State::kWritten:
      return "ok " + r.name;
    case ArchiveReport::State::kFailed:
      return "fail " + r.step + " " + std::to_string(r.status);
    case ArchiveReport::State::kNone:
      break;
  }
  return "none";
}

// A day folder holding the cases of the front-matter search, a name that is
// taken and an image, and a month that is a file.
void Populate(const TempDir& root) {
  const std::string day = "2024/05/01/";
  root.Write(day + "a.md", Text("A"));
  root.Write(day + "sub/deeper/c.md", Text("C"));  // any depth counts
  // The hash line in a body, as a first line without the opening "---",
  // with a trailing blank: none of them is a front matter's.
  root.Write(day + "b.md", Text("quoting\ncontent_hash: " + base::Md5Hex("B") + "\n"));
  root.Write(day + "d.md", "content_hash: " + base::Md5Hex("D") + "\n---\n");
  root.Write(day + "e.md", "---\ncontent_hash: " + base::Md5Hex("E") + " \n---\n\nE");
  root.Write(day + "134501_Same.md", "foreign");
  root.Write(day + "120000_" + base::Md5Hex(Binary(100)).substr(0, 8) + "_image.png", "old");
  root.Write("2024/06", "a file where a month folder would go");
}

std::vector<Item> Items() {
  const std::string png = Binary(1300);  // more than a spool block, with NULs
  const std::string h8 = base::Md5Hex(png).substr(0, 8);
  const std::string old_h8 = base::Md5Hex(Binary(100)).substr(0, 8);
  // A file of exactly two spool blocks.
  const std::string blocks(2 * kSpoolBlock - Text("").size(), 'x');
  return {
      {false, "2024/05/01", "134501_A", "A", "dup a.md"},
      {false, "2024/05/01", "134501_B", "B", "ok 134501_B.md"},
      {false, "2024/05/01", "134501_C", "C", "dup sub/deeper/c.md"},
      {false, "2024/05/01", "134501_D", "D", "ok 134501_D.md"},
      {false, "2024/05/01", "134501_E", "E", "ok 134501_E.md"},
      {false, "2024/05/01", "134501_Same", "Same X", "ok 134501_Same_2.md"},
      {false, "2024/05/01", "134501_Same", "Same Y", "ok 134501_Same_3.md"},
      {true, "2024/05/01", "134501_" + old_h8 + "_image", Binary(100),
       "dup 120000_" + old_h8 + "_image.png"},
      {true, "2024/05/01", "134501_" + h8 + "_image", png, "ok 134501_" + h8 + "_image.png"},
      {false, "2024/05/01", "134502_B", "B", "dup 134501_B.md"},  // the one written above
      {false, "2024/06/01", "134501_blocked", "blocked", "fail mkdir 1"},
      {false, "2024/05/02", "134501_x", blocks, "ok 134501_x.md"},
      {true, "2024/05/01", "134503_" + h8 + "_image", png, "dup 134501_" + h8 + "_image.png"},
  };
}

std::vector<ArchiveJob> Jobs(const TempDir& root, const std::vector<Item>& items) {
  std::vector<ArchiveJob> jobs;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    const std::string dir = root.file(it.day);
    jobs.push_back({it.image, dir, it.hash(),
                    fs::path(dir).parent_path().string() + "/.tmp" + std::to_string(i) + ".part",
                    it.stem, it.image ? ".png" : ".md", it.content().size()});
  }
  return jobs;
}

// The reports of consecutive items from one kept shell's output, each cut
// at its outcome.
std::vector<ArchiveReport> KeptShellReports(std::string_view out) {
  std::vector<ArchiveReport> reports;
  const std::string tag = "\n" + std::string(kMarker) + " 0 ";
  size_t from = 0;
  for (size_t at = out.find(tag); at != std::string_view::npos; at = out.find(tag, at + 1)) {
    const size_t end = out.find('\n', at + tag.size());
    if (end == std::string_view::npos) break;
    const std::string_view word = out.substr(at + tag.size(), end - at - tag.size());
    if (word == "mkdir" || word == "write") continue;
    reports.push_back(parseArchiveOutput(out.substr(from, end + 1 - from), kMarker, 1)[0]);
    from = end + 1;
  }
  return reports;
}

// The input of a kept shell for `jobs` from `first` on.
std::string KeptShellInput(const std::vector<ArchiveJob>& jobs, const std::vector<Item>& items,
                           size_t first) {
  std::string in;
  for (size_t i = first; i < jobs.size(); ++i) {
    in += *archiveShellRequest(jobs[i], kMarker) + items[i].content() + "\n";
  }
  return in;
}

TEST(ArchiveScriptTest, SameFilesAndReportsOneByOneAndBatchedUnderEveryShell) {
  const std::vector<Item> items = Items();
  TempDir tools;
  for (const Shell& sh : Shells(tools)) {
    SCOPED_TRACE(sh.name);
    auto run = [&](const std::string& script, const std::string& input) {
      auto argv = sh.argv;
      argv.push_back(script);
      auto r = darv::testing::Run(argv, std::chrono::seconds(60), sh.env, input);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      return r.out;
    };

    TempDir single, batched, kept;
    for (const TempDir* root : {&single, &batched, &kept}) Populate(*root);
    std::vector<ArchiveReport> one_by_one;
    const auto single_jobs = Jobs(single, items);
    for (size_t i = 0; i < items.size(); ++i) {
      const std::string out =
          run(archiveScript({single_jobs[i]}, kMarker, "", ""), items[i].content());
      one_by_one.push_back(parseArchiveOutput(out, kMarker, 1)[0]);
    }
    std::string spool;
    for (const Item& it : items) {
      spool.resize(spoolOffset(spool.size()), '\0');
      spool += it.content();
    }
    const auto in_batch =
        parseArchiveOutput(run(archiveScript(Jobs(batched, items), kMarker,
                                             batched.file(".batch.part"), batched.path()),
                               spool),
                           kMarker, items.size());

    // A kept shell, and after it ends on a failed item a new one for the
    // rest, as the client goes on; BusyBox's head may read ahead, and its
    // shell declines at once.
    std::vector<ArchiveReport> by_shell;
    const auto kept_jobs = Jobs(kept, items);
    while (by_shell.size() < items.size()) {
      auto argv = sh.argv;
      argv.push_back(archiveShellScript(kMarker));
      auto r = darv::testing::Run(argv, std::chrono::seconds(60), sh.env,
                                  KeptShellInput(kept_jobs, items, by_shell.size()));
      if (sh.name == "busybox") {
        EXPECT_EQ(r.out, "\n" + std::string(kMarker) + " unsupported\n");
        break;
      }
      const auto got = KeptShellReports(r.out);
      ASSERT_FALSE(got.empty()) << r.out;
      by_shell.insert(by_shell.end(), got.begin(), got.end());
      EXPECT_EQ(r.status, by_shell.size() < items.size() ? 1 : 0) << r.out;
    }

    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(Report(one_by_one[i]), items[i].want) << "item " << i;
      EXPECT_EQ(Report(in_batch[i]), items[i].want) << "item " << i;
      if (i < by_shell.size()) {
        EXPECT_EQ(Report(by_shell[i]), items[i].want) << "item " << i;
      }
      if (items[i].want.starts_with("fail")) {
        EXPECT_EQ(one_by_one[i].output.rfind("mkdir: ", 0), 0u) << one_by_one[i].output;
        EXPECT_NE(one_by_one[i].output.find(single.file("2024/06")), std::string::npos);
        EXPECT_NE(in_batch[i].output.find(batched.file("2024/06")), std::string::npos);
      }
    }
    // No temporary file or spool left, and every written file whole.
    const auto tree = ReadTree(single.path());
    EXPECT_EQ(tree, ReadTree(batched.path()));
    if (!by_shell.empty()) {
      EXPECT_EQ(tree, ReadTree(kept.path()));
    }
    for (size_t i = 0; i < items.size(); ++i) {
      if (!items[i].want.starts_with("ok ")) continue;
      auto it = tree.find(items[i].day + "/" + items[i].want.substr(3));
      ASSERT_NE(it, tree.end()) << items[i].want;
      EXPECT_TRUE(it->second == items[i].content()) << items[i].want;
    }
    for (const auto& [name, body] : tree) {
      EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    }
  }
}

// A batch whose input arrives short (a connection cut while sending) writes
// none of its items: each fails its write, and no file is left half made.
TEST(ArchiveScriptTest, BatchWithShortInputWritesNothing) {
  const std::vector<Item> items = {{false, "2024/05/01", "134501_P", "P", ""},
                                   {false, "2024/05/01", "134501_Q", "Q", ""}};
  TempDir root;
  std::string spool = items[0].content();
  spool.resize(spoolOffset(spool.size()), '\0');
  spool += items[1].content();
  spool.resize(spool.size() - 3);
  auto r = darv::testing::Run(
      {"/bin/sh", "-c",
       archiveScript(Jobs(root, items), kMarker, root.file(".batch.part"), root.path())},
      std::chrono::seconds(30), {}, spool);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto reports = parseArchiveOutput(r.out, kMarker, items.size());
  for (const auto& report : reports) {
    EXPECT_EQ(Report(report), "fail write 1");
    EXPECT_NE(report.output.find("incomplete input"), std::string::npos) << report.output;
  }
  for (const auto& [name, body] : ReadTree(root.path())) ADD_FAILURE() << "left: " << name;
}

// Whatever a kept shell is sent, only well-formed requests run: content
// that looks like a request or like commands is only ever written, and the
// shell ends rather than read on after an item that failed, a line that is
// not a request, or input that ends inside an item.
TEST(ArchiveScriptTest, KeptShellRunsNothingButRequests) {
  const std::string m(kMarker);
  TempDir root;
  Populate(root);
  const std::string pwned = root.file("pwned");
  const std::string attack = "touch " + pwned;
  const std::vector<Item> items = {
      {false, "2024/05/03", "134501_looks",
       "x\n" + m + " item 0 text; " + attack + "\n$(" + attack + ")", "ok 134501_looks.md"},
      {false, "2024/06/01", "134501_blocked", "blocked", "fail mkdir 1"},
      {false, "2024/05/03", "134501_after", "after the failure", ""},
  };
  const auto jobs = Jobs(root, items);
  const std::string script = archiveShellScript(kMarker);
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> want;  // the reports, in order
    int status;
  };
  const std::string first =
      KeptShellInput(jobs, items, 0)
          .substr(0, archiveShellRequest(jobs[0], kMarker)->size() + items[0].content().size() + 1);
  const std::string request2 = *archiveShellRequest(jobs[2], kMarker);
  const std::vector<Case> cases = {
      {"content that looks like requests, then an item that fails",
       KeptShellInput(jobs, items, 0),
       {"ok 134501_looks.md", "fail mkdir 1"},
       1},
      {"a line that is not a request", first + attack + "\n" + request2, {"ok 134501_looks.md"}, 1},
      {"a request with a different marker",
       first + "darv-ffff" + request2.substr(m.size()) + items[2].content() + "\n",
       {"ok 134501_looks.md"},
       1},
      {"input that ends inside an item",
       first + request2 + items[2].content().substr(0, 20),
       {"ok 134501_looks.md", "fail write 1"},
       1},
      {"a line feed missing after the content",
       first + request2 + items[2].content() + "x",
       {"ok 134501_looks.md", "fail write 1"},
       1},
  };
  for (const char* shell : {"/bin/dash", "/bin/bash"}) {
    if (!fs::exists(shell)) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(shell) + ": " + c.name);
      fs::remove_all(root.file("2024/05/03"));
      auto r = darv::testing::Run({shell, "-c", script}, std::chrono::seconds(30), {}, c.input);
      EXPECT_EQ(r.status, c.status) << r.out;
      std::vector<std::string> got;
      for (const auto& report : KeptShellReports(r.out)) got.push_back(Report(report));
      EXPECT_EQ(got, c.want) << r.out;
      EXPECT_FALSE(fs::exists(pwned));
      EXPECT_EQ(ReadFileOrEmpty(root.file("2024/05/03/134501_looks.md")), items[0].content());
      EXPECT_FALSE(fs::exists(root.file("2024/05/03/134501_after.md")));
      for (const auto& [name, body] : ReadTree(root.path())) {
        EXPECT_EQ(name.find(".part"), std::string::npos) << name;
      }
    }
  }
}

// Two hosts' daemons archive the same content into one day folder at the
// same moment: both pass the search, but the content's claim, made
// atomically after the file is linked, lets one of them keep its file. The
// other finds the claim, takes its own file away and names the winner's. A
// claim whose file is gone no longer counts.
TEST(ArchiveScriptTest, ClaimDecidesBetweenTwoWriters) {
  const Item text{false, "2024/05/01", "134502_Twice", "Twice", ""};
  const Item image{true, "2024/05/01",
                   "134502_" + base::Md5Hex(Binary(700)).substr(0, 8) + "_image", Binary(700), ""};
  struct Case {
    std::string name;
    const Item* item;
    std::string winner;  // the file the other writer linked ("": none)
    bool winner_there;   // whether that file is still there
    std::string want;
    std::vector<std::string> files;  // the day folder's visible files after
  };
  const std::string img = image.stem + ".png";
  const std::vector<Case> cases = {
      {"text, the other writer was first",
       &text,
       "134501_Twice.md",
       true,
       "dup 134501_Twice.md",
       {"134501_Twice.md"}},
      {"image, the other writer was first",
       &image,
       "134500_x_image.png",
       true,
       "dup 134500_x_image.png",
       {"134500_x_image.png"}},
      {"text, a claim whose file is gone",
       &text,
       "134501_Twice.md",
       false,
       "ok 134502_Twice.md",
       {"134502_Twice.md"}},
      {"text, no claim", &text, "", false, "ok 134502_Twice.md", {"134502_Twice.md"}},
  };
  for (const char* shell : {"/bin/dash", "/bin/bash"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(shell) + ": " + c.name);
      TempDir root;
      const std::string day = root.file(c.item->day);
      fs::create_directories(day);
      if (!c.winner.empty()) {
        // The winner's file, not yet found by a search (its body is still
        // on its way), and its claim.
        if (c.winner_there) root.Write(c.item->day + "/" + c.winner, "");
        root.Write(c.item->day + "/.darv-" + c.item->hash(), c.winner + "\n");
      }
      auto r =
          darv::testing::Run({shell, "-c", archiveScript(Jobs(root, {*c.item}), kMarker, "", "")},
                             std::chrono::seconds(30), {}, c.item->content());
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(Report(parseArchiveOutput(r.out, kMarker, 1)[0]), c.want) << r.out;
      std::vector<std::string> files;
      for (const auto& e : fs::directory_iterator(day)) {
        const std::string n = e.path().filename().string();
        if (!n.starts_with(".")) files.push_back(n);
      }
      std::sort(files.begin(), files.end());
      EXPECT_EQ(files, c.files);
      EXPECT_EQ(ReadFileOrEmpty(day + "/.darv-" + c.item->hash()),
                (c.want.starts_with("ok ") ? c.want.substr(3) : c.winner) + "\n");
    }
  }
}

TEST(ArchiveScriptTest, ReportsAreReadPastNoiseAndMessagesWithoutLineEnd) {
  const std::string m(kMarker);
  const std::string out = "Welcome to the NAS\n\n" + m + " 0 dup\n" + "\n" + m + " 1 mkdir\n" +
                          "\n" + m + " 1 write\n" + "no newline at the end" + "\n" + m +
                          " 1 fail write 1\n" + "\n" + m + " 2 mkdir\n" + "mkdir: denied\n\n" + m +
                          " 2 fail mkdir 1\n" + "\n" + m + " 3 mkdir\n" + "\n" + m + " 3 write\n" +
                          "\n" + m + " 3 ok 134501_x_2.md\n" + "\n" + m + " 9 ok beyond.md\n" +
                          "\n" + m + " 4 mkdir\n" + "\n" + m + " 4 wri";
  const auto r = parseArchiveOutput(out, kMarker, 5);
  EXPECT_EQ(Report(r[0]), "dup");
  EXPECT_EQ(Report(r[1]), "fail write 1");
  EXPECT_EQ(r[1].output, "no newline at the end");
  EXPECT_EQ(Report(r[2]), "fail mkdir 1");
  EXPECT_EQ(r[2].output, "mkdir: denied\n");
  EXPECT_EQ(Report(r[3]), "ok 134501_x_2.md");
  EXPECT_EQ(Report(r[4]), "none");  // cut off while announcing its write
  EXPECT_EQ(r[4].reached, "mkdir");
}

}  // namespace
}  // namespace darv::ssh
