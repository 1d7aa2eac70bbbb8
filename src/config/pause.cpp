#include "config/pause.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/files.h"
#include "base/json.h"

namespace darv::config {
namespace {

constexpr size_t kMaxPauseBytes = 4096;

std::optional<int64_t> Member(const base::OrderedJson& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

}  // namespace

base::Result<std::optional<Pause>> ReadPause(const std::string& path) {
  auto data = base::ReadWholeFile(path, kMaxPauseBytes);
  if (!data) {
    if (data.error().sys_errno() == ENOENT) return std::optional<Pause>();
    return base::Fail(data.error());
  }
  auto doc = base::ParseJson(*data);
  if (!doc || !doc->is_object()) return base::Failf("{}: not a pause", path);
  auto since = Member(*doc, "since");
  auto until = Member(*doc, "until");
  if (!since || !until || *until < 0) return base::Failf("{}: not a pause", path);
  return std::optional<Pause>(Pause{*since, *until});
}

std::optional<Pause> ActivePause(const std::string& path, int64_t now) {
  auto p = ReadPause(path);
  if (!p || !*p || !(*p)->ActiveAt(now)) return std::nullopt;
  return **p;
}

base::Status WritePause(const std::string& path, const Pause& p) {
  base::OrderedJson doc = base::OrderedJson::object();
  doc["since"] = p.since;
  doc["until"] = p.until;
  return base::WriteFileAtomic(path, base::EncodeJson(doc) + "\n", 0600);
}

base::Status ClearPause(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Error::FromErrno(errno, "remove " + path));
  }
  return {};
}

std::string DescribePause(const Pause& p, int64_t now) {
  if (p.until == 0) return "paused until darv resume";
  const auto at = [](int64_t s) { return base::Time::Local(s * 1000000000); };
  const bool today = at(p.until).Format("%Y-%m-%d") == at(now).Format("%Y-%m-%d");
  return "paused until " + at(p.until).Format(today ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S");
}

std::optional<int64_t> ParseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t total = 0;
  size_t i = 0;
  constexpr int64_t kMax = int64_t{100} * 365 * 86400;  // a century is plenty
  while (i < s.size()) {
    int64_t n = 0;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      n = n * 10 + (s[i] - '0');
      if (n > kMax) return std::nullopt;
      ++i;
      ++digits;
    }
    if (digits == 0 || i == s.size()) return std::nullopt;
    int64_t unit = 0;
    switch (s[i]) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      default:
        return std::nullopt;
    }
    ++i;
    total += n * unit;
    if (total > kMax) return std::nullopt;
  }
  if (total == 0) return std::nullopt;
  return total;
}

}  // namespace darv::config
