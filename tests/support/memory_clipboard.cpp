/*
 * Simulates a clipboard with an in-memory image, text and secret flag, plus switches for a failing
 * or lost connection. Every content change goes through changedLocked, which raises a version and
 * wakes waiters. Read records the version it saw, and once changes are announced the gap between
 * the two decides whether WaitForChange returns and whether a read reports unchanged content.
 * Reads stay empty until Init has succeeded.
 */
#include "support/memory_clipboard.h"

#include <utility>

namespace darv::testing {

using clipboard::ReadLimits;
using clipboard::Snapshot;

base::Status MemoryClipboard::Init() {
  std::lock_guard lock(mu_);
  ++inits_;
  if (init_failed_) return base::Fail(init_error_);
  if (lost_) return base::Fail(lost_error_);
  connected_ = true;
  return {};
}

base::Status MemoryClipboard::Health() const {
  std::lock_guard lock(mu_);
  if (lost_) return base::Fail(lost_error_);
  return {};
}

clipboard::Pacing MemoryClipboard::pacing() const {
  std::lock_guard lock(mu_);
  return announces_ ? clipboard::Pacing::kChanges : clipboard::Pacing::kBeat;
}

void MemoryClipboard::WaitForChange(std::chrono::steady_clock::time_point until,
                                    std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Without announced changes only a loss, a stop request or the time limit ends the wait. With
  // them, the starting versions 1 and 0 let a wait before the first read return at once.
  changed_.wait_until(lock, stop, until,
                      [&] { return lost_ || (announces_ && version_ != read_version_); });
}

// The caller must already hold mu_, which is not recursive.
void MemoryClipboard::changedLocked() {
  ++version_;
  changed_.notify_all();
}

Snapshot MemoryClipboard::Read(const ReadLimits& limits, std::stop_token) {
  std::lock_guard lock(mu_);
  ++reads_;
  Snapshot s;
  if (!connected_ || lost_) return s;
  if (announces_ && version_ == read_version_) {
    s.unchanged = true;
    return s;
  }
  // Recorded before the size checks, so content over a limit also counts as read and an announced
  // clipboard then reports it as unchanged.
  read_version_ = version_;
  s.secret = secret_;
  // An image over its limit falls through to the text set beside it: 10 bytes against a max_image
  // of 8 yields the text instead.
  if (!image_.empty() && image_.size() <= limits.max_image) {
    s.image = image_;
  } else if (text_.size() > limits.max_text) {
    s.text_too_long = true;
  } else {
    s.text = text_;
  }
  return s;
}

bool MemoryClipboard::WriteText(std::string_view text) {
  std::lock_guard lock(mu_);
  if (init_failed_ || lost_) return false;
  image_.clear();
  text_ = std::string(text);
  secret_ = false;
  changedLocked();
  return true;
}

bool MemoryClipboard::WriteImage(std::string_view png) {
  std::lock_guard lock(mu_);
  if (init_failed_ || lost_) return false;
  image_ = std::string(png);
  text_.clear();
  secret_ = false;
  changedLocked();
  return true;
}

void MemoryClipboard::FailInit(base::Error e) {
  std::lock_guard lock(mu_);
  init_failed_ = true;
  init_error_ = std::move(e);
}

void MemoryClipboard::Lose(base::Error e) {
  std::lock_guard lock(mu_);
  lost_ = true;
  // Recover does not set this again, so reads stay empty after a loss until Init is called once
  // more.
  connected_ = false;
  lost_error_ = std::move(e);
  changed_.notify_all();
}

void MemoryClipboard::Recover() {
  std::lock_guard lock(mu_);
  init_failed_ = false;
  lost_ = false;
}

void MemoryClipboard::AnnounceChanges() {
  std::lock_guard lock(mu_);
  announces_ = true;
}

void MemoryClipboard::SetText(std::string text, bool secret) {
  std::lock_guard lock(mu_);
  image_.clear();
  text_ = std::move(text);
  secret_ = secret;
  changedLocked();
}

void MemoryClipboard::SetImage(std::string png, std::string text) {
  std::lock_guard lock(mu_);
  image_ = std::move(png);
  text_ = std::move(text);
  secret_ = false;
  changedLocked();
}

void MemoryClipboard::Clear() {
  std::lock_guard lock(mu_);
  image_.clear();
  text_.clear();
  secret_ = false;
  changedLocked();
}

int MemoryClipboard::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

int MemoryClipboard::inits() const {
  std::lock_guard lock(mu_);
  return inits_;
}

}  // namespace darv::testing
