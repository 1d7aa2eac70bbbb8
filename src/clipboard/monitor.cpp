#include "clipboard/monitor.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/wait.h"
#include "clipboard/internal.h"

namespace darv::clipboard {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPreviewBytes = 50;
constexpr const char* kImagePreview = "[IMAGE]";
// The status file is a few hundred bytes; anything much larger is not ours
// and fails to parse once cut.
constexpr size_t kMaxStatusBytes = 64 * 1024;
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

void enhanceAndSend(const std::shared_ptr<ItemChannel>& items, const TitleFunc& title,
                    TextPayload p) {
  if (fetcher::IsURL(p.Content)) {
    auto r = title(Clock::now() + Monitor::kTitleDeadline, p.Content);
    if (!r) {
      base::Logf("[DEBUG] Failed to fetch title: {}", r.error());
    } else if (r->empty()) {
      base::Logf("[DEBUG] Failed to fetch title: <nil>");
    } else {
      p.Content.append("\n\n");
      p.Content.append(*r);
      base::Logf("[INFO] Fetched title for URL");
    }
  }
  p.Timestamp = base::Time::Now();
  if (!items->TrySend(std::move(p)) && !items->closed()) {
    base::Logf("[WARN] Item channel full, dropping item");
  }
}

void archiveImage(const std::shared_ptr<ItemChannel>& items, ImagePayload p) {
  base::Logf("[INFO] Image detected ({} bytes), sending to sync", p.Data.size());
  if (!items->TrySend(std::move(p)) && !items->closed()) {
    base::Logf("[WARN] Image channel full, dropping");
  }
}

}  // namespace

std::string Hash(const Payload& p) {
  return std::visit([](const auto& v) { return v.Hash(); }, p);
}
std::string Preview(const Payload& p) {
  return std::visit([](const auto& v) { return std::string(v.Preview()); }, p);
}
std::string Type(const Payload& p) {
  return std::visit([](const auto& v) { return v.Type(); }, p);
}

bool ShouldFilter(std::string_view text, int64_t minLen, int64_t maxLen,
                  const std::vector<std::string>& exclude) {
  auto n = static_cast<int64_t>(text.size());
  if (n < minLen || n > maxLen) return true;
  return std::any_of(exclude.begin(), exclude.end(),
                     [&](const std::string& w) { return text.find(w) != std::string_view::npos; });
}

std::optional<std::string> FilterReason(std::string_view text, int64_t minLen, int64_t maxLen,
                                        const std::vector<std::string>& exclude) {
  auto n = static_cast<int64_t>(text.size());
  if (n < minLen) return fmt::format("too short: {} bytes, under min_length {}", n, minLen);
  if (n > maxLen) return fmt::format("too long: {} bytes, over max_length {}", n, maxLen);
  if (std::any_of(exclude.begin(), exclude.end(),
                  [&](const std::string& w) { return text.find(w) != std::string_view::npos; })) {
    return std::string("it contains one of exclude_words");
  }
  return std::nullopt;
}

// ---- ItemChannel ----

bool ItemChannel::TrySend(Payload p) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(p));
  }
  cv_.notify_one();
  return true;
}

std::optional<Payload> ItemChannel::Receive(std::stop_token stop, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, stop, deadline, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  Payload p = std::move(items_.front());
  items_.pop_front();
  return p;
}

void ItemChannel::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ItemChannel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t ItemChannel::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// ---- Monitor ----

Monitor::Monitor(int64_t minLength, int64_t maxLength, std::chrono::milliseconds pollInterval,
                 std::vector<std::string> excludeWords, int capacity, std::string statusPath,
                 std::unique_ptr<Clipboard> clip)
    : minLength_(OrDefault(minLength, kDefaultMinLength)),
      maxLength_(OrDefault(maxLength, kDefaultMaxLength)),
      pollInterval_(pollInterval.count() <= 0 ? kDefaultPollInterval : pollInterval),
      excludeWords_(std::move(excludeWords)),
      statusPath_(std::move(statusPath)),
      clip_(std::move(clip)),
      items_(std::make_shared<ItemChannel>(
          static_cast<size_t>(capacity <= 0 ? kDefaultCapacity : capacity))),
      title_(
          [](fetcher::Deadline d, std::string_view text) { return fetcher::FetchTitle(d, text); }) {
  loadStatus();
  if (auto st = clip_->Init(); !st) {
    base::Logf("[WARN] Clipboard initialisation failed, reads will be empty: {}", st.error());
  } else {
    connected_ = true;
  }
}

Monitor::~Monitor() { Stop(); }

void Monitor::SetTitleFetcher(TitleFunc f) { title_ = std::move(f); }

void Monitor::SetWriteAhead(WriteAheadFunc f) { writeAhead_ = std::move(f); }

void Monitor::SetSecrets(secrets::Mode mode) { secrets_ = mode; }

void Monitor::ExcludeApps(std::vector<std::string> names) { clip_->ExcludeApps(std::move(names)); }

void Monitor::SetPaused(PausedFunc f) { paused_ = std::move(f); }

void Monitor::Forget(const std::vector<std::string>& hashes) {
  std::unique_lock lock(mu_);
  for (const auto& h : hashes) {
    if (!h.empty() && (h == lastHash_ || h == lastTaken_)) {
      lastContent_.clear();
      lastTaken_.clear();
      return;
    }
  }
}

void Monitor::Start(base::TaskGroup& tasks) {
  {
    std::lock_guard lock(pollMu_);
    if (tasks_ != nullptr) return;
    tasks_ = &tasks;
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
    std::string id = !s.image.empty()  ? hashBytes(s.image)
                     : !s.text.empty() ? hashStr(s.text)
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

  // An accepted item is made durable before its hash is recorded: from the
  // moment the status file says it was taken, a process that ends leaves it
  // to the next run instead of losing it.
  if (!s.image.empty()) {
    std::string hash = hashBytes(s.image);
    if (hash == passed_) return;
    passed_.clear();
    if (isDuplicate(hash)) return;
    Payload item = ImagePayload{std::move(s.image), now, hash};
    writeAhead(item);
    updateState(hash, hash, kImagePreview, "image");
    archiveImage(items_, std::get<ImagePayload>(std::move(item)));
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
      noteSkipped(hashStr(s.text), *why);
    }
    return;
  }
  lastSkipped_.clear();
  std::string hash = hashStr(s.text);
  if (hash == passed_) return;
  passed_.clear();
  if (isDuplicate(hash)) return;
  std::string content = std::move(s.text);
  bool redacted = false;
  if (!takeSecrets(content, hash, redacted)) return;
  std::string taken = redacted ? hashStr(content) : hash;
  Payload item = TextPayload{std::move(content), now, taken};
  writeAhead(item);
  auto& text = std::get<TextPayload>(item);
  updateState(hash, taken, text.Content, "text");
  // Only a link waits for something (its page's title): other items go to
  // the channel from here, which never blocks.
  if (!fetcher::IsURL(text.Content)) {
    enhanceAndSend(items_, title_, std::move(text));
    return;
  }
  (void)tasks_->Spawn("clipboard hand-off",
                      [items = items_, title = title_, p = std::move(text)](
                          std::stop_token) mutable { enhanceAndSend(items, title, std::move(p)); });
}

void Monitor::noteSkipped(std::string key, const std::string& why) {
  if (key == lastSkipped_) return;
  lastSkipped_ = std::move(key);
  base::Logf("[INFO] Skipped a copied text: {}", why);
}

bool Monitor::takeSecrets(std::string& text, const std::string& hash, bool& redacted) {
  if (secrets_ == secrets::Mode::kOff) return true;
  auto scan = secrets::Check(std::move(text), secrets_);
  text = std::move(scan.text);
  if (!scan.found()) return true;
  if (secrets_ == secrets::Mode::kSkip) {
    // Reported once, however long it stays on the clipboard.
    passed_ = hash;
    base::Logf("[INFO] Skipped a copied text that holds secrets ({})",
               secrets::KindList(scan.kinds));
    return false;
  }
  base::Logf("[INFO] Redacted secrets in a copied text before archiving it ({})",
             secrets::KindList(scan.kinds));
  redacted = true;
  return true;
}

void Monitor::notePassed(std::stop_token stop) {
  Snapshot s = readNow(stop);
  // Unchanged: what the clipboard holds was read before the pause.
  if (s.unchanged) return;
  if (!s.image.empty()) {
    passed_ = hashBytes(s.image);
  } else if (!s.text.empty()) {
    passed_ = hashStr(s.text);
  }
}

void Monitor::writeAhead(Payload& item) const {
  if (!writeAhead_) return;
  Ticket ticket = writeAhead_(item);
  std::visit([&](auto& p) { p.ticket = std::move(ticket); }, item);
}

bool Monitor::isDuplicate(const std::string& hash) const {
  std::shared_lock lock(mu_);
  return hash == lastHash_;
}

void Monitor::updateState(const std::string& hash, const std::string& taken,
                          std::string_view preview, const char* type) {
  {
    std::unique_lock lock(mu_);
    lastHash_ = hash;
    lastTaken_ = taken;
    // Only the status file's preview of the content is ever shown, so only
    // that much is kept: cutting it again gives the same preview.
    lastContent_ = base::CutBytes(preview, kPreviewBytes, "...");
    lastType_ = type;
  }
  saveStatus();
}

void Monitor::loadStatus() {
  auto data = base::ReadWholeFile(statusPath_, kMaxStatusBytes);
  if (!data) return;
  auto doc = base::ParseJson(*data);
  if (!doc || !doc->is_object()) return;
  std::unique_lock lock(mu_);
  if (auto it = doc->find("hash"); it != doc->end() && it->is_string()) {
    const auto& h = it->get_ref<const std::string&>();
    if (!h.empty()) {
      lastHash_ = h;
      base::Logf("[INFO] Restored lastHash from status: {}...", base::FirstRunes(h, 8));
    }
  }
  if (auto it = doc->find("preview"); it != doc->end() && it->is_string()) {
    lastContent_ = it->get<std::string>();
  }
  if (auto it = doc->find("last_type"); it != doc->end() && it->is_string()) {
    lastType_ = it->get<std::string>();
  }
}

void Monitor::saveStatus() {
  base::Json doc = base::Json::object();
  {
    std::shared_lock lock(mu_);
    doc["hash"] = lastHash_;
    doc["last_type"] = lastType_;
    doc["preview"] = base::CutBytes(lastContent_, kPreviewBytes, "...");
  }
  doc["last_sync"] = base::Time::Now().Format("%Y-%m-%d %H:%M:%S");
  // The preview is clipboard content (passwords among it): owner-only. A
  // write cut short (a full disk) must not leave a file without the hash.
  // It is rewritten with every item and not synced to disk: the item itself
  // is on disk already (written ahead), and a snapshot that a power cut
  // takes back costs at most a second look at the clipboard.
  if (auto st = base::WriteFileSwapped(statusPath_, base::EncodeJson(doc, 2), 0600); !st) {
    base::Logf("[WARN] Failed to write status file: {}", st.error());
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
