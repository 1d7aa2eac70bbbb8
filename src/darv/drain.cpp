// The daemon's outbox drain: the items that wait in the outbox, oldest
// first, archived in batches of concurrent remote commands, with a quiet
// check of the host's port while it is away.
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/log.h"
#include "darv/daemon_internal.h"

namespace darv::app {
namespace {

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
    for (std::string key :
         {day + " " + items[i].timestamp.Format("%H%M%S"), day + " " + outbox::HashOf(items[i])}) {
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

}  // namespace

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
    lanes[lane_of[i]].push_back(
        {item.kind == outbox::Kind::kImage, item.content, item.timestamp, item.hash});
  }
  // The first lane runs here, the others on tasks of their own (or here
  // too, after it, when no task can start).
  using Results = std::vector<base::Result<ssh::Archived>>;
  std::vector<std::future<Results>> others;
  for (size_t l = 1; l < kDrainLanes; ++l) {
    auto done = std::make_shared<std::promise<Results>>();
    others.push_back(done->get_future());
    if (lanes[l].empty() ||
        !tasks_.Spawn("outbox drain lane", [this, done, &requests = lanes[l]](std::stop_token) {
          done->set_value(client_.ArchiveBatch(requests));
        })) {
      done->set_value(lanes[l].empty() ? Results{} : client_.ArchiveBatch(lanes[l]));
    }
  }
  std::vector<Results> lane_results;
  lane_results.push_back(client_.ArchiveBatch(lanes[0]));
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
    // An earlier run may have archived the item without recording it.
    finish(items[i], recordedPath(*results[i]), indexed);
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

}  // namespace darv::app
