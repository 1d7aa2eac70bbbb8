// The SQLite connection that the index's files share: its handle, its
// statements, transactions, and reading and binding text. Not part of the
// package's interface (index.h).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace darv::index {

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

inline std::string Column(sqlite3_stmt* s, int i) {
  const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return t == nullptr ? std::string() : std::string(t, sqlite3_column_bytes(s, i));
}

struct Db {
  std::unique_ptr<sqlite3, DbClose> handle;
  std::string path;
  // The writer's statements, prepared on first use and kept.
  Stmt find, putFile, putText, delText, delFile, maxId, note, recognized;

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

inline void BindText(sqlite3_stmt* s, int i, std::string_view v) {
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

// darv_has(name, body, word), registered on every connection (search.cpp).
void HasFunction(sqlite3_context* ctx, int, sqlite3_value** argv);
// darv_rank(name, body, word...), likewise.
void RankFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);

}  // namespace darv::index
