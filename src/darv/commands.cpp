#include "darv/commands.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string_view>

#include "base/files.h"
#include "base/integer.h"
#include "base/log.h"
#include "base/utf8.h"
#include "outbox/outbox.h"

namespace darv::app {

void writePidFile(const config::StateDir& state) {
  const std::string& path = state.PidPath();
  auto st = base::WriteWholeFile(path, std::to_string(::getpid()), 0644);
  if (!st) base::Fatalf("Failed to write PID file {}: {}", path, st.error());
}

void removePidFile(const config::StateDir& state) { ::unlink(state.PidPath().c_str()); }

namespace {

// The process the PID file names for the two commands: an error when the
// file cannot be read, nullopt when it holds no id above zero.
base::Result<std::optional<pid_t>> recordedPid(const config::StateDir& state) {
  auto n = config::ReadPidFile(state.PidPath());
  if (!n) return base::Fail(n.error());
  if (!*n || **n <= 0 || **n > std::numeric_limits<pid_t>::max()) return std::optional<pid_t>();
  return std::optional<pid_t>(static_cast<pid_t>(**n));
}

// Items waiting for the archive host, when there are any.
void printOutbox(const config::StateDir& state) {
  size_t queued = outbox::Count(state.OutboxDir());
  if (queued > 0) std::printf("  Outbox: %zu items waiting\n", queued);
}

}  // namespace

void stopDaemon(const config::StateDir& state) {
  auto pid = recordedPid(state);
  if (!pid) {
    std::printf("darv daemon is not running (no PID file)\n");
    return;
  }
  if (!*pid) {
    std::printf("Invalid PID file\n");
    return;
  }
  if (::kill(**pid, SIGTERM) != 0) {
    int err = errno;
    std::printf("Failed to stop daemon (PID %d): %s\n", **pid, base::ErrnoText(err).c_str());
    removePidFile(state);
    return;
  }
  removePidFile(state);
  std::printf("✓ darv daemon stopped (PID %d)\n", **pid);
}

void showStatus(const config::StateDir& state, const config::Config* cfg) {
  showStatusDetails(state, cfg);
  printOutbox(state);
}

void showStatusDetails(const config::StateDir& state, const config::Config* cfg) {
  auto pid = recordedPid(state);
  if (!pid) {
    std::printf("✗ darv daemon is not running\n");
    return;
  }
  if (!*pid) {
    std::printf("✗ Invalid PID file\n");
    return;
  }
  if (::kill(**pid, 0) != 0) {
    std::printf("✗ darv daemon is not running (process dead)\n");
    removePidFile(state);
    return;
  }
  std::printf("✓ darv daemon is running (PID: %d)\n", **pid);
  if (cfg != nullptr) {
    std::printf("  SSH: %s@%s:%s\n", cfg->SSH.User.c_str(), cfg->SSH.Host.c_str(),
                cfg->SSH.Port.c_str());
    std::printf("  Base Path: %s\n", cfg->SSH.BasePath.c_str());
  }
  const std::string& hist_path = state.HistoryPath();
  if (auto data = base::ReadWholeFile(hist_path); data) {
    size_t lines = 0;
    for (char c : *data) lines += c == '\n';
    std::printf("  Total syncs: %zu\n", lines);
  }
  history::Store store(hist_path, 1000);
  auto recent = store.Recent(1);
  if (!recent || recent->empty()) return;
  const history::Entry& e = recent->front();
  std::string preview = base::OneLinePreview(e.Content, 50, 47);
  std::printf("  Last sync: [%s] (%s) %s\n", e.Timestamp.Format("%m-%d %H:%M").c_str(),
              e.Type.c_str(), preview.c_str());
}

void historyCommand(const std::vector<std::string>& args, history::Store& store) {
  int64_t n = 20;
  if (args.size() >= 2) {
    // The count is the integer at the start of the argument, after any
    // blanks; an argument without one keeps the default.
    std::string_view arg = args[1];
    arg.remove_prefix(std::min(arg.find_first_not_of(" \t\n\r"), arg.size()));
    if (auto parsed = base::ParseLeadingInt(arg)) n = *parsed;
  }
  auto entries = store.Recent(n);
  if (!entries) base::Fatal(entries.error().message());
  if (entries->empty()) {
    std::printf("暂无历史记录\n");
    return;
  }
  for (const auto& e : *entries) {
    std::string id(base::FirstRunes(e.ID, 14));
    std::string preview = base::OneLinePreview(e.Content, 60, 57);
    std::printf("[%s] (%s) %s\n", id.c_str(), e.Type.c_str(), preview.c_str());
  }
}

}  // namespace darv::app
