// The index on SQLite: its schema, its writes and its search.
#include "index/index.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <climits>

#include "base/files.h"
#include "index/internal.h"

namespace darv::index {
namespace {

// Raised whenever the schema changes; a writer then starts the file anew
// (it is a cache), a reader asks for a reindex.
constexpr int kVersion = 2;

// Rows are keyed by time (TimeKey) so that the full-text index, which walks
// its matches in row order, gives the newest first without sorting them.
// fts.name is the path for files whose content is not indexed (images,
// other files, texts too large to read), so that they are found by name.
// files.end1 and end2 are the last one and two characters of what fts
// holds of the row (its body, else its name), folded: with the trigrams'
// vocabulary they find the rows that hold a short word (LooksUpShort).
constexpr const char* kSchema = R"(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE files(
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  time TEXT NOT NULL,
  type TEXT NOT NULL,
  source TEXT NOT NULL,
  hash TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime TEXT NOT NULL,
  end1 TEXT NOT NULL,
  end2 TEXT NOT NULL);
CREATE INDEX files_end1 ON files(end1);
CREATE INDEX files_end2 ON files(end2);
CREATE VIRTUAL TABLE fts USING fts5(name, body, tokenize='trigram');
CREATE VIRTUAL TABLE vocab USING fts5vocab(fts, row);
)";

// A short word is first looked for in this many of the newest rows: a
// common word fills a page of hits there at once, and only a rarer one is
// worth a look at the vocabulary.
constexpr int64_t kProbeRows = 500;
// As many hits there make a word common.
constexpr int64_t kCommonHits = 20;
// A short word that begins more trigrams than this is read for in every row
// instead: it is common enough that most of the index would be read anyway.
constexpr int64_t kMaxLookupTerms = 400;
// Above every code point: the end of a range of terms that begin with a word.
constexpr std::string_view kPastLastRune = "\xF4\x90\x80\x80";

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// darv_has(name, body, word): whether the word occurs in either text, as
// Matcher matches it. The word is the same for every row of a statement,
// so its Matcher is kept with the statement while SQLite keeps it.
void HasFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto text = [&](int i) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    return t == nullptr ? std::string_view() : std::string_view(t, sqlite3_value_bytes(argv[i]));
  };
  auto* m = static_cast<Matcher*>(sqlite3_get_auxdata(ctx, 2));
  std::unique_ptr<Matcher> fresh;
  if (m == nullptr) {
    fresh = std::make_unique<Matcher>(text(2));
    m = fresh.get();
  }
  bool hit = m->In(text(0)) || m->In(text(1));
  // SQLite may run the destructor at once: hand it over after the last use.
  if (fresh) {
    sqlite3_set_auxdata(ctx, 2, fresh.release(), [](void* p) { delete static_cast<Matcher*>(p); });
  }
  sqlite3_result_int(ctx, hit);
}

std::string Column(sqlite3_stmt* s, int i) {
  const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return t == nullptr ? std::string() : std::string(t, sqlite3_column_bytes(s, i));
}

}  // namespace

struct Db {
  std::unique_ptr<sqlite3, DbClose> handle;
  std::string path;
  // The writer's statements, prepared on first use and kept.
  Stmt find, putFile, putText, delText, delFile, maxId, note;

  sqlite3* get() const { return handle.get(); }

  base::Error Err(std::string_view what) const {
    return base::Error(fmt::format("index {}: {}", what, sqlite3_errmsg(get())));
  }
  base::Result<Stmt> Prepare(std::string_view sql) const {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(get(), sql.data(), static_cast<int>(sql.size()), &s, nullptr) !=
        SQLITE_OK) {
      return base::Fail(Err("query"));
    }
    return Stmt(s);
  }
  base::Status Exec(const char* sql, std::string_view what) const {
    if (sqlite3_exec(get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return base::Fail(Err(what));
    }
    return {};
  }
  // Runs a statement that returns no rows; resets it for the next use.
  base::Status Step(sqlite3_stmt* s, std::string_view what) const {
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return base::Fail(Err(what));
    return {};
  }
  base::Result<int64_t> One(const char* sql) const {
    auto s = Prepare(sql);
    if (!s) return base::Fail(s.error());
    if (sqlite3_step(s->get()) != SQLITE_ROW) return base::Fail(Err("query"));
    return sqlite3_column_int64(s->get(), 0);
  }
};

namespace {

void BindText(sqlite3_stmt* s, int i, std::string_view v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// A write transaction that rolls back unless committed. IMMEDIATE takes the
// write lock at the start, so that two writers wait for each other through
// the busy timeout instead of failing on a lock upgrade.
class Transaction {
 public:
  explicit Transaction(const Db& db) : db_(db) {}
  ~Transaction() {
    if (open_) (void)db_.Exec("ROLLBACK", "rollback");
  }
  base::Status Begin() {
    if (auto st = db_.Exec("BEGIN IMMEDIATE", "begin"); !st) return st;
    open_ = true;
    return {};
  }
  base::Status Commit() {
    auto st = db_.Exec("COMMIT", "commit");
    if (st) open_ = false;
    return st;
  }

 private:
  const Db& db_;
  bool open_ = false;
};

// Whether, and under which id and time, a path is indexed.
struct PathRow {
  int64_t id;
  std::string time;
};

// The writes of one transaction, on the statements the connection keeps.
class Writer {
 public:
  explicit Writer(Db& db) : db_(db) {}

  base::Status Put(const Entry& e) {
    auto old = find(e.Path);
    if (!old) return base::Fail(old.error());
    int64_t id;
    if (*old && (*old)->time == e.Time) {
      id = (*old)->id;
      if (auto st = removeRow(id, false); !st) return st;
    } else {
      if (*old) {
        if (auto st = removeRow((*old)->id, true); !st) return st;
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
    if (auto st = db_.Step(*put, "write"); !st) return st;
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

// Creates or checks the schema. A writer replaces a file of another version.
base::Status EnsureSchema(Db& db, bool read_only) {
  auto version = db.One("PRAGMA user_version");
  if (!version) return base::Fail(version.error());
  if (*version == kVersion) return {};
  if (read_only) {
    return base::Failf("index {} is {}: run darv reindex", db.path,
                       *version == 0 ? "not set up yet" : "of another version");
  }
  Transaction tx(db);
  if (auto st = tx.Begin(); !st) return st;
  if (*version != 0) {
    for (const char* drop : {"DROP TABLE IF EXISTS vocab", "DROP TABLE IF EXISTS fts",
                             "DROP TABLE IF EXISTS files", "DROP TABLE IF EXISTS meta"}) {
      if (auto st = db.Exec(drop, "reset"); !st) return st;
    }
  }
  if (auto st = db.Exec(kSchema, "create"); !st) return st;
  std::string set = fmt::format("PRAGMA user_version = {}", kVersion);
  if (auto st = db.Exec(set.c_str(), "create"); !st) return st;
  return tx.Commit();
}

}  // namespace

Index::Index(std::unique_ptr<Db> db) : db_(std::move(db)) {}
Index::~Index() = default;

base::Result<std::unique_ptr<Index>> Index::Open(const std::string& path, const Options& opts) {
  if (opts.ReadOnly) {
    if (!base::PathExists(path)) return base::Failf("no index at {}", path);
  } else {
    // The file holds the user's archived texts: create it private, and keep
    // it so (SQLite gives its -wal and -shm files the same mode).
    auto fd = base::OpenFile(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (!fd) return base::FailWrap(fd.error(), "failed to open index");
    ::fchmod(fd->get(), 0600);
  }
  auto db = std::make_unique<Db>();
  db->path = path;
  sqlite3* handle = nullptr;
  int flags = (opts.ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
              SQLITE_OPEN_NOMUTEX;  // Index serialises its calls itself
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  db->handle.reset(handle);
  if (rc != SQLITE_OK) {
    return base::Failf("failed to open index {}: {}", path,
                       handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
  }
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_busy_timeout(handle, static_cast<int>(opts.BusyTimeout.count()));
  std::string pragmas = fmt::format("PRAGMA cache_size = -{};", opts.CacheKiB);
  if (opts.ReadOnly) {
    // Searches that read every text go faster through the page cache of
    // the system than through copies in SQLite's.
    pragmas += "PRAGMA mmap_size = 1073741824;";
  } else {
    pragmas += "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;";
  }
  if (auto st = db->Exec(pragmas.c_str(), "setup"); !st) {
    return base::FailWrap(st.error(), "failed to open index " + path);
  }
  if (sqlite3_create_function(handle, "darv_has", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                              HasFunction, nullptr, nullptr) != SQLITE_OK) {
    return base::Fail(db->Err("setup"));
  }
  if (auto st = EnsureSchema(*db, opts.ReadOnly); !st) return base::Fail(st.error());
  return std::unique_ptr<Index>(new Index(std::move(db)));
}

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
  for (const Entry& e : b.Put) {
    if (auto st = w.Put(e); !st) return st;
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

base::Result<int64_t> Index::Count() {
  std::lock_guard lock(mu_);
  return db_->One("SELECT count(*) FROM files");
}

base::Result<std::string> Index::Archive() {
  std::lock_guard lock(mu_);
  auto s = db_->Prepare("SELECT value FROM meta WHERE key = 'archive'");
  if (!s) return base::Fail(s.error());
  int rc = sqlite3_step(s->get());
  if (rc == SQLITE_ROW) return Column(s->get(), 0);
  if (rc != SQLITE_DONE) return base::Fail(db_->Err("read"));
  return std::string();
}

base::Status Index::SetArchive(const std::string& id) {
  std::lock_guard lock(mu_);
  Transaction tx(*db_);
  if (auto st = tx.Begin(); !st) return st;
  auto get = db_->Prepare("SELECT value FROM meta WHERE key = 'archive'");
  if (!get) return base::Fail(get.error());
  int rc = sqlite3_step(get->get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return base::Fail(db_->Err("read"));
  const std::string before = rc == SQLITE_ROW ? Column(get->get(), 0) : std::string();
  if (!before.empty() && before != id) {
    if (auto st = db_->Exec("DELETE FROM fts; DELETE FROM files;", "write"); !st) return st;
  }
  auto s = db_->Prepare("INSERT OR REPLACE INTO meta(key, value) VALUES('archive', ?)");
  if (!s) return base::Fail(s.error());
  BindText(s->get(), 1, id);
  if (auto st = db_->Step(s->get(), "write"); !st) return st;
  return tx.Commit();
}

void Index::Checkpoint() {
  std::lock_guard lock(mu_);
  (void)db_->Exec("PRAGMA wal_checkpoint(TRUNCATE)", "checkpoint");
}

base::Result<Hits> Index::Search(const Query& q) {
  std::vector<std::string> fts_words, fts_excluded;
  std::vector<const Term*> scanned;  // matched by reading the text
  std::vector<Matcher> shown;        // what the snippet marks
  for (const Term& t : q.Terms) {
    if (!t.Exclude) shown.emplace_back(t.Text);
    if (WordLength(t.Text) < kIndexedWord) {
      scanned.push_back(&t);
    } else {
      (t.Exclude ? fts_excluded : fts_words).push_back(FtsString(t.Text));
    }
  }
  const bool use_fts = !fts_words.empty();
  std::string match;
  // Without a word for the full-text index, a short word that it can look
  // up narrows the rows to read.
  const Term* lookup = nullptr;
  if (use_fts) {
    for (const auto& w : fts_words) match += (match.empty() ? "" : " AND ") + w;
    if (!fts_excluded.empty()) {
      std::string any;
      for (const auto& w : fts_excluded) any += (any.empty() ? "" : " OR ") + w;
      match = "(" + match + ") NOT (" + any + ")";
    }
  } else {
    for (const Term* t : scanned) {
      if (!t->Exclude && LooksUpShort(t->Text)) {
        lookup = t;
        break;
      }
    }
    // Without a word for the full-text index, excluded long words are read
    // for like the short ones.
    for (const Term& t : q.Terms) {
      if (t.Exclude && WordLength(t.Text) >= kIndexedWord) scanned.push_back(&t);
    }
  }

  // Only fragments written here enter the SQL; every user text is bound.
  // CROSS JOIN keeps the first table the outer loop: the full-text index
  // when it has words, so that it gives its matches newest first.
  std::string filter;
  if (!q.Type.empty()) filter += " AND f.type = ?4";
  for (size_t i = 0; i < scanned.size(); ++i) {
    filter += fmt::format(" AND {}darv_has(fts.name, fts.body, ?{})",
                          scanned[i]->Exclude ? "NOT " : "", 10 + i);
  }
  const auto range = KeyRange(q.Since, q.Until);
  const int64_t lo = range.first;
  const int64_t hi = range.second;
  // Binds what every form of the statement shares; the forms below add
  // ?1 and ?7 to ?9, or narrow ?2, as they need.
  auto bind = [&](sqlite3_stmt* s) {
    sqlite3_bind_int64(s, 2, lo);
    sqlite3_bind_int64(s, 3, hi);
    if (!q.Type.empty()) BindText(s, 4, q.Type);
    for (size_t i = 0; i < scanned.size(); ++i)
      BindText(s, static_cast<int>(10 + i), scanned[i]->Text);
  };
  auto run = [&](const std::string& from, const std::string& where, const std::string& order,
                 const auto& bind_more, bool count, int64_t limit,
                 int64_t offset) -> base::Result<Hits> {
    Hits hits;
    auto s = db_->Prepare("SELECT f.path, f.time, f.type, fts.name, fts.body" + from + where +
                          order + " LIMIT ?5 OFFSET ?6");
    if (!s) return base::Fail(s.error());
    bind(s->get());
    bind_more(s->get());
    sqlite3_bind_int64(s->get(), 5, limit > 0 ? limit : -1);
    sqlite3_bind_int64(s->get(), 6, offset);
    int rc;
    while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
      Hit h{Column(s->get(), 0), Column(s->get(), 1), Column(s->get(), 2), {}};
      std::string name = Column(s->get(), 3);
      std::string body = Column(s->get(), 4);
      h.Snippet = MakeSnippet(body.empty() ? name : body, shown, q.SnippetChars);
      hits.Items.push_back(std::move(h));
    }
    if (rc != SQLITE_DONE) return base::Fail(db_->Err("search"));
    if (count) {
      auto c = db_->Prepare("SELECT count(*)" + from + where);
      if (!c) return base::Fail(c.error());
      bind(c->get());
      bind_more(c->get());
      if (sqlite3_step(c->get()) != SQLITE_ROW) return base::Fail(db_->Err("search"));
      hits.Total = sqlite3_column_int64(c->get(), 0);
    }
    return hits;
  };
  auto none = [](sqlite3_stmt*) {};
  const int64_t offset = std::max<int64_t>(q.Offset, 0);

  std::lock_guard lock(mu_);
  if (use_fts) {
    return run(
        " FROM fts CROSS JOIN files f ON f.id = fts.rowid",
        " WHERE fts MATCH ?1 AND fts.rowid BETWEEN ?2 AND ?3" + filter,
        q.ByRank ? " ORDER BY fts.rank" : " ORDER BY fts.rowid DESC",
        [&](sqlite3_stmt* s) { BindText(s, 1, match); }, q.CountTotal, q.Limit, offset);
  }
  const std::string scan_from = " FROM files f CROSS JOIN fts ON fts.rowid = f.id";
  const std::string scan_where = " WHERE f.id BETWEEN ?2 AND ?3" + filter;
  const std::string newest = " ORDER BY f.id DESC";
  if (lookup != nullptr) {
    // The newest rows first: enough hits there are the answer, and a word
    // that is common there is read for everywhere (looking up its many
    // trigrams would read much of the index).
    auto floor = db_->Prepare(
        "SELECT id FROM files WHERE id BETWEEN ?1 AND ?2 ORDER BY id DESC LIMIT 1 OFFSET ?3");
    if (!floor) return base::Fail(floor.error());
    sqlite3_bind_int64(floor->get(), 1, lo);
    sqlite3_bind_int64(floor->get(), 2, hi);
    sqlite3_bind_int64(floor->get(), 3, kProbeRows);
    int rc = sqlite3_step(floor->get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return base::Fail(db_->Err("search"));
    // No such row: the range is small, and reading it all is cheap.
    if (rc == SQLITE_DONE) {
      return run(scan_from, scan_where, newest, none, q.CountTotal, q.Limit, offset);
    }
    const int64_t above = sqlite3_column_int64(floor->get(), 0);
    const int64_t wanted = q.Limit > 0 ? offset + q.Limit : 0;
    // The window's floor is the lower end of the key range (a bound that
    // ends the walk, where a further condition would only filter it).
    auto probe = run(
        scan_from, scan_where, newest,
        [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 2, above + 1); }, false,
        std::max(wanted, kCommonHits), 0);
    if (!probe) return probe;
    const auto found = static_cast<int64_t>(probe->Items.size());
    if (wanted > 0 && found >= wanted && !q.CountTotal) {
      probe->Items.erase(probe->Items.begin(), probe->Items.begin() + offset);
      probe->Items.resize(static_cast<size_t>(q.Limit));
      return probe;
    }
    if (found >= kCommonHits) {
      return run(scan_from, scan_where, newest, none, q.CountTotal, q.Limit, offset);
    }
    // The trigrams that begin with the word.
    const std::string word = Folded(lookup->Text);
    const std::string past = word + std::string(kPastLastRune);
    auto terms = db_->Prepare("SELECT term FROM vocab WHERE term >= ?1 AND term < ?2 LIMIT ?3");
    if (!terms) return base::Fail(terms.error());
    BindText(terms->get(), 1, word);
    BindText(terms->get(), 2, past);
    sqlite3_bind_int64(terms->get(), 3, kMaxLookupTerms + 1);
    std::string any;
    int64_t n = 0;
    while ((rc = sqlite3_step(terms->get())) == SQLITE_ROW) {
      const std::string term = Column(terms->get(), 0);
      // FTS5 reads its query up to a NUL: such a term is read for instead.
      if (term.find('\0') != std::string::npos) {
        n = kMaxLookupTerms + 1;
        break;
      }
      any += (any.empty() ? "" : " OR ") + FtsString(term);
      ++n;
    }
    if (rc != SQLITE_DONE) return base::Fail(db_->Err("search"));
    if (n <= kMaxLookupTerms) {
      // The rows that may hold the word, each read to be sure.
      std::string rows =
          "SELECT id FROM files WHERE end1 = ?8 UNION SELECT id FROM files WHERE end2 >= ?8 AND "
          "end2 < ?9";
      if (!any.empty()) rows = "SELECT rowid AS id FROM fts WHERE fts MATCH ?7 UNION " + rows;
      return run(
          " FROM (" + rows +
              ") c CROSS JOIN files f ON f.id = c.id CROSS JOIN fts ON fts.rowid = f.id",
          scan_where, newest,
          [&](sqlite3_stmt* s) {
            if (!any.empty()) BindText(s, 7, any);
            BindText(s, 8, word);
            BindText(s, 9, past);
          },
          q.CountTotal, q.Limit, offset);
    }
  }
  return run(scan_from, scan_where, newest, none, q.CountTotal, q.Limit, offset);
}

}  // namespace darv::index
