// The process-wide logger. Every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS <message>\n" in local time, written with one write
// call so that lines from concurrent tasks never interleave. There is no
// level filter: messages carry their own "[INFO] " style tags.
#pragma once

#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace darv::base {

void LogLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the message (no level tag) and ends the process with status 1
// through std::quick_exit: at_quick_exit handlers run, static destructors
// do not.
[[noreturn]] void Fatal(std::string_view message);

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

// Tests may catch the formatted lines (prefix and line end included);
// an empty function restores standard error. Returns the sink it replaces,
// so that a caller can put it back.
std::function<void(std::string_view line)> SetLogSink(
    std::function<void(std::string_view line)> sink);

}  // namespace darv::base
