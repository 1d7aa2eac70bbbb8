// The darv program: the entry sequence and the command dispatch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "history/store.h"

namespace darv::app {

inline constexpr const char* kVersion = "0.1.0";

// Runs the program with its arguments (without the program name) for the
// user whose home directory is home ("" when unknown); returns the exit
// status. Fatal errors end the process from inside.
int Main(const std::vector<std::string>& args, std::string_view home);

// Dispatches "web", "history" and "restore"; anything else is unknown.
void handleCLI(const std::vector<std::string>& args, const config::StateDir& state,
               const config::Config& cfg, history::Store& store);

}  // namespace darv::app
