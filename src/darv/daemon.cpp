#include "darv/daemon.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/utf8.h"
#include "base/wait.h"
#include "clipboard/monitor.h"
#include "darv/commands.h"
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

// SIGINT and SIGTERM become a stop request: the signals are blocked in every
// thread started from here on and taken by one thread with sigwait.
class StopSignal {
 public:
  StopSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, src = source_] {
      int sig = 0;
      while (sigwait(&set, &sig) == 0) {
        if (sig == SIGINT || sig == SIGTERM) {
          std::stop_source(src).request_stop();
          return;
        }
      }
    }).detach();
  }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

}  // namespace

Archiver::Archiver(ssh::Client& client, const config::Config& cfg, history::Store& store,
                   outbox::Outbox* outbox)
    : client_(client), cfg_(cfg), store_(store), outbox_(outbox) {}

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
  auto st = retry::Do(std::stop_token(), cfg_.Sync.MaxRetries,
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
  if (!image) publisher::PublishIfNeeded(cfg_, item.content);
}

void Archiver::queue(const outbox::Item& item) {
  if (outbox_ == nullptr) return;
  if (auto st = outbox_->Put(item); !st) {
    base::Logf("[WARN] Item not queued for a later archive ({}): {}", outbox::KindName(item.kind),
               st.error());
    return;
  }
  base::Logf("[INFO] Queued {} in the outbox for a later archive", outbox::KindName(item.kind));
}

void Archiver::afterSuccess() {
  if (outbox_ != nullptr && outbox_->Count() > 0) TriggerDrain();
}

void Archiver::TriggerDrain() {
  if (outbox_ == nullptr) return;
  drain_again_ = true;
  if (draining_.exchange(true)) return;  // the running drain makes another pass
  std::thread([this] {
    while (drain_again_.exchange(false)) DrainOnce();
    draining_ = false;
    // A trigger that came between the last pass and the flag reset.
    if (drain_again_ && !draining_.exchange(true)) {
      while (drain_again_.exchange(false)) DrainOnce();
      draining_ = false;
    }
  }).detach();
}

int Archiver::DrainOnce() {
  if (outbox_ == nullptr) return 0;
  int done = 0;
  for (const std::string& file : outbox_->List()) {
    auto item = outbox_->Load(file);
    if (!item) continue;  // moved aside
    auto r = attempt(*item);
    if (!r) {
      base::Logf("[WARN] Outbox drain paused, {} items waiting: {}", outbox_->Count(), r.error());
      break;
    }
    finish(*item, *r);
    outbox_->Remove(file);
    ++done;
  }
  if (done > 0) base::Logf("[INFO] Outbox: {} queued items archived", done);
  return done;
}

void runDaemon(const config::StateDir& state, const config::Config& cfg, ssh::Client& client,
               history::Store& store, clipboard::Monitor& monitor) {
  StopSignal signal;
  std::stop_token stop = signal.token();

  while (true) {
    auto st = client.Connect();
    if (st) break;
    base::Logf("[WARN] SSH connect failed: {}, retrying in 10s...", st.error());
    if (!base::SleepFor(stop, kConnectRetry)) {
      base::Logf("[INFO] darv daemon stopped (during connect retry)");
      return;
    }
  }

  monitor.Start();
  base::Logf("[INFO] darv daemon started");

  // Shared by every task until the process ends (workers are never joined).
  auto* outbox = new outbox::Outbox(state.OutboxDir(), cfg.Sync.OutboxMaxMB * 1024 * 1024);
  auto* archiver = new Archiver(client, cfg, store, outbox);
  if (outbox->Count() > 0) archiver->TriggerDrain();
  std::jthread drain_timer([archiver, outbox](std::stop_token t) {
    while (base::SleepFor(t, kDrainPeriod)) {
      if (outbox->Count() > 0) archiver->TriggerDrain();
    }
  });

  std::unique_ptr<relay::Puller> puller;
  if (cfg.Relay.Enabled && !cfg.Relay.Endpoint.empty()) {
    puller = std::make_unique<relay::Puller>(
        cfg.Relay.Endpoint + "/pull", cfg.Relay.Secret, std::chrono::seconds(cfg.Relay.Interval),
        [archiver](std::string text) {
          std::thread([archiver, t = std::move(text)]() mutable {
            archiver->syncAndArchiveText(std::move(t));
          }).detach();
        },
        cfg.Clipboard.MaxLength + 1);
    puller->Start();
    base::Logf("[INFO] Relay puller started");
  }

  while (auto item = monitor.Items().Receive(stop)) {
    std::thread([archiver, it = std::move(*item)]() mutable {
      archiver->handlePayload(std::move(it));
    }).detach();
  }

  monitor.Stop();
  monitor.Items().Close();
  removePidFile(state);
  base::Logf("[INFO] darv daemon stopped");
  if (puller) {
    puller->Stop();
    // Its task may still be inside a poll; the process ends under it.
    (void)puller.release();
  }
  drain_timer.request_stop();
  (void)client.Disconnect();
}

}  // namespace darv::app
