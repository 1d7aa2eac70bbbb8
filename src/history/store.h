// The local history: history.jsonl in the state directory, one JSON object
// per line ({"id","content","type","timestamp","nas_path"}), oldest first.
// The file compacts itself to the newest maxEntries entries once it has
// grown past twice that many lines.
//
// Thread safety: every operation holds the store's mutex for its whole run,
// so one Store may be shared by any number of threads. Other processes may
// read the same file through stores of their own; only the daemon appends.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace darv::history {

// The longest line the readers take, its line end included. The writer
// never writes a longer one (see ContentCut).
inline constexpr size_t kMaxLineBytes = 2 * 1024 * 1024;

struct Entry {
  std::string ID;
  std::string Content;
  std::string Type;
  base::Time Timestamp;
  std::string NASPath;
};

// One line of the file (no line end); decoding tolerates any RFC 3339 time
// and keeps its offset. Decode fails on anything that is not such an object.
std::string EncodeEntry(const Entry& e);
[[nodiscard]] base::Result<Entry> DecodeEntry(std::string_view line);

// An entry whose line would pass kMaxLineBytes (a long text of characters
// that JSON escapes, such as "<", grows up to six-fold) is stored with the
// longest head of its content that fits, at a character boundary, followed
// by a note of what was cut:
//   "<head>\n\n[cut: <kept> of <total> bytes; the full text is in the archive]"
// The whole text stays in the archived file at NASPath; restore reads it
// from there.
struct ContentCut {
  size_t kept;   // bytes of the head
  size_t total;  // bytes of the whole content
};
// The cut a stored content carries, if any.
std::optional<ContentCut> FindCut(std::string_view content);
// The entry as the store writes it: one line with its line end, at most
// kMaxLineBytes long, the content cut when it must be. Fails only when the
// other members alone leave no room.
[[nodiscard]] base::Result<std::string> EncodeLine(Entry e);

class Store {
 public:
  explicit Store(std::string path, int64_t max_entries = 1000);

  // Appends one line; an empty ID gets a fresh id (NewEntryID), unique in
  // the file: "YYYYMMDDhhmmss_xxxxxxxx", and for the second and later entry
  // appended in one second "YYYYMMDDhhmmss-N_xxxxxxxx" (N = 2, 3, ...), so
  // that the part before "_" (ShortID) tells each entry from the others.
  // The timestamp is always the time of appending. A content too long
  // for one line is cut (see ContentCut). A failed write leaves the file as
  // it was; a line left unfinished by someone else is ended first, so that
  // it cannot swallow the new one.
  [[nodiscard]] base::Status Append(Entry entry);
  // Up to n entries, newest first (empty for n <= 0 or a missing file).
  [[nodiscard]] base::Result<std::vector<Entry>> Recent(int64_t n);
  // The oldest entry whose ID begins with id; nullopt when none does.
  // A missing file is an error.
  [[nodiscard]] base::Result<std::optional<Entry>> Find(std::string_view id);
  // The entries id names, oldest first: those whose whole ID is id, else
  // those whose ShortID is id, else those whose ID begins with id. More than
  // one when id is ambiguous (ids that older histories share within one
  // second). A missing file is an error.
  [[nodiscard]] base::Result<std::vector<Entry>> Matching(std::string_view id);

  const std::string& path() const { return path_; }

 private:
  struct LineSpan {
    uint64_t offset;
    uint64_t length;  // without the line feed
  };
  // Bounds of every line; fails on a line of kMaxLineBytes or more.
  [[nodiscard]] static base::Result<std::vector<LineSpan>> scanLines(int fd);
  void ensureCount();                            // REQUIRES: mu_ held
  std::string newIdLocked(const base::Time& t);  // REQUIRES: mu_ held
  // The highest serial among the file's ids of that second (0 for none).
  int serialsLocked(std::string_view stamp);                 // REQUIRES: mu_ held
  [[nodiscard]] base::Status compact();                      // REQUIRES: mu_ held
  [[nodiscard]] base::Result<std::vector<Entry>> readAll();  // REQUIRES: mu_ held

  const std::string path_;
  const int64_t maxEntries_;
  std::mutex mu_;  // guards count_, counted_ and the file within this process
  int64_t count_ = 0;
  bool counted_ = false;
  // What new ids need to stay unique, from the count's pass over the file
  // and the appends since: the latest second of any id, and the highest
  // serial used in it. An append in a later second needs no look at the
  // file; only one in an earlier second (the clock went back) reads it.
  std::string maxStamp_;
  int maxSerial_ = 0;
};

// The id as the history command shows it: the part before "_" of a darv id
// ("YYYYMMDDhhmmss" or "YYYYMMDDhhmmss-N"), else its first 14 characters.
std::string_view ShortID(std::string_view id);

// A new identifier for an entry appended at t, the serial-th in its second
// (the first has no "-N").
std::string NewEntryID(const base::Time& t, int serial = 1);

// Rewrites the history file at path without the entries for which drop is
// true (remove.cpp); every other line stays byte for byte, lines that do
// not decode among them. The new file replaces the old one by rename; a
// line appended meanwhile (by the daemon, which holds no lock across
// processes) makes it start again, so that none is lost. Returns how many
// entries went; 0 without a file.
[[nodiscard]] base::Result<size_t> RemoveEntries(const std::string& path,
                                                 const std::function<bool(const Entry&)>& drop);

}  // namespace darv::history
