#include "clipboard/monitor.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/log.h"
#include "base/wait.h"

namespace darv::clipboard {
namespace {

using Clock = std::chrono::steady_clock;

// The largest text and image the monitor holds in memory. A text above the
// configured maximum is filtered without being kept, so this only matters
// for a maximum configured above it.
constexpr size_t kMaxTextBytes = 256u << 20;
constexpr size_t kMaxImageBytes = 256u << 20;

// The first delay before connecting a lost clipboard again, and the
// longest it grows to.
constexpr auto kReconnectFirst = std::chrono::seconds(1);
constexpr auto kReconnectMax = std::chrono::seconds(30);

int64_t OrDefault(int64_t v, int64_t def) { return v == 0 ? def : v; }

}  // namespace

Monitor::Monitor(int64_t minLength, int64_t maxLength, std::chrono::milliseconds pollInterval,
                 std::vector<std::string> excludeWords, int capacity, std::string statusPath,
                 std::unique_ptr<Clipboard> clip)
    : minLength_(OrDefault(minLength, kDefaultMinLength)),
      maxLength_(OrDefault(maxLength, kDefaultMaxLength)),
      pollInterval_(pollInterval.count() <= 0 ? kDefaultPollInterval : pollInterval),
      excludeWords_(std::move(excludeWords)),
      statusPath_(std::move(statusPath)),
      clip_(std::move(clip)),
      items_(static_cast<size_t>(capacity <= 0 ? kDefaultCapacity : capacity)) {
  loadStatus();
  if (auto st = clip_->Init(); !st) {
    base::Logf("[WARN] Clipboard initialisation failed, reads will be empty: {}", st.error());
  } else {
    connected_ = true;
  }
}

Monitor::~Monitor() { Stop(); }

void Monitor::SetSink(ItemSink sink) { sink_ = std::move(sink); }

void Monitor::SetSecrets(secrets::Mode mode) { secrets_ = mode; }

void Monitor::ExcludeApps(std::vector<std::string> names) { clip_->ExcludeApps(std::move(names)); }

void Monitor::SetPaused(PausedFunc f) { paused_ = std::move(f); }

void Monitor::Start(base::TaskGroup& tasks) {
  {
    std::lock_guard lock(pollMu_);
    if (started_) return;
    started_ = true;
    polling_ = true;
  }
  bool started = tasks.Spawn("clipboard polling", [this](std::stop_token group) {
    {
      std::stop_callback stop_with_group(group, [this] { stop_.request_stop(); });
      run(stop_.get_token());
    }
    // The last touch of the Monitor: Stop may return (and the Monitor go)
    // once polling_ is false.
    std::lock_guard lock(pollMu_);
    polling_ = false;
    pollEnded_.notify_all();
  });
  if (!started) {
    std::lock_guard lock(pollMu_);
    polling_ = false;
  }
}

void Monitor::Stop() {
  stop_.request_stop();
  std::unique_lock lock(pollMu_);
  pollEnded_.wait(lock, [&] { return !polling_; });
}

void Monitor::run(std::stop_token stop) {
  base::Logf("[INFO] Clipboard monitor started (Text + Image)");
  auto next = Clock::now() + pollInterval_;
  Clock::duration delay = kReconnectFirst;  // before the next attempt to connect
  auto retry_at = Clock::now() + delay;
  auto lost = [&] {
    auto health = clip_->Health();
    if (health) return false;
    base::Logf("[WARN] Clipboard connection lost, reconnecting: {}", health.error());
    connected_ = false;
    delay = kReconnectFirst;
    retry_at = Clock::now() + delay;
    return true;
  };
  bool was_paused = false;
  for (;;) {
    if (paused_ && paused_()) {
      // Not even a wait on the clipboard: its announcements are not taken
      // until the pause ends.
      was_paused = true;
      if (!base::SleepFor(stop, pollInterval_)) break;
      continue;
    }
    if (was_paused) {
      was_paused = false;
      if (connected_) notePassed(stop);
      next = Clock::now() + pollInterval_;
    }
    bool on_changes = false;
    if (!connected_) {
      if (!base::SleepFor(stop, std::min(next, retry_at) - Clock::now())) break;
      if (Clock::now() >= retry_at) {
        if (clip_->Init()) {
          connected_ = true;
          base::Logf("[INFO] Clipboard connected again");
        } else {
          delay = std::min<Clock::duration>(delay * 2, kReconnectMax);
          retry_at = Clock::now() + delay;
        }
      }
      if (Clock::now() < next) continue;
    } else if (clip_->pacing() == Pacing::kChanges) {
      // Nothing is read until the clipboard announces a change; then no
      // sooner than one interval after the last read, so that a burst of
      // changes is read once, at its latest.
      on_changes = true;
      clip_->WaitForChange(Clock::time_point::max(), stop);
      if (stop.stop_requested()) break;
      if (lost()) continue;
      if (!base::SleepFor(stop, next - Clock::now())) break;
    } else {
      clip_->WaitForChange(next, stop);
      if (stop.stop_requested()) break;
      if (lost()) continue;
    }
    // A pause that began during the wait.
    if (paused_ && paused_()) continue;
    auto started = Clock::now();
    tick(stop);
    if (connected_ && lost()) continue;
    if (on_changes) {
      next = started + pollInterval_;
    } else if (auto now = Clock::now(); now >= next) {
      // A tick brought forward by a new owner leaves the beat as it is.
      // Ticks missed during a slow read are not made up for: at most one
      // follows at once.
      next = std::max(next + pollInterval_, now);
    }
  }
  base::Logf("[INFO] Clipboard monitor stopped");
}

Snapshot Monitor::readNow(std::stop_token stop) {
  ReadLimits limits;
  limits.max_text = maxLength_ < 0 ? 0 : std::min(static_cast<size_t>(maxLength_), kMaxTextBytes);
  limits.max_image = kMaxImageBytes;
  return clip_->Read(limits, stop);
}

void Monitor::tick(std::stop_token stop) {
  Snapshot s = readNow(stop);
  if (s.unchanged) return;
  base::Time now = base::Time::Now();

  if (s.secret) {
    // Never archived, never remembered beyond telling one secret from the
    // next so that each is reported once.
    std::string id = !s.image.empty()  ? base::Md5Hex(s.image)
                     : !s.text.empty() ? base::Md5Hex(s.text)
                     : s.text_too_long ? std::string("long text")
                                       : s.secret_id;
    if (!id.empty() && id != lastSecret_) {
      lastSecret_ = std::move(id);
      base::Logf("[INFO] Skipped clipboard content marked as secret by a password manager");
    }
    return;
  }
  lastSecret_.clear();
  if (!s.excluded_app.empty()) {
    // Never read: reported once per owner.
    if (s.excluded_id != lastExcluded_) {
      lastExcluded_ = s.excluded_id;
      base::Logf("[INFO] Skipped clipboard content of an excluded application ({})",
                 s.excluded_app);
    }
    return;
  }
  lastExcluded_.clear();

  if (!s.image.empty()) {
    std::string hash = base::Md5Hex(s.image);
    if (hash == passed_) return;
    passed_.clear();
    if (isDuplicate(hash)) return;
    base::Logf("[INFO] Image detected ({} bytes), sending to sync", s.image.size());
    take(ImagePayload{std::move(s.image), now, hash}, hash);
    return;
  }

  // A text above the maximum was not kept: it is filtered like any other.
  if (s.text_too_long) {
    noteSkipped("too long", fmt::format("too long: over max_length {} bytes", maxLength_));
    return;
  }
  if (s.text.empty()) return;
  if (ShouldFilter(s.text, minLength_, maxLength_, excludeWords_)) {
    // Only when filtered: the reason and the text's hash, never its content.
    if (auto why = FilterReason(s.text, minLength_, maxLength_, excludeWords_)) {
      noteSkipped(base::Md5Hex(s.text), *why);
    }
    return;
  }
  lastSkipped_.clear();
  std::string hash = base::Md5Hex(s.text);
  if (hash == passed_) return;
  passed_.clear();
  if (isDuplicate(hash)) return;
  std::string content = std::move(s.text);
  bool redacted = false;
  if (!takeSecrets(content, hash, redacted)) return;
  std::string taken = redacted ? base::Md5Hex(content) : hash;
  take(TextPayload{std::move(content), now, std::move(taken)}, hash);
}

void Monitor::take(Payload item, const std::string& hash) {
  const bool image = std::holds_alternative<ImagePayload>(item);
  const std::string taken = std::visit([](const auto& p) { return p.hash; }, item);
  const std::string preview = statusPreview(item);
  // The sink makes the item durable before its hash is recorded: from the
  // moment the status file says it was taken, a process that ends leaves it
  // to the next run instead of losing it.
  if (sink_) {
    sink_(std::move(item));
  } else if (!items_.TrySend(std::move(item)) && !items_.closed()) {
    base::LogLine(image ? "[WARN] Image channel full, dropping"
                        : "[WARN] Item channel full, dropping item");
  }
  updateState(hash, taken, preview, image ? "image" : "text");
}

void Monitor::notePassed(std::stop_token stop) {
  Snapshot s = readNow(stop);
  // Unchanged: what the clipboard holds was read before the pause.
  if (s.unchanged) return;
  if (!s.image.empty()) {
    passed_ = base::Md5Hex(s.image);
  } else if (!s.text.empty()) {
    passed_ = base::Md5Hex(s.text);
  }
}

std::unique_ptr<Monitor> NewMonitor(int64_t minLength, int64_t maxLength,
                                    std::chrono::milliseconds pollInterval,
                                    std::vector<std::string> excludeWords, int capacity,
                                    std::string statusPath, std::unique_ptr<Clipboard> clip) {
  return std::make_unique<Monitor>(minLength, maxLength, pollInterval, std::move(excludeWords),
                                   capacity, std::move(statusPath), std::move(clip));
}

}  // namespace darv::clipboard
