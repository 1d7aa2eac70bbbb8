// What "darv forget" leaves for later: removals from the archive host that
// could not be made when the host was away, one file each in the outbox's
// forget/ folder ({"version":1,"remove":"<remote path>"}), until the daemon
// (or the next forget) reaches the host. Not part of the package's
// interface (commands.h has the command).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "ssh/client.h"

namespace darv::app {

// The waiting removals' files, oldest first.
std::vector<std::string> PendingRemovals(const config::StateDir& state);
// Queues the removal of the file at remote (durable once it returns).
[[nodiscard]] base::Status QueueRemoval(const config::StateDir& state, const std::string& remote);

struct RemovalPass {
  size_t done = 0;                   // removed, or found gone already
  size_t left = 0;                   // still waiting
  std::vector<std::string> removed;  // the files done
  std::string error;                 // the last failure
};
// Makes the waiting removals through client, oldest first; stops at the
// first that finds no connection.
RemovalPass RunPendingRemovals(const config::StateDir& state, ssh::Client& client);

}  // namespace darv::app
