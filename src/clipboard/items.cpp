// The captured items, the filters a text passes and the item channel.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "clipboard/monitor.h"

namespace darv::clipboard {

using Clock = std::chrono::steady_clock;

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

}  // namespace darv::clipboard
