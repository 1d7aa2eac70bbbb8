// Points in time that remember the UTC offset they are shown in, as the
// history file's RFC 3339 stamps do.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"

namespace darv::base {

struct Time {
  int64_t unix_nanos = 0;  // since the Unix epoch, UTC
  int offset = 0;          // seconds east of UTC that the wall clock reads

  // The current time in the machine's local zone.
  static Time Now();
  // The given instant in the machine's local zone.
  static Time Local(int64_t unix_nanos);

  int64_t unix_seconds() const;
  int nanosecond() const;
  // The wall clock in this time's offset (tm_gmtoff set, tm_zone unset).
  std::tm Civil() const;
  // strftime-style formatting of the wall clock, e.g. "%Y-%m-%d %H:%M:%S".
  std::string Format(const char* layout) const;
  bool operator==(const Time&) const = default;
};

// "2025-04-20T18:31:36.123456789+08:00": nanoseconds with trailing zeros
// dropped (no fraction when zero), "Z" for a zero offset.
std::string FormatRFC3339Nano(const Time& t);
// Any RFC 3339 date-time; the offset it carries is kept.
[[nodiscard]] Result<Time> ParseRFC3339(std::string_view s);

}  // namespace darv::base
