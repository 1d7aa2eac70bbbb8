// The darv program: its entry sequence, which picks the mode of the process.
#pragma once

#include <string>
#include <vector>

namespace darv::app {

inline constexpr const char* kVersion = "0.1.0";

// What the program takes from its environment, read once by main.
struct Environment {
  std::string home;             // HOME; "" when unknown
  std::string x_display;        // DISPLAY; "" when unset
  std::string wayland_display;  // WAYLAND_DISPLAY; "" when unset
};

// Runs the program with its arguments (without the program name); returns
// the exit status. Fatal errors end the process from inside.
int Main(const std::vector<std::string>& args, const Environment& env);

}  // namespace darv::app
