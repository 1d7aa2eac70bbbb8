// The outbox: every item the daemon takes waits here, one durable file
// each, from the moment it is taken until it is archived. An item whose
// archiving fails for good, or whose process ends first, stays until the
// archive host takes it: nothing is lost while the NAS is away or the
// daemon is killed, and nothing queued is ever dropped. The daemon writes
// and drains; the status command and the web console only count.
//
// Files: <dir>/<capture-nanos>_<random>.item, owner-only, written through a
// temporary file, fsync and rename. Each is a one-line JSON header (the
// item's kind, source, capture time, MD5 and size) followed by the item's
// bytes as they are, so it archives later exactly as it would have been
// archived then, and writing it costs no more than the bytes' copy to the
// disk. The records of earlier versions (<...>.json: one JSON object with
// the bytes in base64) are still read. A file that cannot be decoded is
// moved to <dir>/bad/ with a warning. A done record's file is kept as
// <dir>/.spare and written over by the next record.
//
// One owner per record: whoever writes a record holds it (a Claim) while it
// archives the item; the drain claims only records that nobody holds, so a
// record is never archived by two owners at once. After a restart nothing
// is held.
#pragma once

#include <cstdint>
#include <memory>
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
  // The content's MD5 (base::Md5Hex), computed once where the item is made
  // and carried along; empty when nobody computed it yet (HashOf then does).
  std::string hash;
};

// The item's content hash: its own, or computed now when it has none.
std::string HashOf(const Item& item);

// One outbox file's text, and back. Encode gives the header line alone
// when with_content is false (Put writes the content after it as it is).
// Decode reads records of this version and of earlier ones.
std::string Encode(const Item& item, bool with_content = true);
[[nodiscard]] base::Result<Item> Decode(std::string_view text);

// The holds of one outbox, shared with its claims (outbox.cpp).
struct Holds;

// One record held by one owner, who archives its item; move-only.
// Destroying a claim lets go of the record and leaves it for the drain (or
// the next run). Any thread; one thread at a time per claim.
class Claim {
 public:
  Claim(Claim&& o) noexcept = default;
  Claim& operator=(Claim&& o) noexcept;
  ~Claim();

  const std::string& path() const { return path_; }
  // Writes the item over the record (temporary file, fsync, rename), for an
  // item that changed after it was written: a text that gained its title.
  [[nodiscard]] base::Status Replace(const Item& item) const;
  // The item is archived, or the host held it already: the record goes and
  // the claim lets go. The removal (a rename to the spare, or an unlink) is
  // not made durable: should it be lost, the next run finds the item
  // archived and skips it.
  void Done();

 private:
  friend class Outbox;
  Claim(std::shared_ptr<Holds> holds, std::string path)
      : holds_(std::move(holds)), path_(std::move(path)) {}
  void release();

  std::shared_ptr<Holds> holds_;  // null once released
  std::string path_;
};

// The daemon's outbox folder. Thread-safe.
class Outbox {
 public:
  static constexpr int64_t kDefaultMaxBytes = int64_t{256} << 20;

  // max_bytes bounds the files' total size (kDefaultMaxBytes when not
  // positive). The folder is created (0700) with the first item.
  Outbox(std::string dir, int64_t max_bytes);

  // Writes the item's record, durable once this returns, and hands it to the
  // caller. Fails (and the caller logs) when the bound would be passed or
  // the file cannot be written.
  [[nodiscard]] base::Result<Claim> Put(const Item& item);
  // Claims every waiting record that nobody holds, oldest capture first.
  std::vector<Claim> ClaimWaiting();
  // Paths of the records, held or not, oldest capture first.
  std::vector<std::string> List() const;
  // Reads one record; a file that does not decode is moved aside to bad/
  // (with a "[WARN] " line) and nullopt returned.
  std::optional<Item> Load(const std::string& path) const;
  size_t Count() const { return List().size(); }
  const std::string& dir() const { return dir_; }

 private:
  const std::string dir_;
  const int64_t max_bytes_;
  const std::shared_ptr<Holds> holds_;
  mutable std::mutex mu_;  // serialises Put's size check and write
};

// The items waiting in the outbox folder dir, as List would find them (0
// when there is no folder). For readers that do not own the outbox.
size_t Count(const std::string& dir);

}  // namespace darv::outbox
