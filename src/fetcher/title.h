// The page-title extraction behind FetchTitle, on its own for tests.
#pragma once

#include <string>
#include <string_view>

namespace darv::fetcher {

// The content of the first title element, trimmed, with every run of ASCII
// white space turned into one space, and cut to 97 bytes plus "..." when
// longer than 100 bytes; "" when there is none. Character references are
// left as they are.
std::string extractTitle(std::string_view html);

}  // namespace darv::fetcher
