// Search latency of the index with text in images: an index filled through
// the index's own interface with TEXTS archived texts and IMAGES images
// whose recognised text it holds (fixed seed, three years of dates), then
// each query REPS times as darv search asks it (20 hits, newest first,
// snippets), and the same with --type text and --type image; then words
// of one or two characters, which the full-text index cannot look up.
//
//   bench_index_search INDEX [TEXTS [IMAGES [REPS]]]
//       defaults 100000, 10000, 50; an INDEX that already holds rows is
//       searched as it is
//
// Prints per query and type the hits, median and p95 in ms, and the median
// and p95 over every search of words of 3+ characters.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "index/index.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Pct(std::vector<double> ms, double p) {
  std::sort(ms.begin(), ms.end());
  return ms[static_cast<size_t>(p * static_cast<double>(ms.size() - 1))];
}

// Words of copied texts, and of the UI text that screenshots show.
const std::vector<std::string> kText = {
    "the",     "of",      "and",      "to",      "in",       "is",     "that",     "for",
    "meeting", "invoice", "report",   "budget",  "server",   "deploy", "kernel",   "release",
    "address", "coffee",  "schedule", "project", "customer", "design", "review",   "network",
    "backup",  "photo",   "travel",   "ticket",  "python",   "rust",   "compiler", "database",
    "会议",    "发票",    "报告",     "季度",    "服务器",   "部署",   "数据库",   "索引",
    "我们",    "今天",    "明天",     "已经",    "可以",     "需要",   "问题",     "时间"};
const std::vector<std::string> kScreen = {
    "Cancel",  "OK",     "Save",     "Settings", "Connection", "refused",  "firewall", "Retry",
    "Upload",  "failed", "Download", "complete", "Password",   "Username", "Login",    "Error",
    "Warning", "dialog", "button",   "Submit",   "Total",      "Balance",  "Payment",  "receipt",
    "确定",    "取消",   "设置",     "连接",     "失败",       "网络",     "错误",     "保存"};

std::string Words(std::mt19937& rng, const std::vector<std::string>& vocabulary, size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    if (!out.empty()) out += ' ';
    out += vocabulary[rng() % vocabulary.size()];
  }
  return out;
}

std::string Stamp(std::mt19937& rng, std::string& path_day) {
  const int day = static_cast<int>(rng() % (3 * 365));
  const int y = 2023 + day / 365, m = 1 + (day % 365) / 31 % 12, d = 1 + day % 28;
  const int s = static_cast<int>(rng() % 86400);
  path_day =
      fmt::format("{:04}/{:02}/{:02}/{:02}{:02}{:02}", y, m, d, s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, m, d, s / 3600, s / 60 % 60, s % 60);
}

int Fill(darv::index::Index& idx, int texts, int images) {
  std::mt19937 rng(30);
  // Texts: 50 B to 5 KB, log-uniform; images: 60 B to 1.5 KB of UI text.
  std::uniform_real_distribution<double> text_size(std::log(50.0), std::log(5000.0));
  std::uniform_real_distribution<double> image_size(std::log(60.0), std::log(1500.0));
  darv::index::Batch batch;
  auto flush = [&]() {
    if (auto st = idx.Apply(batch); !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return false;
    }
    batch = {};
    return true;
  };
  // One image every so many items, spread over the dates like the texts.
  const int every = (texts + images) / std::max(images, 1);
  const auto t0 = Clock::now();
  for (int i = 0; i < texts + images; ++i) {
    const bool image = images > 0 && i % every == 0 && i / every < images;
    std::string day;
    const std::string time = Stamp(rng, day);
    std::string body = image ? Words(rng, kScreen, static_cast<size_t>(std::exp(image_size(rng))))
                             : Words(rng, kText, static_cast<size_t>(std::exp(text_size(rng))));
    if (i % 1000 == 7) body += " zebrafish";  // a rare word, in texts and images
    darv::index::Entry e = darv::index::FromArchived(
        fmt::format("{}_{}_{}.{}", day, i, image ? "image" : "text", image ? "png" : "md"), time,
        image, image ? fmt::format("png {}", i) : body);
    if (image) e.Body = body;
    batch.Put.push_back(std::move(e));
    if (batch.Put.size() == 1000 && !flush()) return 1;
  }
  if (!batch.Put.empty() && !flush()) return 1;
  idx.Checkpoint();
  std::printf("filled: %d texts and %d images in %.1f s\n", texts, images,
              Ms(Clock::now() - t0) / 1000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_index_search INDEX [TEXTS [IMAGES [REPS]]]\n");
    return 2;
  }
  const int texts = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int images = argc > 3 ? std::atoi(argv[3]) : 10000;
  const int reps = argc > 4 ? std::max(1, std::atoi(argv[4])) : 50;
  auto idx = darv::index::Index::Open(argv[1], {});
  if (!idx) {
    std::fprintf(stderr, "%s\n", idx.error().message().c_str());
    return 1;
  }
  auto count = (*idx)->Count();
  if (count && *count == 0 && Fill(**idx, texts, images) != 0) return 1;
  if (count = (*idx)->Count(); count) std::printf("rows: %lld\n", static_cast<long long>(*count));

  const char* queries[] = {
      "zebrafish", "firewall",       "budget review",   "\"Connection refused\"",
      "数据库",    "服务器 -coffee", "Payment receipt", "网络连接失败"};
  // Short words: common in images only, in texts only, in images only and
  // in Chinese, nowhere.
  const char* short_queries[] = {"ok", "会", "确", "zq"};
  std::vector<double> all;
  std::printf("%-26s %-6s %5s %10s %10s\n", "query", "type", "hits", "median ms", "p95 ms");
  auto measure = [&](const char* words, const char* type, std::vector<double>& ms) {
    darv::index::Query q;
    q.Terms = darv::index::ParseQuery(words);
    q.Type = type;
    size_t hits = 0;
    for (int i = 0; i < reps; ++i) {
      const auto t0 = Clock::now();
      auto res = (*idx)->Search(q);
      ms.push_back(Ms(Clock::now() - t0));
      if (!res) {
        std::fprintf(stderr, "%s: %s\n", words, res.error().message().c_str());
        return false;
      }
      hits = res->Items.size();
    }
    std::printf("%-26s %-6s %5zu %10.3f %10.3f\n", words, *type ? type : "any", hits, Pct(ms, 0.5),
                Pct(ms, 0.95));
    return true;
  };
  for (const char* type : {"", "text", "image"}) {
    for (const char* words : queries) {
      std::vector<double> ms;
      if (!measure(words, type, ms)) return 1;
      all.insert(all.end(), ms.begin(), ms.end());
    }
  }
  std::printf("every search (%zu): median %.3f ms, p95 %.3f ms\n", all.size(), Pct(all, 0.5),
              Pct(all, 0.95));
  for (const char* type : {"", "text", "image"}) {
    for (const char* words : short_queries) {
      std::vector<double> ms;
      if (!measure(words, type, ms)) return 1;
    }
  }
  return 0;
}
