// The installed tree, laid out by `cmake --install` as a user (--prefix
// ~/.local) and a package build (--prefix /usr with DESTDIR) lay it out: the
// program, a systemd user unit that starts that very program, the bash
// completion, and the documentation with an example configuration that the
// program accepts.
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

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

  for (const char* file : {"share/doc/darv/README.md", "share/doc/darv/config.example.jsonc",
                           "share/bash-completion/completions/darv"}) {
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

}  // namespace
}  // namespace darv
