#include "support/memory_clipboard.h"

#include <utility>

namespace darv::testing {

using clipboard::ReadLimits;
using clipboard::Snapshot;

base::Status MemoryClipboard::Init() {
  std::lock_guard lock(mu_);
  if (init_failed_) return base::Fail(init_error_);
  return {};
}

Snapshot MemoryClipboard::Read(const ReadLimits& limits, std::stop_token) {
  std::lock_guard lock(mu_);
  ++reads_;
  Snapshot s;
  if (init_failed_) return s;
  s.secret = secret_;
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
  if (init_failed_) return false;
  image_.clear();
  text_ = std::string(text);
  secret_ = false;
  return true;
}

bool MemoryClipboard::WriteImage(std::string_view png) {
  std::lock_guard lock(mu_);
  if (init_failed_) return false;
  image_ = std::string(png);
  text_.clear();
  secret_ = false;
  return true;
}

void MemoryClipboard::FailInit(base::Error e) {
  std::lock_guard lock(mu_);
  init_failed_ = true;
  init_error_ = std::move(e);
}

void MemoryClipboard::SetText(std::string text, bool secret) {
  std::lock_guard lock(mu_);
  image_.clear();
  text_ = std::move(text);
  secret_ = secret;
}

void MemoryClipboard::SetImage(std::string png, std::string text) {
  std::lock_guard lock(mu_);
  image_ = std::move(png);
  text_ = std::move(text);
  secret_ = false;
}

void MemoryClipboard::Clear() {
  std::lock_guard lock(mu_);
  image_.clear();
  text_.clear();
  secret_ = false;
}

int MemoryClipboard::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

}  // namespace darv::testing
