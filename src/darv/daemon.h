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

  // Archives one captured item under the retry policy, records it and
  // publishes clipboard texts; an item that fails for good goes to the outbox.
  void handlePayload(const clipboard::Payload& item);
  // The same for a text pulled from the relay (filtered first, never published).
  void syncAndArchiveText(const std::string& text);

  // Starts draining the outbox on a task of its own unless a drain runs
  // already (that one then makes one more pass). Never blocks.
  void TriggerDrain();
  // One drain pass on the calling thread; returns how many items left the outbox.
  int DrainOnce();

 private:
  enum class Outcome { kArchived, kDuplicate, kFailed };
  // Records, logs and publishes an archived item exactly as a live capture would be.
  void finish(const std::string& type, const std::string& source, const std::string& content,
              const std::string& path);
  void queue(outbox::Item item);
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
