// The search index of the archive: a local SQLite database (FTS5 with the
// trigram tokenizer, so that words match as substrings, Chinese included)
// that holds one row per archived file: its path below the archive's base,
// date and time, type, source, content hash and, for a text, the text
// without its front matter. It is only a cache of the archive: deleting it
// loses nothing that a reindex cannot read back from the host.
//
// The file is the user's alone (0600) and runs in WAL mode, so readers never
// wait for the writer and any number of processes may read while one writes;
// writers of several processes (the daemon, a reindex) take turns on
// SQLite's write lock, each change one transaction.
//
// Threads: an Index may be used from any thread; its calls are serialised
// on its one connection. Each process opens its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace darv::index {

// One file of the archive as the index holds it.
struct Entry {
  std::string Path;    // below the archive's base: "2025/04/20/183136_note.md"
  std::string Time;    // "YYYY-MM-DD HH:MM:SS", the archive's wall clock
  std::string Type;    // "text", "image" or "file" (TypeOf)
  std::string Source;  // the front matter's source; "" when the file has none
  // A text's front matter's content hash, an image's content hash when
  // darv wrote or read it; "" when none.
  std::string Hash;
  // A text without its front matter, or the text recognised in an image
  // (valid UTF-8); "" otherwise. An image put with an empty Body and a Hash
  // whose text was recognised before gets that text.
  std::string Body;
  // The file as the host last listed it; -1 and "" for a row that darv
  // itself added when it wrote the file (a reindex then trusts the row and
  // only notes the listing).
  int64_t Size = -1;
  std::string MTime;
};

// The type of an archive file by its name: "text" for .md, .markdown and
// .txt, "image" for .png, .jpg, .jpeg, .gif and .webp, "file" otherwise.
std::string TypeOf(std::string_view path);

// A text file's body: what follows a leading front matter block (a "---"
// line, then lines up to the next "---" line) and the one empty line darv
// writes after it; the whole file when it has none.
std::string_view StripFrontMatter(std::string_view file);

// The entry for a file of the archive as a listing shows it: its path below
// the base, size and modification time (seconds since the epoch, as listed),
// and for a text its content. The time comes from the front matter's
// sync_time, else from a darv file name in a date folder
// (YYYY/MM/DD/HHMMSS_...), else from the modification time.
Entry FromFile(std::string path, int64_t size, std::string mtime, std::string_view content);

// The entry for a file darv has just archived: a text (its content hash
// computed here) or an image, with the capture time as the file's front
// matter or name records it ("YYYY-MM-DD HH:MM:SS"); content is the text
// or the image's bytes (its content hash is computed here too). Size and
// MTime stay unknown.
Entry FromArchived(std::string path, std::string time, bool image, std::string_view content);

// Bodies longer than this are cut to it (at a character boundary).
inline constexpr size_t kMaxBody = 4 << 20;

// What a reindex knows of an indexed file.
struct Listed {
  std::string Path;
  int64_t Size = -1;  // -1 and "" as in Entry
  std::string MTime;
};

// An image whose text has not been recognised yet (Index::Unrecognized).
struct Unrecognized {
  std::string Path;
  std::string Hash;   // "" when the index has not seen its content
  int64_t Size = -1;  // as listed; -1 when unknown
};

// One transaction's worth of changes.
struct Batch {
  std::vector<Entry> Put;           // added, or replacing the row of the same path
  std::vector<std::string> Remove;  // paths
  std::vector<Listed> Note;         // size and time of rows whose content stays
};

// A search word: a word or a phrase, matched as a case-insensitive
// substring; an excluded one must not occur.
struct Term {
  std::string Text;
  bool Exclude = false;
};

// Reads the words of a search as typed: white space separates words,
// "double quotes" make a phrase one word (an unclosed quote runs to the end),
// and a "-" in front of a word or phrase excludes it. Never fails: every
// character is taken literally.
std::vector<Term> ParseQuery(std::string_view q);

// The bounds of a search: a word (or phrase) of more bytes, or more words,
// are refused rather than searched for.
inline constexpr size_t kMaxWordBytes = 512;
inline constexpr size_t kMaxWords = 32;
// Why the words cannot be searched for ("a search word is longer than 512
// bytes", "more than 32 search words"); nullopt when they can.
std::optional<std::string> QueryProblem(const std::vector<Term>& terms);

// A --since or --until value: YYYY, YYYY-MM, YYYY-MM-DD, optionally followed
// by " HH", " HH:MM" or " HH:MM:SS" ("/" may stand for "-" and "T" for the
// space). nullopt when it is none of these. The value is the digits.
std::optional<std::string> ParseDate(std::string_view s);

struct Query {
  std::vector<Term> Terms;
  std::string Since;   // digits from ParseDate, "" for no bound; inclusive
  std::string Until;   // likewise; the whole period it names is included
  std::string Type;    // "" for every type
  int64_t Limit = 20;  // 0 for no limit
  int64_t Offset = 0;
  bool ByRank = false;      // relevance instead of newest first
  bool CountTotal = false;  // fill Hits::Total
  size_t SnippetChars = 80;
};

struct Hit {
  std::string Path, Time, Type;
  // One line around the first match: pieces that alternate between plain
  // and matched text, beginning with plain text ("" when the line begins
  // with a match). Line breaks and runs of white space read as one space.
  std::vector<std::string> Snippet;
};

struct Hits {
  std::vector<Hit> Items;
  int64_t Total = -1;  // every hit, beyond the limit; -1 unless asked for
};

struct Options {
  bool ReadOnly = false;
  int CacheKiB = 2048;  // SQLite's page cache
  // How long a write waits for another process's write to end.
  std::chrono::milliseconds BusyTimeout{5000};
};

struct Db;  // the SQLite connection (db.h)

class Index {
 public:
  // Opens (a writer creates) the index at path. A writer makes a missing
  // file 0600 and a file of another format version anew. A reader fails
  // with "no index at <path>" when there is no file.
  [[nodiscard]] static base::Result<std::unique_ptr<Index>> Open(const std::string& path,
                                                                 const Options& opts);
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Adds one file (or replaces the row of its path), one transaction.
  [[nodiscard]] base::Status Put(const Entry& e);
  // Applies a batch as one transaction.
  [[nodiscard]] base::Status Apply(const Batch& b);
  // Every indexed path with what a reindex compares; with a folder, only
  // the paths below it.
  [[nodiscard]] base::Result<std::vector<Listed>> Known(std::string_view folder = {});
  [[nodiscard]] base::Result<int64_t> Count();

  // Text in images. The text recognised in the image of a content hash,
  // nullopt when none was; "" for an image without text.
  [[nodiscard]] base::Result<std::optional<std::string>> Recognized(const std::string& hash);
  // Keeps an image's recognised text under its content hash and gives it to
  // the row of path, when there is one (one transaction).
  [[nodiscard]] base::Status PutRecognized(const std::string& path, const std::string& hash,
                                           const std::string& text);
  // The images whose text is not known: those never read, and those whose
  // content hash has no recognised text. Newest first.
  [[nodiscard]] base::Result<std::vector<Unrecognized>> ListUnrecognized();
  // The archive the rows were read from ("" while unknown: rows that only
  // the daemon added), and setting it, which first drops the rows of
  // another archive.
  [[nodiscard]] base::Result<std::string> Archive();
  [[nodiscard]] base::Status SetArchive(const std::string& id);
  // Writes the log back into the file and trims it (after a large change).
  void Checkpoint();

  // Files that hold every word and none of the excluded ones, newest first
  // (or by relevance). Words of 3 or more characters are looked up in the
  // full-text index; shorter ones are matched by reading the indexed text.
  // Words beyond the bounds above fail with QueryProblem's text.
  [[nodiscard]] base::Result<Hits> Search(const Query& q);

 private:
  explicit Index(std::unique_ptr<Db> db);
  std::mutex mu_;           // guards db_
  std::unique_ptr<Db> db_;  // guarded by mu_
};

}  // namespace darv::index
