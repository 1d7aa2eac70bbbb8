// The darv program: its entry sequence, which picks the mode of the process.
#pragma once

#include <string>
#include <vector>

#include "clipboard/clipboard.h"

namespace darv::app {

inline constexpr const char* kVersion = "0.1.0";

// What the program takes from its environment, read once by main.
struct Environment {
  std::string home;            // HOME; "" when unknown
  clipboard::Session session;  // WAYLAND_DISPLAY and DISPLAY; "" when unset
};

// Runs the program with its arguments (without the program name); returns
// the exit status. Fatal errors end the process from inside.
int Main(const std::vector<std::string>& args, const Environment& env);

}  // namespace darv::app
