// The bash completion, run by bash itself: the file is sourced and its
// function called with the words of a command line, as bash would; the ids
// after "restore" come from the real program and a real history file.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "history/store.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace darv {
namespace {

class CompletionTest : public ::testing::Test {
 protected:
  // What the completion offers for words, the last being the one completed
  // (words[0] is the program), one candidate per element.
  std::vector<std::string> Complete(std::vector<std::string> words) {
    words.insert(words.begin(), testing::DarvBinary());
    std::vector<std::string> argv = {"bash", "--norc", "-c",
                                     R"(source "$0" || exit 9
COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
_darv 2>/dev/null
printf '%s\n' "${COMPREPLY[@]}")",
                                     testing::SourceDir() + "/contrib/bash-completion/darv"};
    argv.insert(argv.end(), words.begin(), words.end());
    auto r = testing::Run(argv, std::chrono::seconds(20), {{"HOME", home_.path()}});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    for (size_t at = 0; at < r.out.size();) {
      size_t nl = r.out.find('\n', at);
      if (nl > at) out.push_back(r.out.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  testing::TempDir home_;
};

using Words = std::vector<std::string>;

TEST_F(CompletionTest, CommandsAndOptions) {
  struct Case {
    Words words;
    Words offered;
  };
  const std::vector<Case> cases = {
      {{"re"}, {"restore", "reindex", "resume"}},
      {{"res"}, {"restore", "resume"}},
      {{"--st"}, {"--stop", "--status"}},
      {{"in"}, {"init"}},
      {{"init", "--"},
       {"--host", "--user", "--port", "--key", "--base-path", "--force", "--accept-host-key"}},
      {{"init", "--host", "nas", "--a"}, {"--accept-host-key"}},
      {{"init", "--port", ""}, {}},
      {{"check", ""}, {"--web"}},
      {{"web", ""}, {"127.0.0.1:8090"}},
      {{"history", ""}, {}},
      {{"search", "--s"}, {"--since", "--sort"}},
      {{"search", "--type", ""}, {"text", "image", "file"}},
      {{"search", "--sort", "r"}, {"rank"}},
      {{"search", "--limit", ""}, {}},
      {{"search", "invoice", ""}, {}},
      {{"forget", "--"}, {"--yes", "--last", "--help"}},
      {{"forget", "--last", ""}, {}},
      {{"pause", ""}, {"90s", "10m", "1h"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Complete(c.words), c.offered) << ::testing::PrintToString(c.words);
  }
  // Every command, the setup commands included.
  auto all = Complete({""});
  for (const char* cmd :
       {"--daemon", "--stop", "--status", "--help", "--version", "web", "history", "restore",
        "search", "reindex", "init", "check", "forget", "pause", "resume"}) {
    EXPECT_NE(std::find(all.begin(), all.end(), cmd), all.end()) << cmd;
  }
}

TEST_F(CompletionTest, KeyFilesAfterKey) {
  home_.Write("keys/id_ed25519", "k");
  home_.Write("keys/id_rsa", "k");
  auto offered = Complete({"init", "--key", home_.file("keys/id_")});
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, (Words{home_.file("keys/id_ed25519"), home_.file("keys/id_rsa")}));
}

// Several ids are listed with a preview of their entry (bash inserts only
// what they share, a start of the id); a single one is inserted alone.
TEST_F(CompletionTest, RestoreOffersRecentIdsWithPreviews) {
  std::string text;
  for (const auto& [id, content] : std::vector<std::pair<std::string, std::string>>{
           {"20250307090501_aaaaaaaa", "first\tentry"},
           {"20250307090502_bbbbbbbb", std::string(60, 'x')},
           {"20250308100000_cccccccc", "line one\nline two"}}) {
    history::Entry e{id, content, "text", *base::ParseRFC3339("2025-03-07T09:05:01+08:00"), ""};
    text += history::EncodeEntry(e) + "\n";
  }
  home_.Write(".darv/history.jsonl", text);

  EXPECT_EQ(Complete({"restore", ""}),
            (Words{"20250308100000_cccccccc  (text) line one line two",
                   "20250307090502_bbbbbbbb  (text) " + std::string(37, 'x') + "...",
                   "20250307090501_aaaaaaaa  (text) first entry"}));
  EXPECT_EQ(Complete({"restore", "2025030709"}),
            (Words{"20250307090502_bbbbbbbb  (text) " + std::string(37, 'x') + "...",
                   "20250307090501_aaaaaaaa  (text) first entry"}));
  EXPECT_EQ(Complete({"restore", "20250308"}), (Words{"20250308100000_cccccccc"}));
  EXPECT_EQ(Complete({"restore", "2026"}), Words{});
  EXPECT_EQ(Complete({"restore", "20250308100000_cccccccc", ""}), Words{});
}

}  // namespace
}  // namespace darv
