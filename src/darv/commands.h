// The commands of the darv program other than the daemon: the dispatch of
// the other modes, process control through the PID file, the history
// listing and restore.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "history/store.h"

namespace darv::app {

// Writes the daemon's PID file; a failure is fatal.
void writePidFile(const config::StateDir& state);
// Deletes the PID file, ignoring every failure.
void removePidFile(const config::StateDir& state);
// Dispatches "web", "history" and "restore"; anything else is unknown.
void handleCLI(const std::vector<std::string>& args, const config::StateDir& state,
               const config::Config& cfg, history::Store& store);

// "--stop": SIGTERM to the recorded daemon, then the PID file goes.
void stopDaemon(const config::StateDir& state);
// "--status": whether the daemon runs, its settings and the last entry.
void showStatus(const config::StateDir& state, const config::Config* cfg);
// showStatus without the outbox line.
void showStatusDetails(const config::StateDir& state, const config::Config* cfg);
// "history [n]": the newest n entries (20 by default).
void historyCommand(const std::vector<std::string>& args, history::Store& store);

// "restore <id>": puts the entry back on the clipboard (an image is read
// back from the archive host first).
void restoreCommand(const std::vector<std::string>& args, const config::StateDir& state,
                    const config::Config& cfg, history::Store& store);

}  // namespace darv::app
