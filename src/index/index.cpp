// The index file on SQLite: its schema, opening it, and what it records of
// the archive it was read from.
#include "index/index.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "base/files.h"
#include "index/db.h"
#include "index/internal.h"

namespace darv::index {
namespace {

// Raised whenever the schema changes; a writer then starts the file anew
// (it is a cache), a reader asks for a reindex. The versions that a writer
// brings forward instead keep the rows and the recognised texts.
constexpr int kVersion = 5;
// The version before the recognised texts' table, which a writer adds.
constexpr int kVersionBeforeOcr = 3;
// The version before the types' marks in the full-text index, which a
// writer makes anew with them.
constexpr int kVersionBeforeMarks = 4;

// Rows are keyed by time (TimeKey) so that the full-text index, which walks
// its matches in row order, gives the newest first without sorting them.
// fts.name is the path for files whose content is not indexed (images,
// other files, texts too large to read), so that they are found by name.
// fts.mark is the row's type as TypeMark spells it, so that a search of one
// type intersects its words with the rows of that type in the full-text
// index instead of reading every row that holds them.
// The full-text index keeps which rows hold each trigram, not where
// (detail=none): a third of the size and three times the speed of writing
// the positions, and a word of more than three characters is confirmed by
// reading the rows that hold all its trigrams (Index::Search). Its pending
// trigrams are written out once per transaction up to hashsize, so that a
// reindex batch makes one segment rather than dozens.
// files.end1 and end2 are the last one and two characters of what fts
// holds of the row (its body, else its name), folded: with the trigrams'
// vocabulary they find the rows that hold a short word (LooksUpShort).
// files_type walks the rows of one type newest first.
// An image's fts.body is the text recognised in it; ocr keeps every
// recognised text by the image's content hash, so that no image is
// recognised twice (a copy archived again, a row read anew by a reindex).
constexpr const char* kOcrSchema = R"(
CREATE TABLE ocr(hash TEXT PRIMARY KEY, text TEXT NOT NULL) WITHOUT ROWID;
)";
constexpr const char* kFtsSchema = R"(
CREATE VIRTUAL TABLE fts USING fts5(name, body, mark, tokenize='trigram', detail=none);
INSERT INTO fts(fts, rank) VALUES('hashsize', 33554432);
CREATE VIRTUAL TABLE vocab USING fts5vocab(fts, row);
)";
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
CREATE INDEX files_type ON files(type);
)";

// Gives an index without the types' marks a full-text index with them: its
// texts are read into a temporary table (outside the file), the old index
// goes and the new one is written from them, in the pages the old one
// left, so that the file does not grow by a second copy. Rows, recognised
// texts and their table stay as they are.
base::Status AddMarks(Db& db) {
  if (auto st = db.Exec("CREATE TEMP TABLE old_texts(id INTEGER PRIMARY KEY, name TEXT, body "
                        "TEXT, type TEXT);"
                        "INSERT INTO old_texts SELECT fts.rowid, fts.name, fts.body, f.type "
                        "FROM fts JOIN files f ON f.id = fts.rowid;"
                        "DROP TABLE vocab; DROP TABLE fts;",
                        "upgrade");
      !st) {
    return st;
  }
  if (auto st = db.Exec(kFtsSchema, "upgrade"); !st) return st;
  auto read = db.Prepare("SELECT id, name, body, type FROM old_texts ORDER BY id");
  if (!read) return base::Fail(read.error());
  auto put = db.Prepare("INSERT INTO fts(rowid, name, body, mark) VALUES(?, ?, ?, ?)");
  if (!put) return base::Fail(put.error());
  sqlite3_stmt* r = read->get();
  auto text = [r](int i) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(r, i));
    return t == nullptr ? std::string_view() : std::string_view(t, sqlite3_column_bytes(r, i));
  };
  int rc;
  while ((rc = sqlite3_step(r)) == SQLITE_ROW) {
    sqlite3_bind_int64(put->get(), 1, sqlite3_column_int64(r, 0));
    BindText(put->get(), 2, text(1));
    BindText(put->get(), 3, text(2));
    BindText(put->get(), 4, TypeMark(text(3)));
    if (auto st = db.Step(put->get(), "upgrade"); !st) return st;
  }
  if (rc != SQLITE_DONE) return base::Fail(db.Err("upgrade"));
  read->reset();
  return db.Exec("DROP TABLE temp.old_texts; CREATE INDEX IF NOT EXISTS files_type ON files(type);",
                 "upgrade");
}

// Creates or checks the schema. A writer replaces a file of another version
// and brings the versions before it forward.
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
  // Again under the write lock: another process may have just set it up.
  version = db.One("PRAGMA user_version");
  if (!version) return base::Fail(version.error());
  if (*version == kVersion) return tx.Commit();
  if (*version == kVersionBeforeOcr || *version == kVersionBeforeMarks) {
    // Its rows and recognised texts stay; the images of a file without the
    // texts' table gain theirs as they are recognised.
    if (*version == kVersionBeforeOcr) {
      if (auto st = db.Exec(kOcrSchema, "upgrade"); !st) return st;
    }
    if (auto st = AddMarks(db); !st) return st;
  } else {
    if (*version != 0) {
      for (const char* drop :
           {"DROP TABLE IF EXISTS ocr", "DROP TABLE IF EXISTS vocab", "DROP TABLE IF EXISTS fts",
            "DROP TABLE IF EXISTS files", "DROP TABLE IF EXISTS meta"}) {
        if (auto st = db.Exec(drop, "reset"); !st) return st;
      }
    }
    for (const char* schema : {kSchema, kFtsSchema, kOcrSchema}) {
      if (auto st = db.Exec(schema, "create"); !st) return st;
    }
  }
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
    // A row that goes (a file "darv forget" removed) leaves none of its text
    // behind in the file's free pages.
    pragmas += "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA secure_delete = ON;";
  }
  if (auto st = db->Exec(pragmas.c_str(), "setup"); !st) {
    return base::FailWrap(st.error(), "failed to open index " + path);
  }
  if (sqlite3_create_function(handle, "darv_has", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                              HasFunction, nullptr, nullptr) != SQLITE_OK) {
    return base::Fail(db->Err("setup"));
  }
  if (sqlite3_create_function(handle, "darv_rank", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                              RankFunction, nullptr, nullptr) != SQLITE_OK) {
    return base::Fail(db->Err("setup"));
  }
  if (auto st = EnsureSchema(*db, opts.ReadOnly); !st) return base::Fail(st.error());
  return std::unique_ptr<Index>(new Index(std::move(db)));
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

}  // namespace darv::index
