// "darv forget": every trace of archived items goes (the file on the archive
// host, the history entries that name it, its search index row, an outbox
// record that still holds its content, the status file's preview), and the
// running daemon is told to let go of the content, keeping only its hash.
// A removal the host cannot take now waits in outbox/forget/ until it can.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/integer.h"
#include "base/path.h"
#include "base/utf8.h"
#include "darv/commands.h"
#include "darv/forget.h"
#include "darv/forget_internal.h"
#include "history/store.h"
#include "ssh/client.h"

namespace darv::app {
namespace {

constexpr const char* kUsage =
    "usage: darv forget [--yes] ID|PATH...\n"
    "       darv forget [--yes] --last [N]\n";

// Shows what goes and asks whether it may.
bool Ask(const std::vector<Target>& targets) {
  std::printf("darv forget will remove, for good:\n");
  for (const auto& t : targets) {
    if (t.unknown) continue;
    std::printf("  %s\n", t.named.c_str());
    for (const auto& e : t.entries) {
      std::printf("    history: [%s] (%s) %s\n", e.ID.c_str(), e.Type.c_str(),
                  base::OneLinePreview(e.Content, 60, 57).c_str());
    }
    if (!t.remote.empty())
      std::printf("    archive: %s, and its search index row\n", t.remote.c_str());
  }
  std::printf("Remove? [y/N] ");
  std::fflush(stdout);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  answer = std::string(base::TrimSpace(answer));
  return answer == "y" || answer == "Y" || answer == "yes";
}

}  // namespace

int forgetCommand(const std::vector<std::string>& args, const config::StateDir& state,
                  const config::Config& cfg) {
  bool yes = false;
  std::optional<int64_t> last;
  std::vector<std::string> named;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--yes" || a == "-y") {
      yes = true;
    } else if (a == "--last") {
      last = 1;
      if (i + 1 < args.size()) {
        if (auto n = base::ParseInt(args[i + 1]); n) {
          if (*n < 1) {
            std::fputs(kUsage, stderr);
            return 2;
          }
          last = *n;
          ++i;
        }
      }
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a.starts_with("-") && a.size() > 1) {
      std::fprintf(stderr, "darv forget: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    } else {
      named.push_back(a);
    }
  }
  if (named.empty() && !last) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
  if (!yes && !terminal) {
    std::fprintf(stderr, "darv forget: no terminal to ask; add --yes to remove without asking\n");
    return 2;
  }

  ssh::Client client(ssh::ConfigFrom(cfg.SSH, state.KnownHostsPath()));
  const std::string base = base::CleanPath(client.config().BasePath);
  history::Store store(state.HistoryPath(), 1000);
  auto all = store.Recent(std::numeric_limits<int64_t>::max());
  if (!all) {
    std::printf("✗ history not read: %s\n", all.error().message().c_str());
    return 1;
  }
  const std::set<std::string> forgotten = ReadForgotten(state);

  // The file a history path or a path below the base names.
  auto remoteOf = [&](const std::string& p) -> std::string {
    if (base::PathWithin(base, p)) return base::CleanPath(p);
    return base::ResolveWithin(base, p).value_or("");
  };
  std::vector<Target> targets;
  auto addEntry = [&](const history::Entry& e, const std::string& label) {
    const std::string remote = e.NASPath.empty() ? "" : remoteOf(e.NASPath);
    for (auto& t : targets) {
      if (!remote.empty() && t.remote == remote) {
        if (std::none_of(t.entries.begin(), t.entries.end(),
                         [&](const history::Entry& x) { return x.ID == e.ID; })) {
          t.entries.push_back(e);
        }
        return;
      }
    }
    Target t;
    t.named = label;
    t.remote = remote;
    t.entries.push_back(e);
    targets.push_back(std::move(t));
  };
  if (last) {
    for (int64_t i = 0; i < *last && i < static_cast<int64_t>(all->size()); ++i) {
      addEntry((*all)[static_cast<size_t>(i)], (*all)[static_cast<size_t>(i)].ID);
    }
  }
  for (const auto& n : named) {
    if (n.find('/') == std::string::npos) {
      auto found = store.Find(n);
      if (found && *found) {
        addEntry(**found, n);
      } else {
        Target t;
        t.named = n;
        t.unknown = !forgotten.count("id " + n);
        targets.push_back(std::move(t));
      }
      continue;
    }
    const std::string remote = remoteOf(n);
    if (remote.empty() || remote == base) {
      std::fprintf(stderr, "darv forget: %s lies outside the archive %s\n", n.c_str(),
                   base.c_str());
      return 2;
    }
    bool any = false;
    for (const auto& e : *all) {
      if (!e.NASPath.empty() && remoteOf(e.NASPath) == remote) {
        addEntry(e, n);
        any = true;
      }
    }
    if (!any) {
      Target t;
      t.named = n;
      t.remote = remote;
      targets.push_back(std::move(t));
    }
  }
  // Every entry that names a target's file goes with it.
  for (auto& t : targets) {
    if (t.remote.empty()) continue;
    for (const auto& e : *all) {
      if (!e.NASPath.empty() && remoteOf(e.NASPath) == t.remote &&
          std::none_of(t.entries.begin(), t.entries.end(),
                       [&](const history::Entry& x) { return x.ID == e.ID; })) {
        t.entries.push_back(e);
      }
    }
    HashesFromHistory(t);
  }
  for (auto& t : targets) {
    if (t.remote.empty()) HashesFromHistory(t);
  }
  if (terminal && !yes && !Ask(targets)) {
    std::printf("Nothing removed.\n");
    return 1;
  }

  // The host first, while the history still says what each item was: an
  // item whose hash the history cannot tell (an image, a text it holds cut)
  // is read back for it.
  const bool connected = static_cast<bool>(client.Connect());
  int status = 0;
  std::vector<std::string> queued;
  std::vector<std::string> removedRemote;
  for (auto& t : targets) {
    if (t.remote.empty()) continue;
    if (connected) {
      const bool hashed =
          !t.entries.empty() && std::all_of(t.entries.begin(), t.entries.end(), [](auto& e) {
            return e.Type == "text" && !history::FindCut(e.Content);
          });
      if (!hashed) {
        if (auto data = client.ReadFile(t.remote); data) {
          if (auto text = ssh::ArchivedText(*data); text) {
            AddTextHashes(t.hashes, *text);
          } else {
            t.hashes.insert(base::Md5Hex(*data));
          }
        }
      }
      auto r = client.RemoveWithin(base, t.remote);
      if (r) {
        removedRemote.push_back(t.remote);
        std::printf("✓ %s %s\n", *r ? "removed" : "already gone:", t.remote.c_str());
        continue;
      }
      if (!r.error().message().starts_with("reconnect failed")) {
        std::printf("✗ %s not removed: %s\n", t.remote.c_str(), r.error().message().c_str());
        status = 1;
        continue;
      }
    }
    if (auto st = QueueRemoval(state, t.remote); !st) {
      std::printf("✗ %s not removed, nor queued: %s\n", t.remote.c_str(),
                  st.error().message().c_str());
    } else {
      queued.push_back(t.remote);
    }
    status = 1;
  }

  // The local traces.
  std::set<std::string> ids, hashes;
  for (const auto& t : targets) {
    for (const auto& e : t.entries) ids.insert(e.ID);
    hashes.insert(t.hashes.begin(), t.hashes.end());
  }
  auto gone = history::RemoveEntries(state.HistoryPath(),
                                     [&](const history::Entry& e) { return ids.count(e.ID) > 0; });
  if (!gone) {
    std::printf("✗ history not changed: %s\n", gone.error().message().c_str());
    status = 1;
  } else if (*gone > 0) {
    std::printf("✓ removed %zu history entr%s\n", *gone, *gone == 1 ? "y" : "ies");
  }
  RemoveFromIndex(state, base, targets);
  if (size_t n = RemoveFromOutbox(state, hashes); n > 0) {
    std::printf("✓ removed %zu outbox record%s\n", n, n == 1 ? "" : "s");
  }
  ScrubStatus(state, hashes);
  if (auto st = AppendForgotten(state, targets); !st) {
    std::printf("! the running daemon was not told: %s\n", st.error().message().c_str());
  }
  for (const auto& t : targets) {
    if (t.unknown) {
      std::printf("✗ %s: no such history entry\n", t.named.c_str());
      status = 1;
    } else if (t.entries.empty() && t.remote.empty()) {
      std::printf("✓ %s: already forgotten\n", t.named.c_str());
    }
  }
  if (!queued.empty()) {
    std::printf(
        "! the archive host cannot be reached: %zu file%s will be removed from it at the "
        "next connection (queued in %s)\n",
        queued.size(), queued.size() == 1 ? "" : "s", PendingDir(state).c_str());
  }
  // Earlier removals that waited for the host go now too.
  if (connected) {
    auto pass = RunPendingRemovals(state, client);
    for (const auto& r : pass.removed) std::printf("✓ removed %s (queued before)\n", r.c_str());
    (void)client.Disconnect();
  }
  return status;
}

}  // namespace darv::app
