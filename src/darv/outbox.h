// The outbox: items whose archiving failed for good wait here, one durable
// file each, until the archive host is back. Nothing is lost while the NAS
// is away; nothing already queued is ever dropped.
//
// Files: <dir>/<capture-nanos>_<random>.json, owner-only, written through a
// temporary file, fsync and rename. Each holds the item's type, source,
// capture time, MD5 and its bytes in base64, so it archives later exactly
// as it would have been archived then. A file that cannot be decoded is
// moved to <dir>/bad/ with a warning.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace darv::app {

struct OutboxItem {
  std::string type;    // "text" or "image"
  std::string source;  // "clipboard" (published after archiving) or "relay"
  base::Time timestamp;
  std::string content;  // the text, or the PNG bytes
};

std::string EncodeOutboxItem(const OutboxItem& item);
[[nodiscard]] base::Result<OutboxItem> DecodeOutboxItem(std::string_view text);

class Outbox {
 public:
  static constexpr int64_t kDefaultMaxBytes = int64_t{256} << 20;

  Outbox(std::string dir, int64_t max_bytes);

  // Queues the item. Fails (and the caller logs) when the bound would be
  // passed or the file cannot be written.
  [[nodiscard]] base::Status Put(const OutboxItem& item);
  // Paths of the waiting items, oldest capture first.
  std::vector<std::string> List() const;
  // Reads one queued item; a file that does not decode is moved aside to
  // bad/ (with a "[WARN] " line) and nullopt returned.
  std::optional<OutboxItem> Load(const std::string& path) const;
  void Remove(const std::string& path) const;
  size_t Count() const { return List().size(); }
  const std::string& dir() const { return dir_; }

 private:
  const std::string dir_;
  const int64_t max_bytes_;
  mutable std::mutex mu_;  // serialises Put's size check and write
};

// Queued items in the outbox of the state directory (0 when there is none).
size_t CountOutbox(const std::string& dir);

}  // namespace darv::app
