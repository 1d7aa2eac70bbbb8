#include "darv/daemon.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/hash.h"
#include "base/log.h"
#include "base/path.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "base/wait.h"
#include "darv/commands.h"
#include "index/index.h"
#include "outbox/outbox.h"
#include "publisher/publisher.h"
#include "relay/puller.h"
#include "retry/retry.h"

namespace darv::app {
namespace {

constexpr auto kMaxRetryDelay = std::chrono::seconds(30);
constexpr auto kConnectRetry = std::chrono::seconds(10);
constexpr auto kDrainPeriod = std::chrono::seconds(30);
// While items wait and the host is away, the drain checks this often
// whether its port answers again (a TCP connect bounded by kReachBound), so
// that the backlog follows within moments of the host's return. A host that
// answers on its port but still fails every batch is tried again after
// twice the wait each time, up to kDrainPeriod.
constexpr auto kAwayProbe = std::chrono::seconds(1);
constexpr auto kReachBound = std::chrono::seconds(2);
// The drain sends this many batches at once, as concurrent remote commands:
// the host's share of a batch (a few processes per item) dominates, and
// batches that share no day folder's name or content cannot see each other.
constexpr size_t kDrainLanes = 2;
// A relay text's history entry holds this many bytes of it (and "...").
constexpr size_t kRelayHistoryBytes = 200;
// The daemon's search index: a small page cache keeps it light, and an
// insert waits this long at most for a reindex's batch.
constexpr int kIndexCacheKiB = 256;
constexpr auto kIndexBusy = std::chrono::seconds(2);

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

// A clipboard item as the outbox keeps it and the archive takes it.
outbox::Item ItemOf(clipboard::Payload p) {
  if (auto* image = std::get_if<clipboard::ImagePayload>(&p)) {
    return {outbox::Kind::kImage, outbox::Source::kClipboard, image->Timestamp,
            std::move(image->Data)};
  }
  auto& text = std::get<clipboard::TextPayload>(p);
  return {outbox::Kind::kText, outbox::Source::kClipboard, text.Timestamp, std::move(text.Content)};
}

// Splits items among `lanes` batches that may run at once on the host with
// the same outcome as one after another: items whose files could meet (the
// same day folder and second of capture, so possibly the same name, or the
// same day folder and content, so one is the other's duplicate) share a
// lane, in their order. The lane of each item.
std::vector<size_t> LanesOf(const std::vector<outbox::Item>& items, size_t lanes) {
  std::vector<size_t> group(items.size());  // union-find over the items
  auto root = [&](size_t i) {
    while (group[i] != i) i = group[i] = group[group[i]];
    return i;
  };
  std::unordered_map<std::string, size_t> first;  // key -> its first item
  for (size_t i = 0; i < items.size(); ++i) {
    group[i] = i;
    const std::string day = items[i].timestamp.Format("%Y/%m/%d");
    for (std::string key : {day + " " + items[i].timestamp.Format("%H%M%S"),
                            day + " " + base::Md5Hex(items[i].content)}) {
      auto [it, fresh] = first.emplace(std::move(key), i);
      if (!fresh) group[root(i)] = root(it->second);
    }
  }
  // Whole groups go to the lanes in turn, by where each group begins.
  std::vector<size_t> lane(items.size());
  std::unordered_map<size_t, size_t> lane_of_group;
  for (size_t i = 0; i < items.size(); ++i) {
    auto [it, fresh] = lane_of_group.emplace(root(i), lane_of_group.size() % lanes);
    lane[i] = it->second;
  }
  return lane;
}

// An item's record in the outbox, held by whoever archives the item; null
// when the item could not be recorded.
using Record = std::shared_ptr<outbox::Claim>;

// Adds each file the run archives to the search index. Never fails or
// holds up an archive: it runs after the item is recorded, and a failure is
// one "[WARN] " line (the next reindex picks the file up). A file, or the
// files of a batch archived together, go in one transaction. The index is
// opened for each such insert and closed right after it, so that between
// items the daemon holds none of SQLite (its library is loaded only while a
// connection is open): opening costs more CPU than the insert, but keeping
// it open through a run of copies would cost 2 MB of resident memory.
// Thread-safe: one insert at a time.
class IndexHook {
 public:
  IndexHook(std::string index_path, const std::string& base)
      : path_(std::move(index_path)), base_(base::CleanPath(base)) {}

  // Notes an archived file in `files`, for the next Add.
  void Note(index::Batch& files, const outbox::Item& item, const std::string& remote_path) const {
    const std::string remote = base::CleanPath(remote_path);
    if (remote == base_ || !base::PathWithin(base_, remote)) {
      base::Logf("[WARN] Not indexed: {} lies outside the archive {}", remote, base_);
      return;
    }
    const std::string rel = remote.substr(base_ == "/" ? 1 : base_.size() + 1);
    files.Put.push_back(index::FromArchived(rel, item.timestamp.Format("%Y-%m-%d %H:%M:%S"),
                                            item.kind == outbox::Kind::kImage, item.content));
  }

  // Adds the noted files in one transaction.
  void Add(const index::Batch& files) {
    if (files.Put.empty()) return;
    std::lock_guard lock(mu_);
    auto idx = index::Index::Open(path_, {.CacheKiB = kIndexCacheKiB, .BusyTimeout = kIndexBusy});
    if (!idx) {
      base::Logf("[WARN] Search index unavailable: {}", idx.error());
      return;
    }
    if (auto st = (*idx)->Apply(files); !st) {
      const std::string& first = files.Put.front().Path;
      if (files.Put.size() == 1) {
        base::Logf("[WARN] Not indexed ({}): {}", first, st.error());
      } else {
        base::Logf("[WARN] Not indexed ({} and {} more): {}", first, files.Put.size() - 1,
                   st.error());
      }
    }
    idx->reset();
    // SQLite's heap is free now, scattered between the daemon's own blocks:
    // hand its pages back rather than keep them for good.
    ::malloc_trim(0);
  }

 private:
  const std::string path_;
  const std::string base_;
  std::mutex mu_;  // one insert at a time
};

// Archives items for the run's tasks: the clipboard workers, the relay tasks
// and the outbox drain. Every item is recorded in the outbox first
// (write-ahead: a clipboard item before the monitor counts it as taken) and
// archived while its owner holds that record, which goes only once the host
// holds the item: a process that ends meanwhile leaves the item to the next
// run. Thread-safe; lives as long as the run.
class Archiver {
 public:
  Archiver(ssh::Client& client, const config::Config& cfg, history::Store& store,
           outbox::Outbox& outbox, IndexHook& index, base::TaskGroup& tasks);

  // The monitor's write-ahead hook (on the polling task): the item's record,
  // held by the ticket; null, with a warning, when it cannot be written.
  clipboard::Ticket writeAhead(const clipboard::Payload& item);
  // A clipboard item (on its worker's task): archived under the retry
  // policy, recorded, and published when it is a text; an item that fails
  // for good stays in the outbox.
  void handlePayload(clipboard::Payload item);
  // A text pulled from the relay (on the relay's polling task, which the
  // relay will not serve it again): filtered, recorded, then archived on a
  // task of its own like a clipboard text and never published.
  void syncAndArchiveText(std::string text);

  // The outbox drain (on a task of its own, until stop): a pass at once when
  // items wait, after every trigger, and every kDrainPeriod.
  void drainLoop(std::stop_token stop);

 private:
  // Writes the item's record; null (after a warning) when it cannot.
  Record record(const outbox::Item& item);
  // The one archive path of live items: attempts under the retry policy,
  // then finish and the record goes, or the failure lines, a reset
  // connection and the item left in the outbox.
  void archive(outbox::Item item, Record rec);
  // One archive call: the new file's remote path, "" for a duplicate.
  base::Result<std::string> attempt(const outbox::Item& item);
  // Records, logs and publishes an archived item (path "" logs the
  // duplicate), the same for a live item and one from the outbox; notes the
  // new file in `indexed`, which the caller hands to the index.
  void finish(const outbox::Item& item, const std::string& path, index::Batch& indexed);
  // Appends the history entry of an archived item; a failure is logged.
  void record(history::Entry entry);
  // Leaves an item that failed for good in the outbox: its record is let go
  // to the drain, or, when it has none, written now.
  void queue(const outbox::Item& item, Record rec);
  // The host answers again: whatever waits in the outbox may follow.
  void afterSuccess();
  // Wakes the drain for a pass (after every trigger).
  void wakeDrain();
  // One pass over the outbox, oldest first, in batches, until stop or a
  // batch in which every item failed (the host is away). False when it
  // stopped at such a batch.
  bool drainOnce(std::stop_token stop);
  // Archives the items of one batch (their records held in `claims`, which
  // it lets go of): those the host took are finished and their records
  // removed, the others stay. Returns how many the host took.
  size_t drainBatch(std::vector<outbox::Claim>& claims, std::vector<outbox::Item>& items);

  ssh::Client& client_;
  const config::Config& cfg_;
  history::Store& store_;
  outbox::Outbox& outbox_;
  IndexHook& index_;
  base::TaskGroup& tasks_;

  std::mutex drainMu_;  // guards drainWanted_
  std::condition_variable_any drainCv_;
  bool drainWanted_ = true;  // the first pass comes at once
};

Archiver::Archiver(ssh::Client& client, const config::Config& cfg, history::Store& store,
                   outbox::Outbox& outbox, IndexHook& index, base::TaskGroup& tasks)
    : client_(client), cfg_(cfg), store_(store), outbox_(outbox), index_(index), tasks_(tasks) {}

clipboard::Ticket Archiver::writeAhead(const clipboard::Payload& item) {
  return record(ItemOf(item));
}

Record Archiver::record(const outbox::Item& item) {
  auto claim = outbox_.Put(item);
  if (!claim) {
    base::Logf("[WARN] {} not recorded in the outbox, archiving it without a record: {}",
               outbox::KindName(item.kind), claim.error());
    return nullptr;
  }
  return std::make_shared<outbox::Claim>(std::move(*claim));
}

void Archiver::handlePayload(clipboard::Payload item) {
  // The ticket is the record writeAhead made.
  Record rec = std::static_pointer_cast<outbox::Claim>(
      std::visit([](auto& p) { return std::move(p.ticket); }, item));
  // A text that gained its page title after it was recorded: the record
  // follows, so that a later run archives what this one would have.
  const auto* text = std::get_if<clipboard::TextPayload>(&item);
  const bool titled = text != nullptr && base::Md5Hex(text->Content) != text->hash;
  outbox::Item it = ItemOf(std::move(item));
  if (rec && titled) {
    if (auto st = rec->Replace(it); !st) {
      base::Logf("[WARN] Outbox record of a text not updated with its title: {}", st.error());
    }
  }
  archive(std::move(it), std::move(rec));
}

void Archiver::syncAndArchiveText(std::string text) {
  const auto& c = cfg_.Clipboard;
  if (clipboard::ShouldFilter(text, c.MinLength, c.MaxLength, c.ExcludeWords)) {
    base::Logf("[INFO] Relay content filtered (length/exclude rules)");
    return;
  }
  outbox::Item item{outbox::Kind::kText, outbox::Source::kRelay, base::Time::Now(),
                    std::move(text)};
  Record rec = record(item);
  (void)tasks_.Spawn("relay text",
                     [this, item = std::move(item), rec = std::move(rec)](std::stop_token) mutable {
                       archive(std::move(item), std::move(rec));
                     });
}

void Archiver::archive(outbox::Item item, Record rec) {
  const bool relay = item.source == outbox::Source::kRelay;
  std::string path;
  auto st = retry::Do(tasks_.stop_token(), cfg_.Sync.MaxRetries,
                      std::chrono::milliseconds(cfg_.Sync.RetryDelay), kMaxRetryDelay,
                      [&]() -> base::Status {
                        // A relay text has no capture time: each attempt
                        // stamps it anew (its record keeps the time it came).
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
    queue(item, std::move(rec));
    // With its record let go, the drain takes the item over: it waits for
    // the host and archives it with whatever else is waiting.
    wakeDrain();
    return;
  }
  index::Batch indexed;
  finish(item, path, indexed);
  if (rec) rec->Done();
  index_.Add(indexed);
  afterSuccess();
}

base::Result<std::string> Archiver::attempt(const outbox::Item& item) {
  return item.kind == outbox::Kind::kImage ? client_.SyncImage(item.content, item.timestamp)
                                           : client_.SyncItem(item.content, item.timestamp);
}

void Archiver::finish(const outbox::Item& item, const std::string& path, index::Batch& indexed) {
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
    record(std::move(entry));
    base::Logf("[INFO] Relay synced & archived: {}", path);
    index_.Note(indexed, item, path);
    return;
  }
  const bool image = item.kind == outbox::Kind::kImage;
  entry.Content = image ? fmt::format("[IMAGE] {} bytes", item.content.size()) : item.content;
  record(std::move(entry));
  base::Logf("[INFO] Synced & Archived ({}): {}", outbox::KindName(item.kind), path);
  if (!image) publisher::PublishIfNeeded(tasks_, cfg_, item.content);
  index_.Note(indexed, item, path);
}

void Archiver::record(history::Entry entry) {
  // The item is archived either way; only the local record is missing.
  std::string path = entry.NASPath;
  if (auto st = store_.Append(std::move(entry)); !st) {
    base::Logf("[ERROR] History entry not recorded for {}: {}", path, st.error());
  }
}

void Archiver::queue(const outbox::Item& item, Record rec) {
  if (!rec) {
    if (auto claim = outbox_.Put(item); !claim) {
      base::Logf("[WARN] Item not queued for a later archive ({}): {}", outbox::KindName(item.kind),
                 claim.error());
      return;
    }
  }
  // The record stays when rec goes, at the return.
  base::Logf("[INFO] Queued {} in the outbox for a later archive", outbox::KindName(item.kind));
}

void Archiver::afterSuccess() {
  if (outbox_.Count() > 0) wakeDrain();
}

void Archiver::wakeDrain() {
  {
    std::lock_guard lock(drainMu_);
    drainWanted_ = true;
  }
  drainCv_.notify_all();
}

void Archiver::drainLoop(std::stop_token stop) {
  // The wait before the next check while the host is away; zero while it
  // answers.
  std::chrono::milliseconds away{0};
  for (;;) {
    {
      std::unique_lock lock(drainMu_);
      drainCv_.wait_for(lock, stop, away.count() > 0 ? away : kDrainPeriod,
                        [&] { return drainWanted_; });
      if (stop.stop_requested()) return;
      drainWanted_ = false;
    }
    if (outbox_.Count() == 0) {
      away = {};
      continue;
    }
    // A host that does not even take a TCP connection is not tried further:
    // the check is quiet and cheap, a full connect is neither.
    if (away.count() > 0 && !client_.Reachable(kReachBound)) {
      away = kAwayProbe;
      continue;
    }
    if (drainOnce(stop)) {
      away = {};
    } else {
      away = away.count() > 0 ? std::min<std::chrono::milliseconds>(away * 2, kDrainPeriod)
                              : std::chrono::milliseconds(kAwayProbe);
    }
  }
}

bool Archiver::drainOnce(std::stop_token stop) {
  std::vector<outbox::Claim> waiting = outbox_.ClaimWaiting();
  size_t done = 0;
  bool paused = false;
  // Each batch as the client sends it in one remote command; its items are
  // read from their records only now, so that a long backlog of images is
  // never in memory at once.
  for (size_t next = 0; next < waiting.size() && !stop.stop_requested();) {
    std::vector<outbox::Claim> claims;
    std::vector<outbox::Item> items;
    size_t bytes = 0;
    for (; next < waiting.size() && items.size() < kDrainLanes * ssh::Client::kBatchItems; ++next) {
      auto item = outbox_.Load(waiting[next].path());
      if (!item) continue;  // moved aside
      if (!items.empty() && bytes + item->content.size() > ssh::Client::kBatchBytes) break;
      bytes += item->content.size();
      items.push_back(std::move(*item));
      claims.push_back(std::move(waiting[next]));
    }
    if (items.empty()) continue;
    const size_t taken = drainBatch(claims, items);
    done += taken;
    if (taken == 0) {
      paused = true;
      break;
    }
  }
  if (done > 0) base::Logf("[INFO] Outbox: {} queued items archived", done);
  return !paused;
}

size_t Archiver::drainBatch(std::vector<outbox::Claim>& claims, std::vector<outbox::Item>& items) {
  const std::vector<size_t> lane_of = LanesOf(items, kDrainLanes);
  std::vector<std::vector<ssh::SyncRequest>> lanes(kDrainLanes);
  for (size_t i = 0; i < items.size(); ++i) {
    const outbox::Item& item = items[i];
    lanes[lane_of[i]].push_back({item.kind == outbox::Kind::kImage, item.content, item.timestamp});
  }
  // The first lane runs here, the others on tasks of their own (or here
  // too, after it, when no task can start).
  using Results = std::vector<base::Result<std::string>>;
  std::vector<std::future<Results>> others;
  for (size_t l = 1; l < kDrainLanes; ++l) {
    auto done = std::make_shared<std::promise<Results>>();
    others.push_back(done->get_future());
    if (lanes[l].empty() ||
        !tasks_.Spawn("outbox drain lane", [this, done, &requests = lanes[l]](std::stop_token) {
          done->set_value(client_.SyncBatch(requests));
        })) {
      done->set_value(lanes[l].empty() ? Results{} : client_.SyncBatch(lanes[l]));
    }
  }
  std::vector<Results> lane_results;
  lane_results.push_back(client_.SyncBatch(lanes[0]));
  for (auto& f : others) lane_results.push_back(f.get());
  // Back into the items' order, in which they are finished.
  Results results;
  results.reserve(items.size());
  std::vector<size_t> taken_from(kDrainLanes, 0);
  for (size_t i = 0; i < items.size(); ++i) {
    results.push_back(std::move(lane_results[lane_of[i]][taken_from[lane_of[i]]++]));
  }
  size_t taken = 0;
  const base::Error* failure = nullptr;
  index::Batch indexed;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!results[i]) {
      // The item stays for a later pass; its claim goes with the batch.
      if (failure == nullptr) failure = &results[i].error();
      continue;
    }
    finish(items[i], *results[i], indexed);
    claims[i].Done();
    ++taken;
  }
  index_.Add(indexed);
  if (taken == 0) {
    base::Logf("[WARN] Outbox drain paused, {} items waiting: {}", outbox_.Count(), *failure);
  } else if (failure != nullptr) {
    base::Logf("[WARN] Outbox: {} of {} items in a batch not archived, kept for later: {}",
               items.size() - taken, items.size(), *failure);
  }
  return taken;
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
      // The PID file this process wrote goes too: a file left behind would
      // name whatever process gets the number next.
      removeOwnPidFile();
      base::Logf("[INFO] darv daemon stopped (during connect retry)");
      return;  // the signal task has ended: nothing to wait for
    }
  }

  outbox::Outbox outbox(state.OutboxDir(), cfg.Sync.OutboxMaxMB * 1024 * 1024);
  IndexHook index(state.IndexPath(), client.config().BasePath);
  Archiver archiver(client, cfg, store, outbox, index, tasks);
  // Called by the polling task only, which ends before the archiver goes.
  monitor.SetWriteAhead(
      [&archiver](const clipboard::Payload& p) { return archiver.writeAhead(p); });
  monitor.Start(tasks);
  base::Logf("[INFO] darv daemon started");
  (void)tasks.Spawn("outbox drain", [&archiver](std::stop_token t) { archiver.drainLoop(t); });

  std::unique_ptr<relay::Puller> puller;
  if (cfg.Relay.Enabled && !cfg.Relay.Endpoint.empty()) {
    puller = std::make_unique<relay::Puller>(
        cfg.Relay.Endpoint + "/pull", cfg.Relay.Secret, std::chrono::seconds(cfg.Relay.Interval),
        [&archiver](std::string text) { archiver.syncAndArchiveText(std::move(text)); },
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
