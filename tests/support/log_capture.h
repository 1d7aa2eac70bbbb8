// The process log caught for the length of a scope.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace darv::testing {

// While alive, every log line comes here instead of going to standard error.
// The destructor puts back the sink that was there before, so an assertion
// that leaves the test early never leaves the logger writing into a dead
// object, and captures nest. All members are safe to call while other
// threads log.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages: each line without its "YYYY/MM/DD HH:MM:SS " prefix and
  // its line end.
  std::vector<std::string> Lines() const;
  // The lines as the logger wrote them, prefix and line end included.
  std::vector<std::string> Written() const;
  // Every written line, one after the other.
  std::string Text() const;
  // How many written lines contain part; a part that ends in "\n" pins the
  // end of the line.
  int Count(std::string_view part) const;
  // Forgets what was caught so far.
  void Clear();

  // Waits up to timeout for a message that satisfies pred (already caught
  // ones count); whether one came. pred runs with the capture locked and
  // must not log.
  bool WaitFor(const std::function<bool(std::string_view message)>& pred,
               std::chrono::milliseconds timeout) const;
  // WaitFor a message equal to want.
  bool WaitForLine(std::string_view want, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;  // guards written_
  mutable std::condition_variable added_;
  std::vector<std::string> written_;
  std::function<void(std::string_view)> previous_;  // the sink to put back
};

}  // namespace darv::testing
