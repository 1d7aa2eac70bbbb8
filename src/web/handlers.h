// Implementation detail of the web console shared by server.cpp and
// handlers.cpp (and their tests): routing, the request handlers, the log
// readers and the small parsers. Not part of the package's interface.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "web/server.h"

namespace darv::web::detail {

inline std::string_view SV(boost::beast::string_view s) { return {s.data(), s.size()}; }

enum class Route {
  kIndex,  // "/" and every unmatched path
  kLogs,
  kLogStream,
  kArchiveList,
  kArchiveFile,
  kArchiveDownload,
  kHistory,
  kStatus,
};

// The request target split into its decoded path and raw query.
struct Target {
  std::string path;
  std::string query;
};
Target SplitTarget(std::string_view target);
Route RouteOf(std::string_view path);

// The first value of a query parameter (percent- and "+"-decoded), or
// nullopt when absent. Pairs with a broken escape are ignored.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);
// A decimal integer with an optional sign, nullopt when it does not parse
// or overflows.
std::optional<int64_t> ParseInt(std::string_view s);

// Whether a Host header names this machine by a loopback name or address
// (localhost, 127.x.x.x, [::1], each with an optional port).
bool LoopbackHost(std::string_view host);

// The listen address split as given: host may be empty (all interfaces);
// an IPv6 host comes without its brackets.
struct ListenAddr {
  std::string host;
  std::string port;
};
[[nodiscard]] base::Result<ListenAddr> SplitListenAddr(std::string_view addr);

// Lines of a log file, newest last: the last `limit` lines that pass the
// level filter ("" or "all" for none), read backwards from the end in
// chunks of `chunk` bytes. Lines of max_line bytes or more are skipped.
[[nodiscard]] base::Result<std::vector<std::string>> ReadLogTail(int fd, std::string_view level,
                                                                 int64_t limit, size_t max_line,
                                                                 size_t chunk = 64 * 1024);
bool LevelMatches(std::string_view line, std::string_view level);
inline constexpr size_t kMaxLogLine = 2 * 1024 * 1024;  // longest line of the log list

// One event stream's position in the log. Each Pass reads what was added
// since the previous one and returns the complete, non-empty lines; a line
// still being written waits for its line end. Not thread-safe.
class LogFollower {
 public:
  static constexpr int64_t kStartBack = 5120;
  static constexpr size_t kMaxLine = 64 * 1024;
  // Bounds one pass (and so one stream's write buffer); more waits for the next.
  static constexpr size_t kMaxPass = 1024 * 1024;

  explicit LogFollower(std::string path);
  std::vector<std::string> Pass();
  int64_t position() const { return pos_; }

 private:
  std::string path_;
  int64_t pos_ = 0;
  bool skipping_ = false;  // inside an over-long line: drop up to its end
};

// The remote path for a request path under base, or nullopt when the
// request climbs out of it.
std::optional<std::string> ResolveArchivePath(std::string_view base, std::string_view request);
std::string FileContentType(std::string_view request_path);
std::string DownloadContentType(std::string_view request_path);
// "attachment; filename=\"<last segment>\"" with quotes, backslashes and
// control characters in the name replaced, so it cannot end the header.
std::string ContentDisposition(std::string_view request_path);

// A value computed from a file (or folder), kept while the path's identity,
// size, modification and change times stay the same, so that a status
// request costs one stat per file while nothing changes. Thread-safe.
class StatCache {
 public:
  using Loader = std::optional<int64_t> (*)(const std::string& path);
  explicit StatCache(Loader load) : load_(load) {}
  // nullopt when the path does not exist or the loader fails.
  std::optional<int64_t> Get(const std::string& path);

 private:
  const Loader load_;
  std::mutex mu_;  // guards the fields below
  bool valid_ = false;
  std::string path_;
  struct stat st_ {};
  std::optional<int64_t> value_;
};

// Lines of the history file as the status counts them: up to the first
// line longer than 64 KiB; nullopt when it cannot be opened.
std::optional<int64_t> CountLines(const std::string& path);
// The number in the PID file (white space trimmed), nullopt when none.
std::optional<int64_t> ReadPid(const std::string& path);
// Queued outbox items: regular *.json files directly in the folder.
std::optional<int64_t> CountOutbox(const std::string& dir);

// The request handlers over one configuration, set of state paths and
// archive source. Thread-safe: holds no mutable state beyond its caches.
class Handlers {
 public:
  Handlers(const config::Config& cfg, StatePaths paths, std::unique_ptr<ArchiveSource> archive);

  Response Handle(const Request& req);
  // Whether answering this route may block (runs on the worker pool).
  static bool Blocking(Route r);

  ArchiveSource& archive() { return *archive_; }
  const StatePaths& paths() const { return paths_; }

  Response serveIndex(const Request& req, const Target& t);
  Response handleStatus(const Request& req);
  Response handleHistory(const Request& req, const Target& t);
  Response handleLogs(const Request& req, const Target& t);
  Response handleArchiveList(const Request& req, const Target& t);
  Response handleArchiveFile(const Request& req, const Target& t);
  Response handleArchiveDownload(const Request& req, const Target& t);
  std::variant<Response, std::string> readArchiveFile(const Request& req, const std::string& path);

 private:
  const config::Config cfg_;
  const StatePaths paths_;
  const std::unique_ptr<ArchiveSource> archive_;
  const std::string archiveBase_;
  StatCache historyLines_{CountLines};
  StatCache pid_{ReadPid};
  StatCache outbox_{CountOutbox};
};

Response jsonResp(const Request& req, std::string body_json);
Response jsonError(const Request& req, std::string_view message, http::status status);
Response textResp(const Request& req, http::status status, std::string content_type,
                  std::string body);

// The embedded page.
std::string_view IndexHTML();

}  // namespace darv::web::detail
