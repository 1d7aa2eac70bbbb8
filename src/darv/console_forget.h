// What the web console's forget button runs (web::ForgetItem). Not part of
// the package's interface.
#pragma once

#include <string>

#include "base/error.h"

namespace darv::app {

// Runs "darv forget --yes NAMED" as a process of this program's own, so
// that the console forgets exactly as the command does, and returns what
// the command printed: as the report when it ended with status 0, as the
// error's message otherwise.
[[nodiscard]] base::Result<std::string> ForgetFromConsole(const std::string& named);

}  // namespace darv::app
