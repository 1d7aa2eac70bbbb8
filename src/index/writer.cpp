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
  int64_t id;
  std::string time;
};

// The writes of one transaction, on the statements the connection keeps.
class Writer {
 public:
  explicit Writer(Db& db) : db_(db) {}

  // The file's row, under the id its text then takes (PutText).
  base::Result<int64_t> PutFile(const Entry& e) {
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
    const std::string_view indexed = e.Body.empty() ? std::string_view(e.Path) : e.Body;
    BindText(*put, 9, FoldedEnd(indexed, 1));
    BindText(*put, 10, FoldedEnd(indexed, 2));
    if (auto st = db_.Step(*put, "write"); !st) return base::Fail(st.error());
    return id;
  }

  base::Status PutText(int64_t id, const Entry& e) {
    auto text = stmt(db_.putText, "INSERT INTO fts(rowid, name, body) VALUES(?, ?, ?)");
    if (!text) return base::Fail(text.error());
    sqlite3_bind_int64(*text, 1, id);
    BindText(*text, 2, e.Body.empty() ? std::string_view(e.Path) : std::string_view());
    BindText(*text, 3, e.Body);
    return db_.Step(*text, "write");
  }

  base::Status Remove(const std::string& path) {
    auto old = find(path);
    if (!old) return base::Fail(old.error());
    if (!*old) return {};
    return removeRow((*old)->id, true);
  }

  base::Status Note(const Listed& l) {
    auto s = stmt(db_.note, "UPDATE files SET size = ?, mtime = ? WHERE path = ?");
    if (!s) return base::Fail(s.error());
    sqlite3_bind_int64(*s, 1, l.Size);
    BindText(*s, 2, l.MTime);
    BindText(*s, 3, l.Path);
    return db_.Step(*s, "write");
  }

 private:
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
    auto s = stmt(db_.maxId, "SELECT max(id) FROM files WHERE id BETWEEN ? AND ?");
    if (!s) return base::Fail(s.error());
    sqlite3_bind_int64(*s, 1, key);
    sqlite3_bind_int64(*s, 2, key + kKeySlots - 1);
    int rc = sqlite3_step(*s);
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
  for (const Entry& e : b.Put) last[e.Path] = &e;
  for (const Entry& e : b.Put) {
    if (last[e.Path] != &e) continue;
    auto id = w.PutFile(e);
    if (!id) return base::Fail(id.error());
    texts.emplace_back(*id, &e);
  }
  std::sort(texts.begin(), texts.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [id, e] : texts) {
    if (auto st = w.PutText(id, *e); !st) return st;
  }
  for (const Listed& l : b.Note) {
    if (auto st = w.Note(l); !st) return st;
  }
  return tx.Commit();
}

base::Result<std::vector<Listed>> Index::Known() {
  std::lock_guard lock(mu_);
  auto s = db_->Prepare("SELECT path, size, mtime FROM files");
  if (!s) return base::Fail(s.error());
  std::vector<Listed> out;
  int rc;
  while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
    out.push_back({Column(s->get(), 0), sqlite3_column_int64(s->get(), 1), Column(s->get(), 2)});
  }
  if (rc != SQLITE_DONE) return base::Fail(db_->Err("read"));
  return out;
}

}  // namespace darv::index
