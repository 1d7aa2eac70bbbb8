#include "darv/daemon.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "base/wait.h"
#include "darv/commands.h"
#include "outbox/outbox.h"
#include "publisher/publisher.h"
#include "relay/puller.h"
#include "retry/retry.h"

namespace darv::app {
namespace {

constexpr auto kMaxRetryDelay = std::chrono::seconds(30);
constexpr auto kConnectRetry = std::chrono::seconds(10);
constexpr auto kDrainPeriod = std::chrono::seconds(30);
// A relay text's history entry holds this many bytes of it (and "...").
constexpr size_t kRelayHistoryBytes = 200;

// SIGINT and SIGTERM become the run's stop request: both are blocked in the
// calling thread, and so in every thread started after it, and taken with
// sigwait by a task of the group, which ends at the first of them.
class StopSignal {
 public:
  explicit StopSignal(base::TaskGroup& tasks) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    (void)tasks.Spawn("signal handling", [set, source = source_](std::stop_token group) mutable {
      // Should the group stop first, one of the awaited signals, sent to
      // this thread alone, ends the wait.
      const pthread_t self = pthread_self();
      std::stop_callback wake(group, [self] { pthread_kill(self, SIGTERM); });
      int sig = 0;
      while (sigwait(&set, &sig) == 0) {
        if (sig == SIGINT || sig == SIGTERM) {
          source.request_stop();
          return;
        }
      }
    });
  }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

// Archives items for the run's tasks: the clipboard workers, the relay tasks
// and the outbox drain. Thread-safe; lives as long as the run.
class Archiver {
 public:
  Archiver(ssh::Client& client, const config::Config& cfg, history::Store& store,
           outbox::Outbox& outbox, base::TaskGroup& tasks);

  // A clipboard item (on its worker's task): archived under the retry
  // policy, recorded, and published when it is a text; an item that fails
  // for good goes to the outbox.
  void handlePayload(clipboard::Payload item);
  // A text pulled from the relay (on its relay task): filtered first, then
  // archived and recorded like a clipboard text, never published.
  void syncAndArchiveText(std::string text);

  // The outbox drain (on a task of its own, until stop): a pass at once when
  // items wait, after every trigger, and every kDrainPeriod.
  void drainLoop(std::stop_token stop);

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
  // The host answers again: whatever waits in the outbox may follow.
  void afterSuccess();
  // One pass over the outbox, oldest first, until an item fails or stop.
  void drainOnce(std::stop_token stop);

  ssh::Client& client_;
  const config::Config& cfg_;
  history::Store& store_;
  outbox::Outbox& outbox_;
  base::TaskGroup& tasks_;

  std::mutex drainMu_;  // guards drainWanted_
  std::condition_variable_any drainCv_;
  bool drainWanted_ = true;  // the first pass comes at once
};

Archiver::Archiver(ssh::Client& client, const config::Config& cfg, history::Store& store,
                   outbox::Outbox& outbox, base::TaskGroup& tasks)
    : client_(client), cfg_(cfg), store_(store), outbox_(outbox), tasks_(tasks) {}

void Archiver::handlePayload(clipboard::Payload item) {
  if (auto* image = std::get_if<clipboard::ImagePayload>(&item)) {
    archive({outbox::Kind::kImage, outbox::Source::kClipboard, image->Timestamp,
             std::move(image->Data)});
  } else {
    auto& text = std::get<clipboard::TextPayload>(item);
    archive(
        {outbox::Kind::kText, outbox::Source::kClipboard, text.Timestamp, std::move(text.Content)});
  }
}

void Archiver::syncAndArchiveText(std::string text) {
  const auto& c = cfg_.Clipboard;
  if (clipboard::ShouldFilter(text, c.MinLength, c.MaxLength, c.ExcludeWords)) {
    base::Logf("[INFO] Relay content filtered (length/exclude rules)");
    return;
  }
  archive({outbox::Kind::kText, outbox::Source::kRelay, base::Time::Now(), std::move(text)});
}

void Archiver::archive(outbox::Item item) {
  const bool relay = item.source == outbox::Source::kRelay;
  std::string path;
  auto st = retry::Do(tasks_.stop_token(), cfg_.Sync.MaxRetries,
                      std::chrono::milliseconds(cfg_.Sync.RetryDelay), kMaxRetryDelay,
                      [&]() -> base::Status {
                        // A relay text has no capture time: each attempt
                        // stamps it anew, and the outbox keeps the last stamp.
                        if (relay) item.timestamp = base::Time::Now();
                        auto r = attempt(item);
                        if (!r) return base::Fail(r.error());
                        path = std::move(*r);
                        return {};
                      });
  if (!st) {
    if (relay) {
      base::Logf("[ERROR] Relay sync failed: {}", st.error());
    } else {
      base::Logf("[ERROR] Sync failed ({}): {}", outbox::KindName(item.kind), st.error());
    }
    client_.ForceReset();
    queue(item);
    return;
  }
  finish(item, path);
  afterSuccess();
}

base::Result<std::string> Archiver::attempt(const outbox::Item& item) {
  return item.kind == outbox::Kind::kImage ? client_.SyncImage(item.content, item.timestamp)
                                           : client_.SyncItem(item.content, item.timestamp);
}

void Archiver::finish(const outbox::Item& item, const std::string& path) {
  const bool relay = item.source == outbox::Source::kRelay;
  if (path.empty()) {
    base::LogLine(relay ? "[INFO] Relay duplicate skipped"
                        : "[INFO] Duplicate skipped, no history entry");
    return;
  }
  history::Entry entry;
  entry.Type = outbox::KindName(item.kind);
  entry.NASPath = path;
  if (relay) {
    entry.Content = base::CutBytes(item.content, kRelayHistoryBytes, "...");
    (void)store_.Append(std::move(entry));  // archived either way; nothing to tell
    base::Logf("[INFO] Relay synced & archived: {}", path);
    return;
  }
  const bool image = item.kind == outbox::Kind::kImage;
  entry.Content = image ? fmt::format("[IMAGE] {} bytes", item.content.size()) : item.content;
  (void)store_.Append(std::move(entry));
  base::Logf("[INFO] Synced & Archived ({}): {}", outbox::KindName(item.kind), path);
  if (!image) publisher::PublishIfNeeded(tasks_, cfg_, item.content);
}

void Archiver::queue(const outbox::Item& item) {
  if (auto st = outbox_.Put(item); !st) {
    base::Logf("[WARN] Item not queued for a later archive ({}): {}", outbox::KindName(item.kind),
               st.error());
    return;
  }
  base::Logf("[INFO] Queued {} in the outbox for a later archive", outbox::KindName(item.kind));
}

void Archiver::afterSuccess() {
  if (outbox_.Count() == 0) return;
  {
    std::lock_guard lock(drainMu_);
    drainWanted_ = true;
  }
  drainCv_.notify_all();
}

void Archiver::drainLoop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(drainMu_);
      drainCv_.wait_for(lock, stop, kDrainPeriod, [&] { return drainWanted_; });
      if (stop.stop_requested()) return;
      drainWanted_ = false;
    }
    if (outbox_.Count() > 0) drainOnce(stop);
  }
}

void Archiver::drainOnce(std::stop_token stop) {
  int done = 0;
  for (outbox::Claim& record : outbox_.ClaimWaiting()) {
    if (stop.stop_requested()) break;
    auto item = outbox_.Load(record.path());
    if (!item) continue;  // moved aside
    auto r = attempt(*item);
    if (!r) {
      base::Logf("[WARN] Outbox drain paused, {} items waiting: {}", outbox_.Count(), r.error());
      break;
    }
    finish(*item, *r);
    record.Done();
    ++done;
  }
  if (done > 0) base::Logf("[INFO] Outbox: {} queued items archived", done);
}

}  // namespace

void runDaemon(const config::StateDir& state, const config::Config& cfg, ssh::Client& client,
               history::Store& store, clipboard::Monitor& monitor) {
  base::TaskGroup tasks;
  StopSignal signal(tasks);
  std::stop_token stop = signal.token();

  while (true) {
    auto st = client.Connect();
    if (st) break;
    base::Logf("[WARN] SSH connect failed: {}, retrying in 10s...", st.error());
    if (!base::SleepFor(stop, kConnectRetry)) {
      base::Logf("[INFO] darv daemon stopped (during connect retry)");
      return;  // the signal task has ended: nothing to wait for
    }
  }

  monitor.Start(tasks);
  base::Logf("[INFO] darv daemon started");

  outbox::Outbox outbox(state.OutboxDir(), cfg.Sync.OutboxMaxMB * 1024 * 1024);
  Archiver archiver(client, cfg, store, outbox, tasks);
  (void)tasks.Spawn("outbox drain", [&archiver](std::stop_token t) { archiver.drainLoop(t); });

  std::unique_ptr<relay::Puller> puller;
  if (cfg.Relay.Enabled && !cfg.Relay.Endpoint.empty()) {
    puller = std::make_unique<relay::Puller>(
        cfg.Relay.Endpoint + "/pull", cfg.Relay.Secret, std::chrono::seconds(cfg.Relay.Interval),
        [&tasks, &archiver](std::string text) {
          (void)tasks.Spawn("relay text",
                            [&archiver, t = std::move(text)](std::stop_token) mutable {
                              archiver.syncAndArchiveText(std::move(t));
                            });
        },
        cfg.Clipboard.MaxLength + 1);
    puller->Start(tasks);
    base::Logf("[INFO] Relay puller started");
  }

  while (auto item = monitor.Items().Receive(stop)) {
    (void)tasks.Spawn("clipboard item",
                      [&archiver, it = std::move(*item)](std::stop_token) mutable {
                        archiver.handlePayload(std::move(it));
                      });
  }

  monitor.Stop();
  monitor.Items().Close();
  removePidFile(state);
  base::Logf("[INFO] darv daemon stopped");
  if (puller) puller->Stop();
  // Waits between retries end now (their items go to the outbox) and so does
  // the drain; what is in the middle of an exchange gets kShutdownGrace.
  tasks.RequestStop();
  if (!tasks.WaitFor(kShutdownGrace)) {
    // The daemon does not wait for them any longer: the process ends under
    // them, before anything they use is destroyed.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  (void)client.Disconnect();
}

}  // namespace darv::app
