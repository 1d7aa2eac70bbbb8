// Removing the folder that "darv check" archived its trial items into.
#include <fmt/format.h>

#include "base/path.h"
#include "ssh/client.h"
#include "ssh/connection.h"
#include "ssh/internal.h"

namespace darv::ssh {

base::Status Client::RemoveCheckFolder(const std::string& path) {
  if (!base::BasePath(path).starts_with(kCheckFolderPrefix)) {
    return base::Failf("not a check folder: {}", path);
  }
  auto r = remote([&](const std::string& home) { return "rm -rf -- " + remoteArg(path, home); },
                  config_.Bounds.Fixed, {});
  if (!r) {
    if (r.error().phase == RunPhase::kConnect) {
      return base::FailWrap(r.error().error, "reconnect failed");
    }
    return base::FailWrap(withHostStderr(r.error()), "failed to remove " + path);
  }
  return {};
}

}  // namespace darv::ssh
