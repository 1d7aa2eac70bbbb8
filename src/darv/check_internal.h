// The checks of "darv check", one group per file, each printing its lines
// to the Report in the order runChecks (check.cpp) calls them: the archive
// host over SSH (check_remote.cpp), this machine's clipboard, daemon,
// outbox and console address (check_local.cpp), and the web services'
// URLs (check_services.cpp). Not part of the package's interface (setup.h).
#pragma once

#include <string>

#include "clipboard/clipboard.h"
#include "config/config.h"
#include "darv/setup.h"

namespace darv::app {

// The private key, then the host, its key, the login, the base path and
// the remote commands; what an earlier failure leaves unreachable is
// skipped.
void CheckArchiveHost(Report& r, const config::StateDir& state, const config::Config& cfg);

// The clipboard the daemon would use (cfg null: the "auto" choice).
void CheckClipboard(Report& r, const config::Config* cfg, const clipboard::Session& session);
// Whether the PID file names a running darv.
void CheckDaemon(Report& r, const config::StateDir& state);
// How many items wait in the outbox.
void CheckOutbox(Report& r, const config::StateDir& state);
// Whether images' text can be recognised, and in which languages.
void CheckTextRecognition(Report& r, const config::Config* cfg);
// A warning while capture is paused, and for settings that have no effect
// in this session (filter.exclude_apps on Wayland).
void CheckPrivacy(Report& r, const config::StateDir& state, const config::Config* cfg,
                  const clipboard::Session& session);
// Whether the web console could listen on addr, or who holds it.
void CheckConsole(Report& r, const std::string& addr);

// One line for each enabled service: relay, blog, podcast, IMA.
void CheckServices(Report& r, const config::Config& cfg);

}  // namespace darv::app
