// The rows of archived files: adding, replacing, removing and noting them,
// and listing them for a reindex.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "index/db.h"
#include "index/index.h"
#include "index/internal.h"

namespace darv::index {
namespace {

// Whether, and under which id and time, a path is indexed.
struct PathRow {
  // Both the row's key in files and the rowid of its text in fts, so the two must change together.
  int64_t id;
  // Compared with a new entry's time to decide whether the id can stay.
  std::string time;
};

// The writes of one transaction, on the statements the connection keeps.
class Writer {
 public:
  explicit Writer(Db& db) : db_(db) {}

  // The file's row, under the id its text then takes (PutText).
  base::Result<int64_t> PutFile(const Entry& e, std::string_view body) {
    // An unchanged time keeps the id: only the text goes, and the INSERT OR REPLACE below
    // overwrites the files row. With another time both rows go and a new id is taken, as ids are
    // grouped by time. Either way no text is left under the returned id, and the caller must add
    // one with PutText in the same transaction.
    auto old = find(e.Path);
    if (!old) return base::Fail(old.error());
    int64_t id;
    if (*old && (*old)->time == e.Time) {
      id = (*old)->id;
      if (auto st = removeRow(id, false); !st) return base::Fail(st.error());
    } else {
      if (*old) {
        if (auto st = removeRow((*old)->id, true); !st) return base::Fail(st.error());
      }
      auto next = freeId(e.Time);
      if (!next) return base::Fail(next.error());
      id = *next;
    }
    auto put = stmt(db_.putFile,
                    "INSERT OR REPLACE INTO files(id, path, time, type, source, hash, size, mtime, "
                    "end1, end2) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!put) return base::Fail(put.error());
    sqlite3_bind_int64(*put, 1, id);
    BindText(*put, 2, e.Path);
    BindText(*put, 3, e.Time);
    BindText(*put, 4, e.Type);
    BindText(*put, 5, e.Source);
    BindText(*put, 6, e.Hash);
    sqlite3_bind_int64(*put, 7, e.Size);
    BindText(*put, 8, e.MTime);
    // Without a body the two ends come from the path, so they describe what the file is found by.
    const std::string_view indexed = body.empty() ? std::string_view(e.Path) : body;
    BindText(*put, 9, FoldedEnd(indexed, 1));
    BindText(*put, 10, FoldedEnd(indexed, 2));
    if (auto st = db_.Step(*put, "write"); !st) return base::Fail(st.error());
    return id;
  }

  // A text is found by its body, anything else by its path and an image
  // also by its recognised text (body); every row by its type's mark.
  base::Status PutText(int64_t id, const Entry& e, std::string_view body) {
    auto text = stmt(db_.putText, "INSERT INTO fts(rowid, name, body, mark) VALUES(?, ?, ?, ?)");
    if (!text) return base::Fail(text.error());
    sqlite3_bind_int64(*text, 1, id);
    // A text file with no body falls back to its path, or nothing would find it.
    const bool by_body = e.Type == "text" && !body.empty();
    BindText(*text, 2, by_body ? std::string_view() : std::string_view(e.Path));
    BindText(*text, 3, body);
    BindText(*text, 4, TypeMark(e.Type));
    return db_.Step(*text, "write");
  }

  // The recognised text of an image's content hash, if any.
  base::Result<std::optional<std::string>> Recognized(const std::string& hash) {
    auto s = stmt(db_.recognized, "SELECT text FROM ocr WHERE hash = ?");
    if (!s) return base::Fail(s.error());
    BindText(*s, 1, hash);
    // No value means the hash was never recognised; an empty string means it was, and the image
    // holds no text.
    std::optional<std::string> text;
    int rc = sqlite3_step(*s);
    if (rc == SQLITE_ROW) text = Column(*s, 0);
    // Reset only after the column is read, since a reset invalidates the row's values. It also
    // leaves the kept statement ready for its next binding.
    sqlite3_reset(*s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return base::Fail(db_.Err("read"));
    return text;
  }

  base::Status Remove(const std::string& path) {
    auto old = find(path);
    if (!old) return base::Fail(old.error());
    // A path that is not indexed counts as removed.
    if (!*old) return {};
    return removeRow((*old)->id, true);
  }

  // Changes size and mtime only; id, time and text stay. A path without a row updates nothing and
  // still succeeds.
  base::Status Note(const Listed& l) {
    auto s = stmt(db_.note, "UPDATE files SET size = ?, mtime = ? WHERE path = ?");
    if (!s) return base::Fail(s.error());
    sqlite3_bind_int64(*s, 1, l.Size);
    BindText(*s, 2, l.MTime);
    BindText(*s, 3, l.Path);
    return db_.Step(*s, "write");
  }

 private:
  // Prepares the statement on first use and keeps it in the connection's slot, so later Writers
  // reuse it. The sql is ignored once the slot is filled: a slot must always be passed the same
  // text. The pointer returned is borrowed, the slot owns it.
  base::Result<sqlite3_stmt*> stmt(Stmt& slot, const char* sql) {
    if (!slot) {
      auto s = db_.Prepare(sql);
      if (!s) return base::Fail(s.error());
      slot = std::move(*s);
    }
    return slot.get();
  }

  base::Result<std::optional<PathRow>> find(const std::string& path) {
    auto s = stmt(db_.find, "SELECT id, time FROM files WHERE path = ?");
    if (!s) return base::Fail(s.error());
    BindText(*s, 1, path);
    std::optional<PathRow> row;
    int rc = sqlite3_step(*s);
    if (rc == SQLITE_ROW) row = PathRow{sqlite3_column_int64(*s, 0), Column(*s, 1)};
    sqlite3_reset(*s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return base::Fail(db_.Err("read"));
    return row;
  }

  // Deletes the text and, with file_too, the files row. PutFile passes false when it is about to
  // overwrite that row under the same id.
  base::Status removeRow(int64_t id, bool file_too) {
    auto text = stmt(db_.delText, "DELETE FROM fts WHERE rowid = ?");
    if (!text) return base::Fail(text.error());
    sqlite3_bind_int64(*text, 1, id);
    if (auto st = db_.Step(*text, "write"); !st) return st;
    if (!file_too) return {};
    auto file = stmt(db_.delFile, "DELETE FROM files WHERE id = ?");
    if (!file) return base::Fail(file.error());
    sqlite3_bind_int64(*file, 1, id);
    return db_.Step(*file, "write");
  }

  // The first free key of the time's second; past its slots (ten thousand
  // files stamped with one second), any free key.
  base::Result<int64_t> freeId(const std::string& time) {
    const int64_t key = TimeKey(time);
    // Looks at the highest id in the range only, so a hole left by a removed file is not filled:
    // with key, key + 1 and key + 3 taken, the result is key + 4.
    auto s = stmt(db_.maxId, "SELECT max(id) FROM files WHERE id BETWEEN ? AND ?");
    if (!s) return base::Fail(s.error());
    sqlite3_bind_int64(*s, 1, key);
    sqlite3_bind_int64(*s, 2, key + kKeySlots - 1);
    int rc = sqlite3_step(*s);
    // max() over no rows still returns one row, holding NULL. The type has to be asked, because
    // column_int64 would read that NULL as 0. For the same reason a step that gives no row is an
    // error here.
    bool none = rc == SQLITE_ROW && sqlite3_column_type(*s, 0) == SQLITE_NULL;
    int64_t last = rc == SQLITE_ROW ? sqlite3_column_int64(*s, 0) : 0;
    sqlite3_reset(*s);
    if (rc != SQLITE_ROW) return base::Fail(db_.Err("read"));
    if (none) return key;
    if (last + 1 < key + kKeySlots) return last + 1;
    auto top = db_.One("SELECT coalesce(max(id), 0) + 1 FROM files");
    if (!top) return base::Fail(top.error());
    return *top;
  }

  Db& db_;
};

}  // namespace

base::Status Index::Put(const Entry& e) {
  Batch b;
  b.Put.push_back(e);
  return Apply(b);
}

// Runs as one transaction under mu_: removals, files' rows, texts, then notes. A path both removed
// and put therefore ends up indexed. A failing step returns before Commit.
base::Status Index::Apply(const Batch& b) {
  std::lock_guard lock(mu_);
  Transaction tx(*db_);
  if (auto st = tx.Begin(); !st) return st;
  Writer w(*db_);
  for (const std::string& p : b.Remove) {
    if (auto st = w.Remove(p); !st) return st;
  }
  // The files' rows first, then their texts in the order of their keys:
  // FTS5 writes out what it holds of the transaction whenever another
  // table's statement opens a savepoint, or a row's key is below the last
  // one's, and the texts in listing order, or between the files' rows,
  // would each make a segment of their own.
  std::vector<std::pair<int64_t, const Entry*>> texts;
  texts.reserve(b.Put.size());
  // A path put twice keeps its last entry.
  std::unordered_map<std::string_view, const Entry*> last;
  // Keys and pointers refer into b.Put, which stays unchanged throughout. With entries A and B for
  // one path, last holds B, and both loops below skip A.
  for (const Entry& e : b.Put) last[e.Path] = &e;
  // Images whose content was recognised before get that text, looked up
  // before anything is written.
  std::unordered_map<const Entry*, std::string> recognized;
  for (const Entry& e : b.Put) {
    // An image that brings its own text keeps it, and one without a hash has nothing to look up.
    if (e.Type != "image" || !e.Body.empty() || e.Hash.empty() || last[e.Path] != &e) continue;
    auto text = w.Recognized(e.Hash);
    if (!text) return base::Fail(text.error());
    if (*text) recognized.emplace(&e, std::move(**text));
  }
  // PutFile and PutText both take the body from here, so a file's stored ends and its text agree.
  // The views point into recognized or the entry, so recognized must not change from here on.
  auto body = [&](const Entry& e) -> std::string_view {
    auto it = recognized.find(&e);
    return it == recognized.end() ? std::string_view(e.Body) : std::string_view(it->second);
  };
  for (const Entry& e : b.Put) {
    if (last[e.Path] != &e) continue;
    // Each row is written before the next id is chosen, so two files of the same second get
    // different ids.
    auto id = w.PutFile(e, body(e));
    if (!id) return base::Fail(id.error());
    texts.emplace_back(*id, &e);
  }
  std::sort(texts.begin(), texts.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [id, e] : texts) {
    if (auto st = w.PutText(id, *e, body(*e)); !st) return st;
  }
  // Notes come last, so for a path that is also in Put the noted size and mtime win.
  for (const Listed& l : b.Note) {
    if (auto st = w.Note(l); !st) return st;
  }
  return tx.Commit();
}

// Takes the lock itself; Apply, which already holds mu_, calls the Writer's method instead.
base::Result<std::optional<std::string>> Index::Recognized(const std::string& hash) {
  std::lock_guard lock(mu_);
  return Writer(*db_).Recognized(hash);
}

// Keeps the text under the content's hash, then, if path is an indexed image, gives its row that
// hash and replaces its text under the same id.
base::Status Index::PutRecognized(const std::string& path, const std::string& hash,
                                  const std::string& text) {
  std::lock_guard lock(mu_);
  Transaction tx(*db_);
  if (auto st = tx.Begin(); !st) return st;
  auto keep = db_->Prepare("INSERT OR REPLACE INTO ocr(hash, text) VALUES(?, ?)");
  if (!keep) return base::Fail(keep.error());
  BindText(keep->get(), 1, hash);
  BindText(keep->get(), 2, text);
  if (auto st = db_->Step(keep->get(), "write"); !st) return st;
  auto row = db_->Prepare("SELECT id FROM files WHERE path = ? AND type = 'image'");
  if (!row) return base::Fail(row.error());
  BindText(row->get(), 1, path);
  int rc = sqlite3_step(row->get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return base::Fail(db_->Err("read"));
  // Without such a row the text is still kept, and a later Apply of an image with this hash finds
  // it.
  if (rc == SQLITE_ROW) {
    const int64_t id = sqlite3_column_int64(row->get(), 0);
    const std::string_view indexed = text.empty() ? std::string_view(path) : text;
    auto file = db_->Prepare("UPDATE files SET hash = ?, end1 = ?, end2 = ? WHERE id = ?");
    if (!file) return base::Fail(file.error());
    BindText(file->get(), 1, hash);
    BindText(file->get(), 2, FoldedEnd(indexed, 1));
    BindText(file->get(), 3, FoldedEnd(indexed, 2));
    sqlite3_bind_int64(file->get(), 4, id);
    if (auto st = db_->Step(file->get(), "write"); !st) return st;
    // The old text goes first, since the new one is inserted under the same rowid.
    auto del = db_->Prepare("DELETE FROM fts WHERE rowid = ?");
    if (!del) return base::Fail(del.error());
    sqlite3_bind_int64(del->get(), 1, id);
    if (auto st = db_->Step(del->get(), "write"); !st) return st;
    auto put = db_->Prepare("INSERT INTO fts(rowid, name, body, mark) VALUES(?, ?, ?, ?)");
    if (!put) return base::Fail(put.error());
    sqlite3_bind_int64(put->get(), 1, id);
    // Name and body are both filled, as PutText does for an image, so it is found by path as well
    // as by text.
    BindText(put->get(), 2, path);
    BindText(put->get(), 3, text);
    BindText(put->get(), 4, TypeMark("image"));
    if (auto st = db_->Step(put->get(), "write"); !st) return st;
  }
  // The SELECT stopped on its row; resetting it ends that read before the commit.
  sqlite3_reset(row->get());
  return tx.Commit();
}

// Lists images with no hash yet or whose hash has no ocr row, highest id first. An ocr row with
// empty text counts as recognised, so an image without any writing is not listed again.
base::Result<std::vector<Unrecognized>> Index::ListUnrecognized() {
  std::lock_guard lock(mu_);
  auto s = db_->Prepare(
      "SELECT path, hash, size FROM files f WHERE type = 'image' AND (hash = '' OR NOT EXISTS "
      "(SELECT 1 FROM ocr o WHERE o.hash = f.hash)) ORDER BY id DESC");
  if (!s) return base::Fail(s.error());
  std::vector<Unrecognized> out;
  int rc;
  while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
    out.push_back({Column(s->get(), 0), Column(s->get(), 1), sqlite3_column_int64(s->get(), 2)});
  }
  // Anything but SQLITE_DONE means the listing broke off, and a partial list is not returned.
  if (rc != SQLITE_DONE) return base::Fail(db_->Err("read"));
  return out;
}

// An empty folder lists every file.
base::Result<std::vector<Listed>> Index::Known(std::string_view folder) {
  std::lock_guard lock(mu_);
  auto s = db_->Prepare(folder.empty()
                            ? "SELECT path, size, mtime FROM files"
                            : "SELECT path, size, mtime FROM files WHERE substr(path, 1, ?2) = ?1");
  if (!s) return base::Fail(s.error());
  std::string prefix;
  if (!folder.empty()) {
    // The slash keeps out siblings that share the start of the name: "docs" becomes "docs/", which
    // "docs2/a.txt" does not match. The folder must come without a slash of its own at the end.
    prefix = std::string(folder) + "/";
    BindText(s->get(), 1, prefix);
    sqlite3_bind_int64(s->get(), 2, static_cast<int64_t>(prefix.size()));
  }
  std::vector<Listed> out;
  int rc;
  while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
    out.push_back({Column(s->get(), 0), sqlite3_column_int64(s->get(), 1), Column(s->get(), 2)});
  }
  if (rc != SQLITE_DONE) return base::Fail(db_->Err("read"));
  return out;
}

}  // namespace darv::index
