// Page titles for texts that hold a web address.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace darv::fetcher {

using Deadline = std::chrono::steady_clock::time_point;

// The cause FetchTitle reports when the deadline passes.
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

// Whether the text holds a web address the fetcher would request.
bool IsURL(std::string_view text);
// GETs the URL text exactly as passed (no redirects followed, body read up to
// 1 MiB) and returns the page's title, or an error. Gives up at the deadline;
// sets no time limit of its own. Errors: "failed to create request: <cause>",
// "failed to fetch: <cause>", "unexpected status code: <n>",
// "failed to read body: <cause>", "no title found". Logs nothing.
[[nodiscard]] base::Result<std::string> FetchTitle(Deadline deadline, std::string_view text);

}  // namespace darv::fetcher
