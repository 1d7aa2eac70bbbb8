// Removals from the archive host that wait for it: one file each in the
// outbox's forget/ folder, made by "darv forget" while the host is away and
// made good by the daemon (or the next forget) once it is back.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/random.h"
#include "base/time.h"
#include "darv/forget.h"
#include "darv/forget_internal.h"

namespace darv::app {

std::string PendingDir(const config::StateDir& state) {
  return base::JoinPath({state.OutboxDir(), "forget"});
}

std::vector<std::string> PendingRemovals(const config::StateDir& state) {
  std::vector<std::string> out;
  const std::string dir = PendingDir(state);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.ends_with(".json") && n[0] != '.') out.push_back(base::JoinPath({dir, n}));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

base::Status QueueRemoval(const config::StateDir& state, const std::string& remote) {
  if (auto st = base::MakeDirs(PendingDir(state), 0700); !st) return st;
  base::OrderedJson doc = base::OrderedJson::object();
  doc["version"] = 1;
  doc["remove"] = remote;
  const std::string name =
      fmt::format("{:020d}_{}.json", base::Time::Now().unix_nanos, base::NewUUIDv4().substr(0, 8));
  return base::WriteFileAtomic(base::JoinPath({PendingDir(state), name}),
                               base::EncodeJson(doc) + "\n", 0600);
}

RemovalPass RunPendingRemovals(const config::StateDir& state, ssh::Client& client) {
  RemovalPass pass;
  const std::string base = base::CleanPath(client.config().BasePath);
  for (const auto& file : PendingRemovals(state)) {
    auto data = base::ReadWholeFile(file, 64 * 1024);
    auto doc =
        data ? base::ParseJson(*data) : base::Result<base::OrderedJson>(base::Fail("unread"));
    std::string remote;
    if (doc && doc->is_object() && doc->contains("remove") && (*doc)["remove"].is_string()) {
      remote = (*doc)["remove"].get<std::string>();
    }
    if (remote.empty()) {
      base::Logf("[WARN] Pending removal {} cannot be read; dropped", file);
      ::unlink(file.c_str());
      continue;
    }
    auto r = client.RemoveWithin(base, remote);
    if (!r) {
      ++pass.left;
      pass.error = r.error().message();
      // No connection: the others would fail alike.
      if (r.error().message().starts_with("reconnect failed")) {
        pass.left = PendingRemovals(state).size();
        break;
      }
      continue;
    }
    ::unlink(file.c_str());
    ++pass.done;
    pass.removed.push_back(remote);
  }
  return pass;
}

}  // namespace darv::app
