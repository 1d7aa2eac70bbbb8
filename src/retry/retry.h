// Retry with exponential back-off and random stretch.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "base/error.h"

namespace darv::retry {

// Runs op; after each failure waits d + floor(u*d) (d = initial * 2^(k-2),
// capped at max_delay; u uniform in [0,1)) and tries again, up to `retries`
// retries. Fails with "failed after N retries: <last error>". A stop request
// during a wait ends it with "context canceled". Logs nothing.
[[nodiscard]] base::Status Do(std::stop_token stop, int64_t retries,
                              std::chrono::nanoseconds initial_delay,
                              std::chrono::nanoseconds max_delay,
                              const std::function<base::Status()>& op);

}  // namespace darv::retry
