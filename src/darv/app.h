// The darv program: the entry sequence and the command dispatch.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "history/store.h"

namespace darv::app {

inline constexpr const char* kVersion = "0.1.0";

// Runs the program with its arguments (without the program name); returns
// the exit status. Fatal errors end the process from inside.
int Main(const std::vector<std::string>& args);

// Dispatches "web", "history" and "restore"; anything else is unknown.
void handleCLI(const std::vector<std::string>& args, const config::Config& cfg,
               history::Store& store);

}  // namespace darv::app
