// "darv pause [DURATION]", "darv resume" and the daemon's watch on the pause.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/time.h"
#include "base/wait.h"
#include "config/pause.h"
#include "darv/commands.h"
#include "darv/daemon_internal.h"
#include "darv/forget.h"
#include "darv/pause_watch.h"
#include "secrets/secrets.h"

namespace darv::app {

bool PauseWatch::Paused() {
  const int64_t now = base::Time::Now().unix_seconds();
  std::lock_guard lock(mu_);
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) st = {};  // no file: all zero
  const bool changed = !seen_ || st.st_ino != ino_ || st.st_size != size_ ||
                       st.st_mtim.tv_sec != mtime_.tv_sec || st.st_mtim.tv_nsec != mtime_.tv_nsec;
  if (changed) {
    seen_ = true;
    ino_ = st.st_ino;
    size_ = st.st_size;
    mtime_ = st.st_mtim;
    auto read = config::ReadPause(path_);
    if (!read) {
      // A file that cannot be read (or is being replaced): as before.
      base::Logf("[WARN] Pause file not read: {}", read.error());
    } else {
      pause_ = *read;
    }
  }
  const bool paused = pause_ && pause_->ActiveAt(now);
  if (paused && (!paused_ || changed)) {
    base::Logf("[INFO] Clipboard capture {}", config::DescribePause(*pause_, now));
  } else if (!paused && paused_) {
    base::Logf("[INFO] Clipboard capture resumed");
  }
  paused_ = paused;
  return paused;
}

namespace {

// The content hashes the state directory's "forgotten" file lists, when it
// changed since `seen` (its modification time); nullopt otherwise.
std::optional<std::vector<std::string>> ForgottenSince(const std::string& path, timespec& seen) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec == seen.tv_sec && st.st_mtim.tv_nsec == seen.tv_nsec) return std::nullopt;
  seen = st.st_mtim;
  auto data = base::ReadWholeFile(path, 1 << 20);
  if (!data) return std::nullopt;
  std::vector<std::string> hashes;
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.starts_with("hash ")) hashes.emplace_back(line.substr(5));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return hashes;
}

// Waits between tries of removals while the host fails them.
constexpr auto kRemovalRetryFirst = std::chrono::seconds(1);
constexpr auto kRemovalRetryMax = std::chrono::seconds(30);

}  // namespace

void watchPrivacy(const config::StateDir& state, const config::Config& cfg, ssh::Client& client,
                  clipboard::Monitor& monitor, PauseWatch& pause, base::TaskGroup& tasks) {
  monitor.SetSecrets(secrets::ParseMode(cfg.Filter.Secrets).value_or(secrets::Mode::kRedact));
  monitor.SetPaused([&pause] { return pause.Paused(); });
  if (!cfg.Filter.ExcludeApps.empty()) monitor.ExcludeApps(cfg.Filter.ExcludeApps);
  const auto interval = cfg.Clipboard.PollInterval > 0
                            ? std::chrono::milliseconds(cfg.Clipboard.PollInterval)
                            : clipboard::Monitor::kDefaultPollInterval;
  // What is forgotten already when the run starts needs no telling: the
  // monitor's memory comes from the status file, which forget scrubbed.
  timespec seen{};
  (void)ForgottenSince(state.ForgottenPath(), seen);
  (void)tasks.Spawn("privacy watch", [&state, &client, &monitor, &pause, interval,
                                      seen](std::stop_token stop) mutable {
    using Clock = std::chrono::steady_clock;
    Clock::duration wait = kRemovalRetryFirst;
    auto next_removal = Clock::now();
    while (base::SleepFor(stop, interval)) {
      (void)pause.Paused();
      if (auto hashes = ForgottenSince(state.ForgottenPath(), seen)) monitor.Forget(*hashes);
      if (Clock::now() < next_removal || PendingRemovals(state).empty()) continue;
      auto pass = RunPendingRemovals(state, client);
      if (pass.done > 0) {
        base::Logf("[INFO] Removed {} forgotten file{} from the archive", pass.done,
                   pass.done == 1 ? "" : "s");
      }
      if (pass.left == 0) {
        wait = kRemovalRetryFirst;
        continue;
      }
      if (wait == kRemovalRetryFirst) {
        base::Logf("[WARN] {} forgotten file{} not yet removed from the archive: {}", pass.left,
                   pass.left == 1 ? "" : "s", pass.error);
      }
      next_removal = Clock::now() + wait;
      wait = std::min<Clock::duration>(wait * 2, kRemovalRetryMax);
    }
  });
}

int pauseCommand(const std::vector<std::string>& args, const config::StateDir& state) {
  const int64_t now = base::Time::Now().unix_seconds();
  config::Pause p{now, 0};
  if (args.size() >= 2) {
    auto len = config::ParseDuration(args[1]);
    if (!len) {
      std::fprintf(stderr, "darv pause: %s is no duration (90s, 10m, 2h, 1d)\n", args[1].c_str());
      return 2;
    }
    p.until = now + *len;
  }
  if (auto st = config::WritePause(state.PausePath(), p); !st) {
    std::printf("✗ Pause not set: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("✓ Clipboard capture %s\n", config::DescribePause(p, now).c_str());
  return 0;
}

int resumeCommand(const config::StateDir& state) {
  const int64_t now = base::Time::Now().unix_seconds();
  const bool was = config::ActivePause(state.PausePath(), now).has_value();
  if (auto st = config::ClearPause(state.PausePath()); !st) {
    std::printf("✗ Pause not lifted: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf(was ? "✓ Clipboard capture resumed\n" : "✓ Clipboard capture was not paused\n");
  return 0;
}

}  // namespace darv::app
