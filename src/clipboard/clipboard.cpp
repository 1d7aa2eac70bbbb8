#include "clipboard/clipboard.h"

#include <condition_variable>
#include <mutex>

namespace darv::clipboard {

void Clipboard::WaitForChange(std::chrono::steady_clock::time_point until, std::stop_token stop) {
  // A condition variable that nobody notifies: the wait ends at `until`, or
  // at once when stop is requested.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_until(lock, stop, until, [] { return false; });
}

}  // namespace darv::clipboard
