// Latency of the search index on an index that run.sh has filled:
//   bench_search_index query INDEX REPS WORD...   each WORD (a query as typed)
//       REPS times as darv search runs it (20 hits, newest first, snippets);
//       prints per query the hits, median, p95 and max in ms
//   bench_search_index total INDEX REPS WORD...   the same as the console
//       asks it (50 hits and the total)
//   bench_search_index rank INDEX REPS WORD...    darv search --sort rank
//   bench_search_index match - REPS               one word matched by reading
//       a 1 MB text that misses it narrowly at every position (the longest
//       word a search takes, ASCII and with capitals beyond ASCII): the
//       worst a search word can make of reading one indexed text
//   bench_search_index insert INDEX N             N new texts, one Put each
//       (one transaction, as the daemon adds an archived item); prints the
//       median, p95 and max in ms
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "index/index.h"
#include "index/internal.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Report(const std::string& label, std::vector<double> ms, const std::string& extra) {
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) {
    return ms[static_cast<size_t>(p * static_cast<double>(ms.size() - 1))];
  };
  std::printf("%-28s %s median %8.3f ms  p95 %8.3f ms  max %8.3f ms\n", label.c_str(),
              extra.c_str(), pct(0.5), pct(0.95), ms.back());
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_search_index query|total|rank INDEX REPS WORD...\n"
               "       bench_search_index insert INDEX N\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace darv;
  if (argc < 4) return Usage();
  const std::string mode = argv[1], path = argv[2];
  const int n = std::atoi(argv[3]);
  if (n <= 0) return Usage();
  if (mode == "match") {
    struct Case {
      const char* label;
      std::string unit, word_unit;
    } cases[] = {{"match ASCII word", "a", "A"}, {"match word with É", "é", "É"}};
    for (const auto& c : cases) {
      std::string word;
      while (word.size() + c.word_unit.size() < index::kMaxWordBytes) word += c.word_unit;
      word += "Z";
      std::string text;
      while (text.size() < (1u << 20)) text += c.unit;
      const index::Matcher m(word);
      std::vector<double> ms;
      for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        bool found = m.In(text);
        ms.push_back(Ms(Clock::now() - t0));
        if (found) return 1;
      }
      Report(c.label, std::move(ms), "        ");
    }
    return 0;
  }
  const bool reads = mode == "query" || mode == "total" || mode == "rank";
  auto idx = index::Index::Open(path, {.ReadOnly = reads});
  if (!idx) {
    std::fprintf(stderr, "%s\n", idx.error().message().c_str());
    return 1;
  }
  if (reads) {
    for (int w = 4; w < argc; ++w) {
      index::Query q;
      q.Terms = index::ParseQuery(argv[w]);
      if (mode == "total") {
        q.Limit = 50;
        q.CountTotal = true;
      }
      q.ByRank = mode == "rank";
      std::vector<double> ms;
      size_t hits = 0;
      int64_t total = 0;
      for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        auto res = (*idx)->Search(q);
        ms.push_back(Ms(Clock::now() - t0));
        if (!res) {
          std::fprintf(stderr, "%s: %s\n", argv[w], res.error().message().c_str());
          return 1;
        }
        hits = res->Items.size();
        total = res->Total;
      }
      char extra[48];
      if (mode == "total") {
        std::snprintf(extra, sizeof extra, "%3zu hits of %6lld", hits,
                      static_cast<long long>(total));
      } else {
        std::snprintf(extra, sizeof extra, "%3zu hits", hits);
      }
      Report(std::string("\"") + argv[w] + "\"", std::move(ms), extra);
    }
    return 0;
  }
  if (mode == "insert") {
    std::vector<double> ms;
    std::string text;
    for (int i = 0; i < n; ++i) {
      text = "A newly copied text number " + std::to_string(i) +
             " with some words to index, 新复制的文本 " + std::to_string(i * 7919);
      while (text.size() < 600) text += " lorem ipsum dolor sit amet 剪贴板内容";
      auto e = index::FromArchived("2030/01/01/" + std::to_string(100000 + i) + "_bench.md",
                                   "2030-01-01 10:00:00", false, text);
      auto t0 = Clock::now();
      auto st = (*idx)->Put(e);
      ms.push_back(Ms(Clock::now() - t0));
      if (!st) {
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
        return 1;
      }
    }
    Report("insert one text", std::move(ms), "        ");
    return 0;
  }
  return Usage();
}
