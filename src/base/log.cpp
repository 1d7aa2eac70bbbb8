#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "base/files.h"

namespace darv::base {
namespace {

std::mutex sink_mu;  // guards Sink()
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

std::string FormatLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

void LogLine(std::string_view message) {
  std::string line = FormatLine(message);
  std::lock_guard lock(sink_mu);
  if (Sink()) {
    Sink()(line);
    return;
  }
  // Nowhere left to report a failed write of the log itself.
  (void)WriteAllFd(STDERR_FILENO, line);
}

void Fatal(std::string_view message) {
  LogLine(message);
  std::fflush(stdout);
  // Handlers registered with std::at_quick_exit run (the daemon's PID file
  // goes); static destructors do not, as other threads may still use what
  // they would destroy.
  std::quick_exit(1);
}

std::function<void(std::string_view)> SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sink_mu);
  return std::exchange(Sink(), std::move(sink));
}

}  // namespace darv::base
