#include "darv/app.h"

#include <cstdio>

#include "base/log.h"
#include "base/path.h"
#include "darv/commands.h"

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
  darv --help          show this help
  darv --version       show the version

Files live in ~/.darv: config.json (settings), history.jsonl, status.json,
darv.pid, known_hosts, and darv.log when the daemon's standard error goes there.
)";

}  // namespace

void handleCLI(const std::vector<std::string>& args, const config::Config& cfg,
               history::Store& store) {
  (void)cfg;
  const std::string& cmd = args.front();
  if (cmd == "history") {
    historyCommand(args, store);
    return;
  }
  std::printf("Unknown command: %s\n", cmd.c_str());
}

int Main(const std::vector<std::string>& args) {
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
      stopDaemon();
      return 0;
    }
  }
  auto loaded = config::Load();
  if (!loaded) base::Fatalf("Failed to load config: {}", loaded.error());
  config::Config cfg = std::move(*loaded);
  if (cfg.Clipboard.MaxLength == 0) cfg.Clipboard.MaxLength = 1048576;
  if (cfg.Clipboard.MinLength == 0) cfg.Clipboard.MinLength = 100;
  if (!args.empty() && args[0] == "--status") {
    showStatus(&cfg);
    return 0;
  }
  config::Sanitize(cfg);
  history::Store store(base::JoinPath({config::GetConfigDir(), "history.jsonl"}), 1000);
  if (!args.empty()) {
    if (args[0] == "--daemon") {
      writePidFile();
    } else {
      handleCLI(args, cfg, store);
      return 0;
    }
  }
  return 0;
}

}  // namespace darv::app
