// The installed tree, laid out by `cmake --install` as a user (--prefix
// ~/.local) and a package build (--prefix /usr with DESTDIR) lay it out: the
// program, a systemd user unit that starts that very program, the manual
// page, the bash completion, and the documentation with an example
// configuration that the program accepts. The manual page documents every
// command and every key.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "config/config.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace darv {
namespace {

using namespace std::chrono_literals;

struct Layout {
  const char* name;
  bool staged;  // DESTDIR set: the files land below it, the unit names the prefix
};

class InstallTest : public ::testing::TestWithParam<Layout> {};

TEST_P(InstallTest, UnitStartsTheInstalledProgram) {
  testing::TempDir dir;
  const std::string prefix = GetParam().staged ? "/usr" : dir.file("local");
  const std::string root = GetParam().staged ? dir.file("stage") + prefix : prefix;
  std::map<std::string, std::optional<std::string>> env = {{"DESTDIR", std::nullopt}};
  if (GetParam().staged) env["DESTDIR"] = dir.file("stage");
  auto r = testing::Run({DARV_CMAKE_COMMAND, "--install", testing::BuildDir(), "--prefix", prefix},
                        120s, env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  struct stat st {};
  ASSERT_EQ(::stat((root + "/bin/darv").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXOTH);
  auto version = testing::Run({root + "/bin/darv", "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("darv ")) << version.out;

  const std::string unit =
      testing::ReadFileOrEmpty(root + "/" DARV_SYSTEMD_USER_UNIT_DIR "/darv.service");
  EXPECT_NE(unit.find("\nExecStart=" + prefix + "/bin/darv --daemon\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find('@'), std::string::npos) << "a placeholder left in the unit:\n" << unit;

  std::vector<std::string> files = {"share/doc/darv/README.md",
                                    "share/doc/darv/config.example.jsonc",
                                    "share/bash-completion/completions/darv"};
  if (*DARV_MAN_PAGE != '\0') files.push_back("share/man/man1/darv.1");
  for (const auto& file : files) {
    EXPECT_FALSE(testing::ReadFileOrEmpty(root + "/" + file).empty()) << file;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, InstallTest,
                         ::testing::Values(Layout{"UserPrefix", false}, Layout{"Package", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The example states how to turn it into a config.json: drop its comment
// lines. What that gives must load, with the example's values.
TEST(ExampleConfigTest, WithoutCommentLinesItDecodes) {
  const std::string example = testing::SourceDir() + "/contrib/config.example.jsonc";
  auto plain = testing::Run({"grep", "-v", "^ *//", example});
  ASSERT_EQ(plain.status, 0) << plain.err;
  auto cfg = config::Decode(plain.out);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->SSH.Host, "nas.local");
  EXPECT_EQ(cfg->SSH.Port, "22");
  EXPECT_EQ(cfg->Clipboard.ExcludeWords.size(), 2u);
  EXPECT_EQ(cfg->Sync.OutboxMaxMB, 256);
  EXPECT_EQ(cfg->Relay.Interval, 60);
  EXPECT_FALSE(cfg->IMA.Enabled);
}

// The manual page as man shows it, without a warning from the formatter.
std::string RenderedManPage() {
  auto r = testing::Run({"man", "--warnings", "-l", DARV_MAN_PAGE}, 60s,
                        {{"MANWIDTH", "1000"}, {"MAN_KEEP_FORMATTING", std::nullopt}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return r.out;
}

// The headings of the page's items (the synopsis lines among them): the
// lines indented by seven spaces, split at ", ".
std::vector<std::string> ItemHeadings(const std::string& page) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = page.find("\n       ", at)) != std::string::npos; ++at) {
    if (page[at + 8] == ' ') continue;  // body text, indented further
    std::string line = page.substr(at + 8, page.find('\n', at + 1) - at - 8);
    for (size_t from = 0;;) {
      size_t comma = line.find(", ", from);
      out.push_back(line.substr(from, comma - from));
      if (comma == std::string::npos) break;
      from = comma + 2;
    }
  }
  return out;
}

bool HasHeading(const std::vector<std::string>& headings, const std::string& start) {
  return std::any_of(headings.begin(), headings.end(), [&](const std::string& h) {
    return h == start || h.starts_with(start + " ");
  });
}

TEST(ManPageTest, DocumentsEveryCommandOfTheUsage) {
  if (*DARV_MAN_PAGE == '\0') GTEST_SKIP() << "built without the manual page";
  const auto headings = ItemHeadings(RenderedManPage());
  auto usage = testing::Run({testing::DarvBinary(), "--help"});
  ASSERT_EQ(usage.status, 0);
  // "  darv web [ADDR]    serve ...": the words up to an optional argument.
  int commands = 0;
  for (size_t at = 0; (at = usage.out.find("\n  darv ", at)) != std::string::npos; ++at) {
    std::string line = usage.out.substr(at + 3, usage.out.find('\n', at + 1) - at - 3);
    std::string cmd = line.substr(0, line.find("  "));
    cmd = cmd.substr(0, cmd.find(" ["));
    if (cmd == "darv") continue;  // the daemon itself, no command word
    ++commands;
    EXPECT_TRUE(HasHeading(headings, cmd)) << cmd << " has no item in the manual page";
  }
  EXPECT_GT(commands, 0) << usage.out;
}

TEST(ManPageTest, DocumentsEveryKeyOfTheExampleConfiguration) {
  if (*DARV_MAN_PAGE == '\0') GTEST_SKIP() << "built without the manual page";
  const auto headings = ItemHeadings(RenderedManPage());
  auto plain =
      testing::Run({"grep", "-v", "^ *//", testing::SourceDir() + "/contrib/config.example.jsonc"});
  auto doc = base::ParseJson(plain.out);
  ASSERT_TRUE(doc) << doc.error().message();
  for (const auto& [section, keys] : doc->items()) {
    for (const auto& [key, value] : keys.items()) {
      const std::string name = section + "." + key;
      EXPECT_TRUE(HasHeading(headings, name)) << name << " has no item in the manual page";
    }
  }
}

}  // namespace
}  // namespace darv
