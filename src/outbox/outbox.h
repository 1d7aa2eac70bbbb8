// The outbox: items whose archiving failed for good wait here, one durable
// file each, until the archive host is back. Nothing is lost while the NAS
// is away; nothing already queued is ever dropped. The daemon queues and
// drains; the status command and the web console only count.
//
// Files: <dir>/<capture-nanos>_<random>.json, owner-only, written through a
// temporary file, fsync and rename. Each holds the item's kind, source,
// capture time, MD5 and its bytes in base64, so it archives later exactly
// as it would have been archived then. A file that cannot be decoded is
// moved to <dir>/bad/ with a warning.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace darv::outbox {

enum class Kind { kText, kImage };
// A clipboard item is published once archived; a relay text never is.
enum class Source { kClipboard, kRelay };

// The names the history, the log lines and the outbox files use: "text",
// "image"; "clipboard", "relay".
std::string_view KindName(Kind kind);
std::string_view SourceName(Source source);

// One item on its way to the archive host, as the daemon archives it and as
// the outbox keeps it.
struct Item {
  Kind kind = Kind::kText;
  Source source = Source::kClipboard;
  base::Time timestamp;  // its day picks the archive folder
  std::string content;   // the text, or the PNG bytes
};

// One outbox file's text, and back.
std::string Encode(const Item& item);
[[nodiscard]] base::Result<Item> Decode(std::string_view text);

// The daemon's outbox folder. Thread-safe.
class Outbox {
 public:
  static constexpr int64_t kDefaultMaxBytes = int64_t{256} << 20;

  // max_bytes bounds the files' total size (kDefaultMaxBytes when not
  // positive). The folder is created (0700) with the first item.
  Outbox(std::string dir, int64_t max_bytes);

  // Queues the item. Fails (and the caller logs) when the bound would be
  // passed or the file cannot be written.
  [[nodiscard]] base::Status Put(const Item& item);
  // Paths of the waiting items, oldest capture first.
  std::vector<std::string> List() const;
  // Reads one queued item; a file that does not decode is moved aside to
  // bad/ (with a "[WARN] " line) and nullopt returned.
  std::optional<Item> Load(const std::string& path) const;
  void Remove(const std::string& path) const;
  size_t Count() const { return List().size(); }
  const std::string& dir() const { return dir_; }

 private:
  const std::string dir_;
  const int64_t max_bytes_;
  mutable std::mutex mu_;  // serialises Put's size check and write
};

// The items waiting in the outbox folder dir, as List would find them (0
// when there is no folder). For readers that do not own the outbox.
size_t Count(const std::string& dir);

}  // namespace darv::outbox
