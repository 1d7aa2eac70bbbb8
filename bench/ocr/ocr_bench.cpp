// Text recognition on generated screenshots (make_screens.py): word recall
// and precision against the known text, per language and text size; CPU
// time per image with the models loaded once (the median of three runs);
// the process's memory before, at its peak and after the engine lets go.
//
//   bench_ocr DIR [LANGS]      LANGS as index.ocr_languages, "eng+chi_sim" by default
//
// English words are those of 4+ letters, compared in lower case; recall is
// the share of the known words found, precision the share of the words read
// that are known. Chinese words are the vocabulary's words (2+ characters),
// found when the text read holds them; precision is the share of the Han
// characters read that the image holds.
#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/utf8.h"
#include "ocr/ocr.h"

namespace {

using darv::ocr::Engine;

// Times each image is recognised; its CPU time is the median.
constexpr int kRuns = 3;

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// VmRSS or VmHWM of this process, in MB.
double StatusMB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return -1;
}

std::vector<std::string> EnglishWords(const std::string& text) {
  std::vector<std::string> out;
  std::string w;
  for (char c : text + " ") {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      w += static_cast<char>(c | 0x20);
    } else {
      if (w.size() >= 4) out.push_back(w);
      w.clear();
    }
  }
  return out;
}

bool IsHan(char32_t r) { return r >= 0x4E00 && r <= 0x9FFF; }

std::u32string Han(const std::string& text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    auto r = darv::base::DecodeRune(text, i);
    i += static_cast<size_t>(std::max(1, r.width));
    if (IsHan(r.value)) out += r.value;
  }
  return out;
}

struct Score {
  size_t known = 0, found = 0;  // recall
  size_t read = 0, right = 0;   // precision
  double Recall() const { return known ? 100.0 * found / known : 100; }
  double Precision() const { return read ? 100.0 * right / read : 100; }
  void Add(const Score& o) {
    known += o.known;
    found += o.found;
    read += o.read;
    right += o.right;
  }
};

Score ScoreEnglish(const std::string& truth, const std::string& got) {
  Score s;
  std::multiset<std::string> want;
  for (auto& w : EnglishWords(truth)) want.insert(w);
  std::multiset<std::string> have;
  for (auto& w : EnglishWords(got)) have.insert(w);
  s.known = want.size();
  s.read = have.size();
  std::multiset<std::string> left = have;
  for (const auto& w : want) {
    auto it = left.find(w);
    if (it != left.end()) {
      ++s.found;
      left.erase(it);
    }
  }
  std::multiset<std::string> pool = want;
  for (const auto& w : have) {
    auto it = pool.find(w);
    if (it != pool.end()) {
      ++s.right;
      pool.erase(it);
    }
  }
  return s;
}

// The truth's words are the vocabulary's: the generator joins them without
// spaces, so they are taken from its list, longest first.
Score ScoreChinese(const std::string& truth, const std::string& got,
                   const std::vector<std::u32string>& vocabulary) {
  Score s;
  const std::u32string want = Han(truth), have = Han(got);
  for (size_t i = 0; i < want.size();) {
    size_t len = 0;
    for (const auto& w : vocabulary) {
      if (want.compare(i, w.size(), w) == 0 && w.size() > len) len = w.size();
    }
    if (len == 0) len = 1;
    const std::u32string word = want.substr(i, len);
    ++s.known;
    if (have.find(word) != std::u32string::npos) ++s.found;
    i += len;
  }
  std::multiset<char32_t> pool(want.begin(), want.end());
  s.read = have.size();
  for (char32_t c : have) {
    auto it = pool.find(c);
    if (it != pool.end()) {
      ++s.right;
      pool.erase(it);
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_ocr DIR [LANGS]\n");
    return 2;
  }
  darv::ocr::PrepareProcess();
  const std::string dir = argv[1];
  std::vector<std::string> langs;
  {
    std::stringstream ss(argc > 2 ? argv[2] : "eng+chi_sim");
    std::string l;
    while (std::getline(ss, l, '+')) langs.push_back(l);
  }
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.ends_with(".png")) names.push_back(n.substr(0, n.size() - 4));
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  // The Chinese vocabulary: every run of Han characters that the
  // generator's word list holds is in the texts; reading it back from the
  // generator keeps one list.
  std::vector<std::u32string> vocabulary;
  {
    std::ifstream in(dir + "/zh-words.txt");
    std::string w;
    while (in >> w) vocabulary.push_back(Han(w));
  }

  const double rss_before = StatusMB("VmRSS");
  Engine engine(langs);
  // The models load with the first image: timed apart.
  const double load_start = CpuSeconds();
  (void)engine.Recognize(*darv::base::ReadWholeFile(dir + "/" + names.front() + ".png"));
  const double load_cpu = CpuSeconds() - load_start;

  std::printf("%-30s %8s %9s %7s\n", "image", "recall%", "precis.%", "CPU s");
  std::map<std::string, Score> by_group;
  std::map<std::string, std::pair<double, int>> cpu_by_kind;
  for (const std::string& name : names) {
    auto png = darv::base::ReadWholeFile(dir + "/" + name + ".png");
    auto truth = darv::base::ReadWholeFile(dir + "/" + name + ".txt");
    if (!png || !truth) continue;
    // The median of a few runs: a shared machine's neighbours add to a
    // single one now and then.
    std::vector<double> runs;
    darv::base::Result<std::string> got;
    for (int i = 0; i < kRuns && (i == 0 || got); ++i) {
      const double start = CpuSeconds();
      got = engine.Recognize(*png);
      runs.push_back(CpuSeconds() - start);
    }
    std::sort(runs.begin(), runs.end());
    const double cpu = runs[runs.size() / 2];
    if (!got) {
      std::printf("%-30s failed: %s\n", name.c_str(), got.error().message().c_str());
      continue;
    }
    // kind-lang-font-size
    std::vector<std::string> parts;
    std::stringstream ss(name);
    std::string p;
    while (std::getline(ss, p, '-')) parts.push_back(p);
    const bool zh = parts.size() > 1 && parts[1] == "zh";
    Score s = zh ? ScoreChinese(*truth, *got, vocabulary) : ScoreEnglish(*truth, *got);
    std::printf("%-30s %8.1f %9.1f %7.3f\n", name.c_str(), s.Recall(), s.Precision(), cpu);
    if (parts.size() == 4) {
      by_group[parts[1] + " " + parts[3] + " px"].Add(s);
      by_group[parts[1] + " all"].Add(s);
    }
    auto& [sum, n] = cpu_by_kind[parts[0] + "-" + (zh ? "zh" : "en")];
    sum += cpu;
    ++n;
  }
  std::printf("\n%-30s %8s %9s\n", "language, size", "recall%", "precis.%");
  for (const auto& [group, s] : by_group) {
    std::printf("%-30s %8.1f %9.1f\n", group.c_str(), s.Recall(), s.Precision());
  }
  std::printf("\n%-30s %9s\n", "kind", "CPU s/img");
  for (const auto& [kind, v] : cpu_by_kind) {
    std::printf("%-30s %9.3f\n", kind.c_str(), v.first / v.second);
  }
  const double peak = StatusMB("VmHWM");
  // OpenMP's threads, if the library started any, are still there.
  size_t threads = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) threads += e->d_name[0] != '.';
    ::closedir(d);
  }
  engine.Release();
  std::printf("\nlanguages %s: models loaded in %.2f s CPU (with the first image)\n",
              argc > 2 ? argv[2] : "eng+chi_sim", load_cpu);
  std::printf("RSS before %.1f MB, peak %.1f MB, after release %.1f MB; threads %zu\n", rss_before,
              peak, StatusMB("VmRSS"), threads);
  return 0;
}
