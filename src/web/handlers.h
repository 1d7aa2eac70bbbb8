// The console's routes and the handlers that answer them, over one
// configuration, state directory and archive source. Internal to the web
// package: session.cpp routes each request here (or to an event stream).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "web/kept_answers.h"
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
  kArchiveThumb,
  kForget,
};
Route RouteOf(std::string_view path);

// Where an answer streamed from the archive goes: its head once (with the
// Content-Length of the whole body), then its body in pieces. Each call
// returns once the bytes are handed on, false when they are not wanted (the
// client went away, or asked for the head alone): the transfer then stops.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual bool Head(Response head) = 0;
  virtual bool Body(std::string_view bytes) = 0;
};

// Thread-safe: holds no mutable state beyond its caches.
class Handlers {
 public:
  Handlers(const config::Config& cfg, config::StateDir state,
           std::unique_ptr<ArchiveSource> archive);

  // Answers any route but the event stream, which needs a connection and
  // is answered 500 here. Archive files are collected whole. May block on
  // file and archive I/O.
  Response Handle(const Request& req);
  Response Handle(const Request& req, const Target& t, Route route);
  // The answer when it can be given without blocking (the page, the status,
  // a history answer from the cache); nullopt when the request must go to
  // Handle on the worker pool. With wire_ok (the caller adds no header of
  // its own) a plain request (a GET over HTTP/1.1 with keep-alive) may get
  // its answer in wire form.
  std::optional<Answer> Quick(const Request& req, const Target& t, Route route, bool wire_ok);
  // Answers the archive file and download routes through out, with the
  // file's bytes passing through as they arrive. Returns the answer to send
  // instead when nothing went to out (a bad request, the archive host
  // failing before the first byte); nullopt when the answer went to out,
  // whole or cut short. Blocks on archive I/O and on out.
  std::optional<Response> ServeArchiveFile(const Request& req, const Target& t, Route route,
                                           BodyWriter& out);
  static bool Streamed(Route r) { return r == Route::kArchiveFile || r == Route::kArchiveDownload; }

  // Before serving.
  void SetForget(ForgetItem forget) { forget_ = std::move(forget); }

  ArchiveSource& archive() { return *archive_; }
  const config::StateDir& state() const { return state_; }

 private:
  Response serveIndex(const Request& req, const Target& t);
  Answer handleStatus(const Request& req, bool wire_ok);
  // view is nullopt for a missing history file.
  Answer handleHistory(const Request& req, const Target& t,
                       const std::optional<std::shared_ptr<const HistoryView>>& view, bool wire_ok);
  std::shared_ptr<const KeptAnswer> keptStatus();
  std::shared_ptr<const KeptAnswer> keptHistory(const std::shared_ptr<const HistoryView>& view,
                                                const Target& t);
  Response handleLogs(const Request& req, const Target& t);
  Response handleArchiveList(const Request& req, const Target& t);
  Response handleSearch(const Request& req, const Target& t);
  // A small JPEG of an archived image, made once and kept in the state
  // directory's thumbs/ (archived files never change).
  Response handleArchiveThumb(const Request& req, const Target& t);
  // A POST of {"id": ID} or {"path": PATH} that forgets the item
  // (forget_handler.cpp).
  Response handleForget(const Request& req);

  const config::Config cfg_;
  const config::StateDir state_;
  const std::unique_ptr<ArchiveSource> archive_;
  const std::string archiveBase_;
  StatCache<int64_t> historyLines_{CountLines};
  StatCache<int64_t> pid_{RecordedPid};
  StatCache<int64_t> outbox_{QueuedItems};
  StatCache<config::Pause> pause_{PauseOf};
  StatCache<std::shared_ptr<const HistoryView>> history_{LoadHistory};
  HistoryAnswers historyAnswers_;
  ForgetItem forget_;
  std::mutex forgetMu_;  // one forget at a time: each rewrites the history

  // What the status answer is made of besides the configuration.
  struct StatusSources {
    std::optional<int64_t> pid;
    std::optional<int64_t> lines;
    std::optional<int64_t> queued;
    bool connected = false;
    // The daemon's lock: its PID and phase, when one holds it.
    std::optional<int64_t> lockPid;
    std::string phase;
    std::string paused;  // "paused until ..." while capture is paused
    bool operator==(const StatusSources&) const = default;
  };
  std::mutex statusMu_;  // guards statusFrom_ and status_
  StatusSources statusFrom_;
  std::shared_ptr<const KeptAnswer> status_;
};

// The embedded page.
std::string_view IndexHTML();

}  // namespace darv::web::detail
