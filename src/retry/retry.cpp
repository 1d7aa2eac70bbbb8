#include "retry/retry.h"

#include "base/random.h"
#include "base/wait.h"

namespace darv::retry {

base::Status Do(std::stop_token stop, int64_t retries, std::chrono::nanoseconds initial_delay,
                std::chrono::nanoseconds max_delay, const std::function<base::Status()>& op) {
  if (retries < 0) return base::Fail("no attempt made: negative retry count");
  base::Status last = op();
  if (last) return last;
  std::chrono::nanoseconds base_wait = initial_delay;
  for (int64_t k = 1; k <= retries; ++k) {
    std::chrono::nanoseconds d = base_wait;
    if (d > max_delay) d = max_delay;
    if (d.count() > 0) {
      auto extra = static_cast<int64_t>(base::RandomFraction() * static_cast<double>(d.count()));
      if (!base::SleepFor(stop, d + std::chrono::nanoseconds(extra))) {
        return base::Fail("context canceled");
      }
    }
    // Double for the next wait, saturating at the cap.
    if (base_wait >= max_delay || base_wait.count() > INT64_MAX / 2) {
      base_wait = max_delay;
    } else {
      base_wait *= 2;
    }
    last = op();
    if (last) return last;
  }
  return base::FailWrap(last.error(), fmt::format("failed after {} retries", retries));
}

}  // namespace darv::retry
