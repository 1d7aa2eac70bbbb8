// Page titles for texts that hold a web address.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace darv::fetcher {

using Deadline = std::chrono::steady_clock::time_point;

// Whether the text holds a web address the fetcher would request.
bool IsURL(std::string_view text);
// GETs the URL text exactly as passed (no redirects followed, body read up to
// 1 MiB) and returns the page's title, or an error. Gives up at the deadline;
// sets no time limit of its own.
[[nodiscard]] base::Result<std::string> FetchTitle(Deadline deadline, std::string_view text);

}  // namespace darv::fetcher
