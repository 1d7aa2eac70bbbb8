#include "base/time.h"

#include <cctype>

namespace darv::base {
namespace {

int LocalOffset(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool ReadDigits(std::string_view s, size_t& i, size_t n, int& out) {
  if (i + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  i += n;
  return true;
}

}  // namespace

Time Time::Now() {
  auto now = std::chrono::system_clock::now();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return Local(ns);
}

Time Time::Local(int64_t unix_nanos) {
  Time t;
  t.unix_nanos = unix_nanos;
  t.offset = LocalOffset(FloorDiv(unix_nanos, 1'000'000'000));
  return t;
}

int64_t Time::unix_seconds() const { return FloorDiv(unix_nanos, 1'000'000'000); }

int Time::nanosecond() const {
  // The remainder taken directly: seconds times 10^9 overflows at the very
  // bottom of the range.
  const int64_t r = unix_nanos % 1'000'000'000;
  return static_cast<int>(r < 0 ? r + 1'000'000'000 : r);
}

std::tm Time::Civil() const {
  std::time_t wall = static_cast<std::time_t>(unix_seconds() + offset);
  std::tm tm{};
  gmtime_r(&wall, &tm);
  tm.tm_gmtoff = offset;
  tm.tm_zone = nullptr;
  return tm;
}

std::string Time::Format(const char* layout) const {
  std::tm tm = Civil();
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out = t.Format("%Y-%m-%dT%H:%M:%S");
  int ns = t.nanosecond();
  if (ns != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", ns);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    int off = t.offset;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Failf("parsing time \"{}\": not an RFC 3339 date-time", s); };
  size_t i = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadDigits(s, i, 4, year) || i >= s.size() || s[i++] != '-') return bad();
  if (!ReadDigits(s, i, 2, month) || i >= s.size() || s[i++] != '-') return bad();
  if (!ReadDigits(s, i, 2, day) || i >= s.size() || (s[i] != 'T' && s[i] != 't')) return bad();
  ++i;
  if (!ReadDigits(s, i, 2, hour) || i >= s.size() || s[i++] != ':') return bad();
  if (!ReadDigits(s, i, 2, minute) || i >= s.size() || s[i++] != ':') return bad();
  if (!ReadDigits(s, i, 2, second)) return bad();
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return bad();
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100'000'000;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      if (scale > 0) nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  if (i >= s.size()) return bad();
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!ReadDigits(s, i, 2, oh) || i >= s.size() || s[i++] != ':' || !ReadDigits(s, i, 2, om)) {
      return bad();
    }
    if (oh > 23 || om > 59) return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  int64_t wall =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  // Nanoseconds since the epoch span the years 1677 to 2262; a stamp outside
  // them is refused rather than wrapped into some other time. A negative
  // second borrows its fraction first, so the earliest instant still fits.
  Time t;
  int64_t secs = wall - offset;
  if (secs < 0 && nanos > 0) {
    ++secs;
    nanos -= 1'000'000'000;
  }
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &t.unix_nanos) ||
      __builtin_add_overflow(t.unix_nanos, nanos, &t.unix_nanos)) {
    return Failf("parsing time \"{}\": year out of range", s);
  }
  t.offset = offset;
  return t;
}

}  // namespace darv::base
