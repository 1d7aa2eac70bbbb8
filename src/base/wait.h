#pragma once

#include <chrono>
#include <stop_token>

namespace darv::base {

// Waits for d, or less when a stop is requested; false when it was stopped.
bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d);

}  // namespace darv::base
