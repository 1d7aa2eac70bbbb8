// The darv program: its entry sequence, which picks the mode of the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "clipboard/clipboard.h"

namespace darv::app {

inline constexpr const char* kVersion = "0.1.0";

// Runs the program with its arguments (without the program name) for the
// user whose home directory is home ("" when unknown), in the desktop
// session whose displays are session's; returns the exit status. Fatal
// errors end the process from inside.
int Main(const std::vector<std::string>& args, std::string_view home,
         const clipboard::Session& session);

}  // namespace darv::app
