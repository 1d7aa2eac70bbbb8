#include "darv/app.h"

#include <cstdio>
#include <optional>

#include <malloc.h>
#include <signal.h>

#include "base/files.h"
#include "base/log.h"
#include "clipboard/monitor.h"
#include "darv/commands.h"
#include "darv/console_forget.h"
#include "darv/daemon.h"
#include "darv/setup.h"
#include "ssh/client.h"
#include "web/server.h"

namespace darv::app {
namespace {

constexpr const char* kUsage = R"(darv: archives what you copy on your NAS over SSH

Usage:
  darv                 run the daemon in the foreground
  darv --daemon        run the daemon and record its PID in ~/.darv/darv.pid
  darv --stop          stop the daemon recorded in the PID file
  darv --status        show whether the daemon runs, its settings and the last sync
  darv web [ADDR]      serve the web console (default 127.0.0.1:8090)
  darv history [N]     list the N newest history entries (default 20)
  darv restore ID      put a history entry back on the clipboard
  darv restore PATH    put an archived file (a path as search prints it) back on the clipboard
  darv search [OPTIONS] WORDS...
                       search the whole archive: every word, "a phrase", -excluded
                       (darv search --help for the options)
  darv reindex [--no-ocr]
                       bring the search index up to date with the archive, and
                       recognise the text in its images (not with --no-ocr)
  darv forget [--yes] ID|PATH...
  darv forget [--yes] --last [N]
                       remove items for good: from the NAS, the history, the
                       search index and the outbox (asks on a terminal)
  darv pause [DURATION]
                       stop reading the clipboard for DURATION (90s, 10m, 2h),
                       or until darv resume
  darv resume          read the clipboard again
  darv init [OPTIONS]  write ~/.darv/config.json, trust the host's key, check
                       (--host, --user, --port, --key, --base-path, --force,
                       --accept-host-key; asks on a terminal)
  darv check [--web ADDR]
                       check the whole setup, one line per check
  darv --help          show this help
  darv --version       show the version

Files live in ~/.darv: config.json (settings), history.jsonl, status.json,
darv.pid, known_hosts, outbox/, index.db (the search index), pause.json (while
capture is paused), forgotten, and darv.log when the daemon's standard error
goes there. More in man darv.
)";

}  // namespace

clipboard::ChosenClipboard SessionClipboard(const config::Config& cfg,
                                            const clipboard::Session& session) {
  auto backend = clipboard::ParseBackend(cfg.Clipboard.Backend);
  if (!backend) {
    base::Logf("[WARN] Config: clipboard.backend is \"{}\"; using auto", cfg.Clipboard.Backend);
    backend = clipboard::Backend::kAuto;
  }
  return clipboard::ChooseClipboard(*backend, session);
}

int handleCLI(const std::vector<std::string>& args, const config::StateDir& state,
              const clipboard::Session& session, const config::Config& cfg, history::Store& store) {
  const std::string& cmd = args.front();
  if (cmd == "web") {
    std::string addr = args.size() >= 2 ? args[1] : web::kDefaultAddr;
    web::Server server(cfg, addr, state);
    server.SetForget(ForgetFromConsole);
    auto st = server.Start();
    base::Fatal(st ? std::string("web server stopped") : st.error().message());
  }
  if (cmd == "history") {
    historyCommand(args, store);
    return 0;
  }
  if (cmd == "restore") {
    restoreCommand(args, state, session, cfg, store);
    return 0;
  }
  std::printf("Unknown command: %s\n", cmd.c_str());
  return 0;
}

int Main(const std::vector<std::string>& args, const Environment& env) {
  const config::StateDir state = config::StateDir::ForHome(env.home);
  // Writes to a peer that went away, and writes past a file size limit
  // (ulimit -f), must fail as errors, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  // Items pass through several threads (the polling task, a worker, the
  // publishers, the drain's lanes); without a cap each of them may leave a
  // malloc arena of its own behind, and the daemon's resident set grows
  // with them.
  ::mallopt(M_ARENA_MAX, 2);
  // Images pass through buffers of their size (the clipboard's read, a
  // record the drain reads back). Each taken from the system and given back
  // would cost its pages' faults every time, a good part of what an image
  // costs: they stay in the heap instead (the free top of a heap up to
  // 2 MiB; what lies between blocks in use), until the daemon
  // has been quiet for a while and hands its free pages back (IndexHook).
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 2 << 20);
  if (!args.empty()) {
    if (args[0] == "--help" || args[0] == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (args[0] == "--version") {
      std::printf("darv %s\n", kVersion);
      return 0;
    }
    if (args[0] == "--stop") {
      stopDaemon(state);
      return 0;
    }
    // The index is all a search reads: no configuration, no clipboard.
    if (args[0] == "search") return searchCommand(args, state);
    // The daemon's recognition helper needs nothing but its input.
    if (args[0] == "--recognize") return recognizeCommand(args);
    // The setup commands report a configuration that cannot be loaded.
    if (args[0] == "init") return initCommand(args, state, env);
    if (args[0] == "check") return checkCommand(args, state, env);
    if (args[0] == "--complete-ids") return completeIdsCommand(state);
    if (args[0] == "pause") return pauseCommand(args, state);
    if (args[0] == "resume") return resumeCommand(state);
  }
  auto loaded = config::Load(state);
  if (!loaded) {
    if (!base::PathExists(state.ConfigPath())) {
      // A first run: say how to get a configuration, not only that none is there.
      base::Logf("[INFO] No configuration yet: run `darv init` to write {} (see man darv)",
                 state.ConfigPath());
    }
    base::Fatalf("Failed to load config: {}", loaded.error());
  }
  config::Config cfg = std::move(*loaded);
  if (cfg.Clipboard.MaxLength == 0) cfg.Clipboard.MaxLength = 1048576;
  if (cfg.Clipboard.MinLength == 0) cfg.Clipboard.MinLength = 100;
  if (!args.empty() && args[0] == "--status") {
    showStatus(state, &cfg);
    return 0;
  }
  config::Sanitize(cfg);
  // Reindexing needs the archive host and nothing of the daemon's.
  if (!args.empty() && args[0] == "reindex") return reindexCommand(args, state, cfg);
  if (!args.empty() && args[0] == "forget") return forgetCommand(args, state, cfg);

  // The daemon's three long-lived objects, built for every remaining mode.
  auto client = std::make_unique<ssh::Client>(ssh::ConfigFrom(cfg.SSH, state.KnownHostsPath()));
  auto store = std::make_unique<history::Store>(state.HistoryPath(), 1000);
  const bool daemon = args.empty() || args[0] == "--daemon";
  // One daemon per state directory, from before anything of it is touched.
  std::optional<DaemonLock> lock;
  if (daemon) lock.emplace(DaemonLock::HoldOrExit(state));
  auto chosen = SessionClipboard(cfg, env.session);
  if (daemon) {
    if (!cfg.UnknownKeys.empty()) {
      base::Logf("[WARN] Config: unknown keys ignored: {}",
                 config::UnknownKeysText(cfg.UnknownKeys));
    }
    base::Logf("[INFO] Clipboard backend: {}", chosen.description);
  }
  auto monitor = clipboard::NewMonitor(cfg.Clipboard.MinLength, cfg.Clipboard.MaxLength,
                                       std::chrono::milliseconds(cfg.Clipboard.PollInterval),
                                       cfg.Clipboard.ExcludeWords, 0, state.StatusPath(),
                                       std::move(chosen.clipboard));

  if (!daemon) return handleCLI(args, state, env.session, cfg, *store);
  if (!args.empty()) {
    if (auto st = config::WritePidFile(state.PidPath()); !st) {
      base::Fatalf("Failed to write PID file {}: {}", state.PidPath(), st.error());
    }
  }
  runDaemon(state, cfg, *client, *store, *monitor,
            [&lock] { lock->SetPhase(config::kPhaseConnected); });
  return 0;
}

}  // namespace darv::app
