// The daemon: connect loop, main loop over the monitor's items, one worker
// per item, the relay, the outbox drains, and the ordered shutdown.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "clipboard/monitor.h"
#include "config/config.h"
#include "history/store.h"
#include "outbox/outbox.h"
#include "ssh/client.h"

namespace darv::app {

// Everything a worker needs. Lives until the process ends; workers still
// running at shutdown are abandoned, never joined.
class Archiver {
 public:
  Archiver(ssh::Client& client, const config::Config& cfg, history::Store& store,
           outbox::Outbox* outbox);

  // A clipboard item (on its worker's task): archived under the retry
  // policy, recorded, and published when it is a text; an item that fails
  // for good goes to the outbox.
  void handlePayload(clipboard::Payload item);
  // A text pulled from the relay (on its relay task): filtered first, then
  // archived and recorded like a clipboard text, never published.
  void syncAndArchiveText(std::string text);

  // Starts draining the outbox on a task of its own unless a drain runs
  // already (that one then makes one more pass). Never blocks.
  void TriggerDrain();
  // One drain pass on the calling thread; returns how many items left the outbox.
  int DrainOnce();

 private:
  // The one archive path of live items: attempts under the retry policy,
  // then finish, or the failure lines, a reset connection and the outbox.
  void archive(outbox::Item item);
  // One archive call: the new file's remote path, "" for a duplicate.
  base::Result<std::string> attempt(const outbox::Item& item);
  // Records, logs and publishes an archived item (path "" logs the
  // duplicate), the same for a live item and one from the outbox.
  void finish(const outbox::Item& item, const std::string& path);
  void queue(const outbox::Item& item);
  void afterSuccess();

  ssh::Client& client_;
  const config::Config& cfg_;
  history::Store& store_;
  outbox::Outbox* outbox_;  // may be null
  std::atomic<bool> draining_{false};
  std::atomic<bool> drain_again_{false};
};

// Runs the daemon until SIGINT or SIGTERM; the caller ends the process after.
void runDaemon(const config::StateDir& state, const config::Config& cfg, ssh::Client& client,
               history::Store& store, clipboard::Monitor& monitor);

}  // namespace darv::app
