// The daemon: connect loop, the monitor handing its items to the item
// workers, the relay, the outbox drain, and the ordered shutdown.
//
// Threads. runDaemon runs on the calling (main) thread; every other thread
// of a run is a task of the run's base::TaskGroup, which runDaemon owns:
//
//   task                       started by        ends
//   signal handling            runDaemon         at the first SIGINT or SIGTERM
//   clipboard polling          Monitor::Start    at Monitor::Stop
//   clipboard item worker      the polling task  10 s after its last item archived (and indexed),
//                              (Archiver::take)  skipped or queued, or at the group's stop; an
//                                                item goes to a worker that waits, or a new one;
//                                                a link's title fetch (at most 2 s) runs here
//   privacy watch              runDaemon         at the group's stop
//   outbox drain               runDaemon         at the group's stop
//   outbox drain lane (each)   the drain         its batch's remote command done
//   index refresh              runDaemon         at the group's stop
//   index closer               the first insert  when the IndexHook goes, or at the group's stop
//   text recognition           runDaemon         at the group's stop (when OCR is on)
//   relay polling              Puller::Start     at Puller::Stop
//   relay text (each)          the relay polling its text archived, skipped or queued
//   publishing (each)          a worker          after its one exchange
//
// Write-ahead: every clipboard item and relay text is recorded in the
// outbox before it counts as taken (before the monitor's status file names
// it) and keeps its record until the host holds it: an item still in
// flight when the process ends (killed, stopped, a power cut) is archived
// by the next run, once.
//
// Shutdown: after the ordered steps (monitor stopped, PID file removed,
// "darv daemon stopped", puller stopped) the group is stopped: waits
// between retries end at once (their items stay in the outbox) and the
// drain ends after the item in hand. The run then waits at
// most kShutdownGrace for the tasks still in an exchange and disconnects.
// Past the grace it does not return: the process ends (status 0) under
// those tasks, as the daemon never waits for workers, relay texts and
// publications in flight; their items stay in the outbox too.
#pragma once

#include <chrono>
#include <functional>

#include "clipboard/monitor.h"
#include "config/config.h"
#include "history/store.h"
#include "ssh/client.h"

namespace darv::app {

inline constexpr std::chrono::seconds kShutdownGrace{2};

// Runs the daemon until SIGINT or SIGTERM. Returns once every task of the
// run has ended, or ends the process as described above. The clipboard is
// read from the start; until the archive host first answers, each item
// waits in the outbox, and connected is called once it has answered.
void runDaemon(const config::StateDir& state, const config::Config& cfg, ssh::Client& client,
               history::Store& store, clipboard::Monitor& monitor,
               const std::function<void()>& connected = {});

}  // namespace darv::app
