// libsqlite3, loaded while the program holds a connection. The daemon adds
// a file to the search index now and then and must stay small between
// items: linking SQLite would keep its code and its allocator's heap in
// every darv process for good. These definitions stand in for the SQLite
// entry points the index uses and forward to the real library, opened when
// the first connection opens and closed again (after sqlite3_shutdown) when
// the last connection and statement are gone. When the library cannot be
// loaded, opening fails with SQLITE_CANTOPEN.
#include <dlfcn.h>
#include <sqlite3.h>

#include <mutex>

namespace {

// X(return type, name, parameter list, argument list). The entry points
// that load or release the library are defined by hand below; the plain
// ones are simple forwards.
#define DARV_SQLITE_MANAGED(X)                                                       \
  X(int, sqlite3_open_v2, (const char* f, sqlite3** db, int flags, const char* vfs), \
    (f, db, flags, vfs))                                                             \
  X(int, sqlite3_close_v2, (sqlite3 * db), (db))                                     \
  X(int, sqlite3_shutdown, (), ())                                                   \
  X(const char*, sqlite3_errstr, (int rc), (rc))                                     \
  X(int, sqlite3_prepare_v2,                                                         \
    (sqlite3 * db, const char* sql, int n, sqlite3_stmt** s, const char** tail),     \
    (db, sql, n, s, tail))                                                           \
  X(int, sqlite3_finalize, (sqlite3_stmt * s), (s))

#define DARV_SQLITE_PLAIN(X)                                                                       \
  X(const char*, sqlite3_errmsg, (sqlite3 * db), (db))                                             \
  X(int, sqlite3_extended_result_codes, (sqlite3 * db, int on), (db, on))                          \
  X(int, sqlite3_busy_timeout, (sqlite3 * db, int ms), (db, ms))                                   \
  X(int, sqlite3_exec,                                                                             \
    (sqlite3 * db, const char* sql, int (*cb)(void*, int, char**, char**), void* arg, char** err), \
    (db, sql, cb, arg, err))                                                                       \
  X(int, sqlite3_step, (sqlite3_stmt * s), (s))                                                    \
  X(int, sqlite3_reset, (sqlite3_stmt * s), (s))                                                   \
  X(int, sqlite3_clear_bindings, (sqlite3_stmt * s), (s))                                          \
  X(int, sqlite3_bind_int64, (sqlite3_stmt * s, int i, sqlite3_int64 v), (s, i, v))                \
  X(int, sqlite3_bind_text, (sqlite3_stmt * s, int i, const char* v, int n, void (*d)(void*)),     \
    (s, i, v, n, d))                                                                               \
  X(sqlite3_int64, sqlite3_column_int64, (sqlite3_stmt * s, int i), (s, i))                        \
  X(const unsigned char*, sqlite3_column_text, (sqlite3_stmt * s, int i), (s, i))                  \
  X(int, sqlite3_column_bytes, (sqlite3_stmt * s, int i), (s, i))                                  \
  X(int, sqlite3_column_type, (sqlite3_stmt * s, int i), (s, i))                                   \
  X(const unsigned char*, sqlite3_value_text, (sqlite3_value * v), (v))                            \
  X(int, sqlite3_value_bytes, (sqlite3_value * v), (v))                                            \
  X(void*, sqlite3_get_auxdata, (sqlite3_context * c, int n), (c, n))                              \
  X(void, sqlite3_set_auxdata, (sqlite3_context * c, int n, void* p, void (*d)(void*)),            \
    (c, n, p, d))                                                                                  \
  X(void, sqlite3_result_int, (sqlite3_context * c, int v), (c, v))                                \
  X(void, sqlite3_result_double, (sqlite3_context * c, double v), (c, v))                          \
  X(int, sqlite3_create_function,                                                                  \
    (sqlite3 * db, const char* name, int n, int enc, void* app,                                    \
     void (*fn)(sqlite3_context*, int, sqlite3_value**),                                           \
     void (*step)(sqlite3_context*, int, sqlite3_value**), void (*final)(sqlite3_context*)),       \
    (db, name, n, enc, app, fn, step, final))

struct Api {
#define DARV_SQLITE_FIELD(R, name, params, args) R(*name) params = nullptr;
  DARV_SQLITE_MANAGED(DARV_SQLITE_FIELD)
  DARV_SQLITE_PLAIN(DARV_SQLITE_FIELD)
#undef DARV_SQLITE_FIELD
};

// The library's handle and entry points, and how many connections and
// statements are open. The table stays valid while either count is above
// zero, so calls on an open connection or statement read it without the lock.
std::mutex mu;  // guards lib, api's loading and unloading, and users
void* lib = nullptr;
Api api;
long users = 0;

// Loads the library unless it is loaded; false when it cannot be. Holds mu.
bool LoadLocked() {
  if (lib != nullptr) return true;
  void* h = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return false;
  Api loaded;
  bool all = true;
#define DARV_SQLITE_SYM(R, name, params, args)                    \
  loaded.name = reinterpret_cast<R(*) params>(::dlsym(h, #name)); \
  all = all && loaded.name != nullptr;
  DARV_SQLITE_MANAGED(DARV_SQLITE_SYM)
  DARV_SQLITE_PLAIN(DARV_SQLITE_SYM)
#undef DARV_SQLITE_SYM
  if (!all) {
    ::dlclose(h);
    return false;
  }
  lib = h;
  api = loaded;
  return true;
}

// Called with mu held when a connection or statement went away.
void ReleaseLocked() {
  if (--users > 0 || lib == nullptr) return;
  api.sqlite3_shutdown();
  ::dlclose(lib);
  lib = nullptr;
  api = Api{};
}

}  // namespace

extern "C" {

int sqlite3_open_v2(const char* file, sqlite3** db, int flags, const char* vfs) {
  std::lock_guard lock(mu);
  if (!LoadLocked()) {
    *db = nullptr;
    return SQLITE_CANTOPEN;
  }
  int rc = api.sqlite3_open_v2(file, db, flags, vfs);
  // A handle comes back also when the open failed, and must be closed.
  if (*db != nullptr) ++users;
  return rc;
}

int sqlite3_close_v2(sqlite3* db) {
  if (db == nullptr) return SQLITE_OK;
  std::lock_guard lock(mu);
  int rc = api.sqlite3_close_v2(db);
  ReleaseLocked();
  return rc;
}

int sqlite3_prepare_v2(sqlite3* db, const char* sql, int n, sqlite3_stmt** s, const char** tail) {
  int rc = api.sqlite3_prepare_v2(db, sql, n, s, tail);
  if (*s != nullptr) {
    std::lock_guard lock(mu);
    ++users;
  }
  return rc;
}

int sqlite3_finalize(sqlite3_stmt* s) {
  if (s == nullptr) return SQLITE_OK;
  // A connection closed with close_v2 while statements were open is closed
  // for real by its last finalize, so the library stays until after it.
  std::lock_guard lock(mu);
  int rc = api.sqlite3_finalize(s);
  ReleaseLocked();
  return rc;
}

const char* sqlite3_errstr(int rc) {
  std::lock_guard lock(mu);
  return lib != nullptr ? api.sqlite3_errstr(rc) : "SQLite could not be loaded";
}

// The rest need an open connection or statement, which keeps the library.
#define DARV_SQLITE_FORWARD(R, name, params, args) \
  R name params { return api.name args; }
DARV_SQLITE_PLAIN(DARV_SQLITE_FORWARD)
#undef DARV_SQLITE_FORWARD

}  // extern "C"
