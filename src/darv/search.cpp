// "darv search": the archived files that hold the given words, from the
// local index, one line each.
#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "base/files.h"
#include "base/utf8.h"
#include "darv/commands.h"
#include "index/index.h"

namespace darv::app {
namespace {

constexpr const char* kSearchUsage =
    "Usage: darv search [--since DATE] [--until DATE] [--type text|image|file] [--limit N]\n"
    "                   [--sort newest|rank] [--color auto|always|never] WORDS...\n";
constexpr const char* kSearchHelp = R"(
Words match as case-insensitive substrings, Chinese included; a hit holds
every word. "a phrase" in quotes is one word, and -word or -"a phrase"
excludes. Images are found by the text recognised in them and by their
path, other files by their path. DATE is YYYY, YYYY-MM or YYYY-MM-DD,
optionally with HH:MM[:SS]; --until includes the whole period it names.
--limit 0 prints every hit.

Output: one line per hit, newest first (--sort rank: most relevant first):
  date and time, the file's path in the archive (what darv restore PATH
  takes), a snippet with the matches marked (of an image: of its text).
Exit status: 0 with hits, 1 without, 2 on errors.
)";
constexpr size_t kSnippetChars = 80;

// The colours grep uses: file names magenta, matches bold red.
constexpr const char* kPathColour = "\033[35m";
constexpr const char* kTimeColour = "\033[32m";
constexpr const char* kMatchColour = "\033[01;31m";
constexpr const char* kReset = "\033[0m";

int Usage(const std::string& problem) {
  std::fprintf(stderr, "darv search: %s\n%s", problem.c_str(), kSearchUsage);
  return 2;
}

// The words as the shell passed them: an argument that holds white space
// was quoted by the user, and is one phrase; the rest reads as typed.
std::string QueryText(const std::vector<std::string>& words) {
  std::string q;
  for (const std::string& w : words) {
    if (!q.empty()) q += ' ';
    bool spaced = false;
    for (size_t i = 0; i < w.size();) {
      base::Rune r = base::DecodeRune(w, i);
      spaced = spaced || base::IsSpace(r.value);
      i += static_cast<size_t>(r.width);
    }
    if (spaced && w.find('"') == std::string::npos) {
      if (w.starts_with('-')) {
        q += "-\"" + w.substr(1) + "\"";
      } else {
        q += "\"" + w + "\"";
      }
    } else {
      q += w;
    }
  }
  return q;
}

}  // namespace

int searchCommand(const std::vector<std::string>& args, const config::StateDir& state) {
  index::Query q;
  std::string colour = "auto";
  std::vector<std::string> words;
  bool options = true;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options || !a.starts_with("--")) {
      words.push_back(a);
      continue;
    }
    if (a == "--") {
      options = false;
      continue;
    }
    if (a == "--help") {
      std::fputs(kSearchUsage, stdout);
      std::fputs(kSearchHelp, stdout);
      return 0;
    }
    std::string name = a, value;
    if (size_t eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    } else if (name == "--since" || name == "--until" || name == "--type" || name == "--limit" ||
               name == "--sort" || name == "--color") {
      if (i + 1 >= args.size()) return Usage(name + " needs a value");
      value = args[++i];
    } else {
      return Usage("unknown option " + a);
    }
    if (name == "--since" || name == "--until") {
      auto digits = index::ParseDate(value);
      if (!digits) return Usage("not a date: " + value + " (YYYY-MM-DD, optionally HH:MM[:SS])");
      (name == "--since" ? q.Since : q.Until) = *digits;
    } else if (name == "--type") {
      if (value != "text" && value != "image" && value != "file")
        return Usage("--type is text, image or file");
      q.Type = value;
    } else if (name == "--limit") {
      int64_t n = -1;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size() || n < 0)
        return Usage("--limit needs a count (0 for all)");
      q.Limit = n;
    } else if (name == "--sort") {
      if (value != "newest" && value != "rank") return Usage("--sort is newest or rank");
      q.ByRank = value == "rank";
    } else if (name == "--color") {
      if (value != "auto" && value != "always" && value != "never")
        return Usage("--color is auto, always or never");
      colour = value;
    } else {
      return Usage("unknown option " + a);
    }
  }
  q.Terms = index::ParseQuery(QueryText(words));
  if (q.Terms.empty() && q.Since.empty() && q.Until.empty() && q.Type.empty()) {
    return Usage("nothing to search for");
  }
  if (auto problem = index::QueryProblem(q.Terms)) return Usage(*problem);
  q.SnippetChars = kSnippetChars;

  auto idx = index::Index::Open(state.IndexPath(), {.ReadOnly = true, .CacheKiB = 8192});
  if (!idx) {
    std::fprintf(stderr, "darv search: %s%s\n", idx.error().message().c_str(),
                 base::PathExists(state.IndexPath()) ? "" : " (run darv reindex first)");
    return 2;
  }
  auto hits = (*idx)->Search(q);
  if (!hits) {
    std::fprintf(stderr, "darv search: %s\n", hits.error().message().c_str());
    return 2;
  }
  const bool tty = colour == "always" || (colour == "auto" && ::isatty(STDOUT_FILENO));
  std::string out;
  for (const index::Hit& h : hits->Items) {
    // Names and texts come from the archive, which holds whatever was
    // copied or put there: control characters are shown escaped, and each
    // hit stays on one line.
    const std::string time = base::EscapeControls(h.Time);
    std::string line = tty ? std::string(kTimeColour) + time + kReset : time;
    line += "  ";
    const std::string path = base::EscapeControls(h.Path);
    line += tty ? std::string(kPathColour) + path + kReset : path;
    line += "  ";
    for (size_t i = 0; i < h.Snippet.size(); ++i) {
      const std::string piece = base::EscapeControls(h.Snippet[i]);
      line += i % 2 == 1 && tty ? std::string(kMatchColour) + piece + kReset : piece;
    }
    out += line + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return hits->Items.empty() ? 1 : 0;
}

}  // namespace darv::app
