// The monitor's memory of the last accepted item, and the status file
// that keeps it across runs.
#include <mutex>
#include <shared_mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "clipboard/monitor.h"

namespace darv::clipboard {
namespace {

constexpr size_t kPreviewBytes = 50;
// The status file is a few hundred bytes; anything much larger is not ours
// and fails to parse once cut.
constexpr size_t kMaxStatusBytes = 64 * 1024;

}  // namespace

std::string Monitor::statusPreview(const Payload& item) {
  // Only the status file's preview is ever shown, so only that much is
  // kept: cutting it again gives the same preview.
  if (const auto* text = std::get_if<TextPayload>(&item)) {
    return base::CutBytes(text->Content, kPreviewBytes, "...");
  }
  return "[IMAGE]";
}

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
    lastContent_ = preview;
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

}  // namespace darv::clipboard
