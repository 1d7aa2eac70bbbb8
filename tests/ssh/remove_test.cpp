// Removing an archived file on the host: only a regular file whose folder
// lies below the base, and a file that is gone already is no error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ssh/client.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace darv::ssh {
namespace {

namespace fs = std::filesystem;

TEST(RemoveWithinTest, OnlyRegularFilesBelowTheBase) {
  testing::Sshd s;
  testing::TempDir local;
  Client c(s.ClientConfig(local.path() + "/known_hosts"));
  ASSERT_TRUE(c.Connect());
  const std::string base = s.home() + "/archive";
  fs::create_directories(base + "/2025/04/20");
  fs::create_directories(s.home() + "/elsewhere");
  // The temporary stream closes at the end of the statement, so the file is complete when the
  // lambda returns; its folder must exist already.
  auto touch = [](const std::string& p) { std::ofstream(p) << "x"; };
  touch(base + "/2025/04/20/183136_note.md");
  touch(s.home() + "/elsewhere/secret.md");
  fs::create_symlink(s.home() + "/elsewhere", base + "/2025/04/20/out");
  fs::create_symlink(s.home() + "/elsewhere/secret.md", base + "/2025/04/20/link.md");

  auto removed = c.RemoveWithin(base, base + "/2025/04/20/183136_note.md");
  ASSERT_TRUE(removed) << removed.error().message();
  // The outer result tells whether the call worked, the inner bool whether it removed a file.
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(base + "/2025/04/20/183136_note.md"));
  auto again = c.RemoveWithin(base, base + "/2025/04/20/183136_note.md");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again);  // already gone

  // error is a part of the message, not the whole. The first two paths begin with the base as text
  // yet resolve to elsewhere, so comparing prefixes alone would accept them.
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  } refused[] = {
      {"folder outside the base", base + "/../elsewhere/secret.md", std::string(kOutsideBase)},
      {"folder through a link", base + "/2025/04/20/out/secret.md", std::string(kOutsideBase)},
      {"a symbolic link", base + "/2025/04/20/link.md", "not a regular file"},
      {"a folder", base + "/2025/04", "not a regular file"},
  };
  for (const auto& r : refused) {
    auto st = c.RemoveWithin(base, r.path);
    ASSERT_FALSE(st) << r.name;
    EXPECT_NE(st.error().message().find(r.error), std::string::npos)
        << r.name << ": " << st.error().message();
  }
  // Three of the four refused paths lead to this file, so it must outlive them.
  EXPECT_TRUE(fs::exists(s.home() + "/elsewhere/secret.md"));
  // is_symlink does not follow the link, so this sees the link itself and not its target.
  EXPECT_TRUE(fs::is_symlink(base + "/2025/04/20/link.md"));
  (void)c.Disconnect();
}

}  // namespace
}  // namespace darv::ssh
