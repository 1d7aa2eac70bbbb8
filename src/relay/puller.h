// Polls a relay service for texts that other devices posted there and hands
// each one to a callback.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/tasks.h"

namespace darv::relay {

// One byte more than the longest clipboard text kept by default, so that a
// longer text still arrives long enough to be filtered as too long.
inline constexpr size_t kDefaultMaxBody = (size_t{1} << 20) + 1;
inline constexpr std::chrono::milliseconds kPollTimeLimit{10'000};
// Used when the interval given is not positive.
inline constexpr std::chrono::seconds kFallbackInterval{60};

// Threads: the polling task belongs to the task group given to Start; it
// ends after Stop or the group's stop, at its next wait or after the poll in
// progress. Start and Stop may be called from any thread. The polling task
// shares the puller's state, so destroying the Puller (after Stop or without
// it) stops it and never leaves the task with freed memory.
class Puller {
 public:
  // endpoint is the full URL polled with GET; secret goes in the X-Auth-Key
  // header of every poll (also when empty) and into no log line or error.
  // Bodies are read up to maxBody bytes. Nothing is sent before Start.
  Puller(std::string endpoint, std::string secret, std::chrono::nanoseconds interval,
         std::function<void(std::string)> callback, size_t maxBody = kDefaultMaxBody,
         std::chrono::milliseconds timeLimit = kPollTimeLimit);
  // Stops the polling task without waiting for it.
  ~Puller();
  Puller(const Puller&) = delete;
  Puller& operator=(const Puller&) = delete;

  // Starts the polling task in tasks and returns; the first poll comes one
  // interval later. Polls never overlap; ticks missed while a poll runs
  // collapse into one poll right after it. A non-empty text is logged and
  // given to the callback on the polling task. Later calls do nothing.
  void Start(base::TaskGroup& tasks);
  // Returns at once. A poll in progress completes and its text still reaches
  // the callback; then the task logs "[INFO] Relay puller stopped" and ends.
  void Stop();

  // One poll: the body of a 200 answer (possibly empty), "" for 204, or an
  // error ("unexpected status: <n>", or the HTTP client's error unchanged).
  [[nodiscard]] base::Result<std::string> pull();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace darv::relay
