// The daemon's search-index hook: each archived file, or the files of a
// batch, added to the index in one transaction that never holds up an
// archive.
#include <malloc.h>

#include <chrono>

#include "base/log.h"
#include "base/path.h"
#include "darv/daemon_internal.h"

namespace darv::app {
namespace {

// The daemon's search index: a small page cache keeps it light, and an
// insert waits this long at most for a reindex's batch.
constexpr int kIndexCacheKiB = 256;
constexpr auto kIndexBusy = std::chrono::seconds(2);

}  // namespace

void IndexHook::Note(index::Batch& files, const outbox::Item& item,
                     const std::string& remote_path) const {
  const std::string remote = base::CleanPath(remote_path);
  if (remote == base_ || !base::PathWithin(base_, remote)) {
    base::Logf("[WARN] Not indexed: {} lies outside the archive {}", remote, base_);
    return;
  }
  const std::string rel = remote.substr(base_ == "/" ? 1 : base_.size() + 1);
  const bool image = item.kind == outbox::Kind::kImage;
  // An image's entry needs its bytes only for their hash, which the item
  // carries: they are not hashed again.
  index::Entry entry = index::FromArchived(rel, item.timestamp.Format("%Y-%m-%d %H:%M:%S"), image,
                                           image ? std::string_view() : item.content);
  entry.Hash = outbox::HashOf(item);
  if (image && recognizer_ != nullptr) recognizer_->Enqueue(rel, item.content, entry.Hash);
  files.Put.push_back(std::move(entry));
}

IndexHook::~IndexHook() {
  stop_.request_stop();
  std::unique_lock lock(mu_);
  // The closer's last touch of the hook is to say it is done, under mu_.
  used_.wait(lock, [&] { return !closerRunning_; });
  closeLocked();
}

void IndexHook::Add(const index::Batch& files) {
  if (files.Put.empty()) return;
  std::lock_guard lock(mu_);
  const bool opening = !open_;
  index::Index* idx = openLocked();
  if (idx == nullptr) return;
  if (auto st = idx->Apply(files); !st) {
    const std::string& first = files.Put.front().Path;
    if (files.Put.size() == 1) {
      base::Logf("[WARN] Not indexed ({}): {}", first, st.error());
    } else {
      base::Logf("[WARN] Not indexed ({} and {} more): {}", first, files.Put.size() - 1,
                 st.error());
    }
    // The next insert starts from a fresh connection.
    closeLocked();
    return;
  }
  usedLocked(opening);
}

std::optional<std::string> IndexHook::Recognized(const std::string& hash) {
  std::lock_guard lock(mu_);
  const bool opening = !open_;
  index::Index* idx = openLocked();
  if (idx == nullptr) return std::nullopt;
  auto text = idx->Recognized(hash);
  usedLocked(opening);
  return text ? *text : std::nullopt;
}

void IndexHook::PutRecognized(const std::string& path, const std::string& hash,
                              const std::string& text) {
  std::lock_guard lock(mu_);
  const bool opening = !open_;
  index::Index* idx = openLocked();
  if (idx == nullptr) return;
  if (auto st = idx->PutRecognized(path, hash, text); !st) {
    base::Logf("[WARN] Recognised text not indexed ({}): {}", path, st.error());
    closeLocked();
    return;
  }
  usedLocked(opening);
}

std::optional<std::vector<index::Listed>> IndexHook::Known(std::string_view folder) {
  std::lock_guard lock(mu_);
  const bool opening = !open_;
  index::Index* idx = openLocked();
  if (idx == nullptr) return std::nullopt;
  auto rows = idx->Known(folder);
  usedLocked(opening);
  if (!rows) {
    base::Logf("[WARN] Search index unreadable: {}", rows.error());
    return std::nullopt;
  }
  return std::move(*rows);
}

index::Index* IndexHook::openLocked() {
  if (open_) return open_.get();
  auto idx = index::Index::Open(path_, {.CacheKiB = kIndexCacheKiB, .BusyTimeout = kIndexBusy});
  if (!idx) {
    base::Logf("[WARN] Search index unavailable: {}", idx.error());
    closeLocked();  // what SQLite set up on the way
    return nullptr;
  }
  open_ = std::move(*idx);
  return open_.get();
}

void IndexHook::usedLocked(bool opened) {
  lastUse_ = std::chrono::steady_clock::now();
  if (!closerStarted_) {
    closerStarted_ = true;
    closerRunning_ = true;
    // Under mu_, which the closer takes first: it starts once this use is
    // done. Should no thread be had (the group stopped first), the index is
    // closed when the hook goes.
    const bool started = tasks_.Spawn("index closer", [this](std::stop_token group) {
      std::stop_callback stop_with_group(group, [this] { stop_.request_stop(); });
      closeWhenIdle(stop_.get_token());
    });
    if (!started) closerRunning_ = false;
  }
  // The closer waits for an index to be open, then until the linger after
  // the last use that it finds when that time comes: only an opening is
  // news to it.
  if (opened) used_.notify_all();
}

void IndexHook::closeWhenIdle(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!open_) {
      used_.wait(lock, stop, [&] { return open_ != nullptr; });
      continue;
    }
    const auto until = lastUse_ + linger_;
    if (std::chrono::steady_clock::now() >= until) {
      closeLocked();
      continue;
    }
    used_.wait_until(lock, stop, until, [] { return false; });
  }
  closerRunning_ = false;
  used_.notify_all();
}

void IndexHook::closeLocked() {
  open_.reset();
  // SQLite's heap is free now, scattered between the daemon's own blocks:
  // hand its pages back rather than keep them for good.
  ::malloc_trim(0);
}

}  // namespace darv::app
