/*
 * Catches the process log by swapping in a sink that stores a copy of each line in a mutex-guarded
 * vector and then wakes waiters. Readers take the same mutex and return copies or counts. Lines
 * are kept raw: Lines and the wait methods cut them down to the message through Message, while
 * Written, Text and Count work on the full line.
 */
#include "support/log_capture.h"

#include <algorithm>

#include "base/log.h"

namespace darv::testing {
namespace {

// "YYYY/MM/DD HH:MM:SS " before every message.
constexpr size_t kPrefix = 20;

std::string_view Message(std::string_view line) {
  // The min keeps remove_prefix within bounds, so a line shorter than the prefix becomes an empty
  // message.
  line.remove_prefix(std::min(kPrefix, line.size()));
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

}  // namespace

LogCapture::LogCapture() {
  previous_ = base::SetLogSink([this](std::string_view line) {
    {
      std::lock_guard lock(mu_);
      written_.emplace_back(line);
    }
    added_.notify_all();
  });
}

LogCapture::~LogCapture() { base::SetLogSink(std::move(previous_)); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(written_.size());
  for (const auto& l : written_) out.emplace_back(Message(l));
  return out;
}

std::vector<std::string> LogCapture::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

std::string LogCapture::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : written_) out += l;
  return out;
}

int LogCapture::Count(std::string_view part) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(written_.begin(), written_.end(),
                    [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  written_.clear();
}

bool LogCapture::WaitFor(const std::function<bool(std::string_view message)>& pred,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  size_t seen = 0;
  return added_.wait_for(lock, timeout, [&] {
    // seen lives across wake-ups, so with three lines tested and one added only index 3 is tested
    // next; after a Clear that index may lie past the end.
    if (seen > written_.size()) seen = 0;  // cleared meanwhile
    for (; seen < written_.size(); ++seen) {
      if (pred(Message(written_[seen]))) return true;
    }
    return false;
  });
}

bool LogCapture::WaitForLine(std::string_view want, std::chrono::milliseconds timeout) const {
  return WaitFor([want](std::string_view m) { return m == want; }, timeout);
}

}  // namespace darv::testing
