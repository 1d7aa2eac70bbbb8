// The console's routes and the handlers that answer them, over one
// configuration, state directory and archive source. Internal to the web
// package: server.cpp routes each request here (or to an event stream).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "web/request.h"
#include "web/server.h"
#include "web/state_files.h"

namespace darv::web::detail {

enum class Route {
  kIndex,  // "/" and every unmatched path
  kLogs,
  kLogStream,
  kArchiveList,
  kArchiveFile,
  kArchiveDownload,
  kHistory,
  kStatus,
  kSearch,
};
Route RouteOf(std::string_view path);

// Thread-safe: holds no mutable state beyond its caches.
class Handlers {
 public:
  Handlers(const config::Config& cfg, config::StateDir state,
           std::unique_ptr<ArchiveSource> archive);

  // Answers any route but the event stream, which needs a connection and
  // is answered 500 here. May block on file and archive I/O.
  Response Handle(const Request& req);
  // Whether answering this route may block (runs on the worker pool).
  static bool Blocking(Route r);

  ArchiveSource& archive() { return *archive_; }
  const config::StateDir& state() const { return state_; }

 private:
  Response serveIndex(const Request& req, const Target& t);
  Response handleStatus(const Request& req);
  Response handleHistory(const Request& req, const Target& t);
  Response handleLogs(const Request& req, const Target& t);
  Response handleArchiveList(const Request& req, const Target& t);
  Response handleArchiveFile(const Request& req, const Target& t);
  Response handleArchiveDownload(const Request& req, const Target& t);
  Response handleSearch(const Request& req, const Target& t);
  std::variant<Response, std::string> readArchiveFile(const Request& req, const std::string& path);

  const config::Config cfg_;
  const config::StateDir state_;
  const std::unique_ptr<ArchiveSource> archive_;
  const std::string archiveBase_;
  StatCache historyLines_{CountLines};
  StatCache pid_{RecordedPid};
  StatCache outbox_{QueuedItems};
};

// The embedded page.
std::string_view IndexHTML();

}  // namespace darv::web::detail
