// The web console: one HTTP server with an embedded page and a JSON API that
// shows the daemon's status and history, reads and streams its log, browses
// the archive host and searches the archive through the local index. Every
// request must name this machine (or a configured name) as its Host; on a
// listener that is not loopback-only, or with web.require_token, it must
// also carry the access token.
//
// Threading: the server runs an event loop (an asio io_context) on each of
// a few threads, one per core; a connection stays on one loop, and an open
// event stream is a timer and a socket on its loop, not a thread.
// Work that may block (history and log reads, SSH calls) runs on a small
// thread pool and posts its answer back. After construction the server's
// settings are only read; the archive source serialises its own connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http.hpp>

#include "base/error.h"
#include "config/config.h"
#include "ssh/client.h"

namespace darv::web {

// Loopback only by default: there the console needs no token unless the
// configuration asks for one.
inline constexpr const char* kDefaultAddr = "127.0.0.1:8090";

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The archive host as the console needs it. ListDir and ReadFile make sure
// the connection is alive first and reconnect when it is not; both are
// confined to base as the host resolves paths (symbolic links followed),
// failing with ssh::kOutsideBase as root cause for a path outside it. Any
// thread may call any operation.
class ArchiveSource {
 public:
  virtual ~ArchiveSource() = default;
  [[nodiscard]] virtual base::Status Connect() = 0;
  // Whether a live connection is held right now; must not block on I/O.
  virtual bool Connected() = 0;
  [[nodiscard]] virtual base::Result<std::vector<ssh::DirEntry>> ListDir(
      const std::string& base, const std::string& path) = 0;
  // Hands the file's size and then its bytes, piece by piece as they
  // arrive, to sink; blocks while the sink does.
  [[nodiscard]] virtual base::Status ReadFile(const std::string& base, const std::string& path,
                                              const ssh::FileSink& sink) = 0;
};

// The console's own SSH connection to the archive host, trusting the host
// keys of the state directory's known_hosts (nothing is connected until
// Connect).
std::unique_ptr<ArchiveSource> NewSSHArchive(const config::SSHConfig& cfg,
                                             const config::StateDir& state);

// Forgets one archived item with every trace of it, as "darv forget --yes"
// does: the item named as that command takes it (a history entry's id, or a
// path in the archive). Returns the report for a person (what was removed);
// an error whose message is that report when not everything named is gone.
// Called on the server's worker threads, one call at a time.
using ForgetItem = std::function<base::Result<std::string>(const std::string& named)>;

// Splits one log line (no line end) into "raw" and, for a line that starts
// with a date and time, "time", "message" and, when tagged, "level".
std::map<std::string, std::string> parseLogLine(std::string_view line);

class Server {
 public:
  // The `web` command's server: it reads darv.log, darv.pid, history.jsonl,
  // outbox/ and index.db of the state directory and browses the archive through an
  // SSH archive source built from cfg.SSH. Connects nothing.
  Server(const config::Config& cfg, std::string addr, const config::StateDir& state);
  // For tests: any archive source.
  Server(const config::Config& cfg, std::string addr, config::StateDir state,
         std::unique_ptr<ArchiveSource> archive);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // What clients may hold: open connections (past the cap the one idle
  // longest is closed, or with none idle the new one refused; the
  // descriptor limit may lower it) and the time to send a request's head,
  // which is also how long a connection may idle between requests.
  struct Limits {
    size_t max_connections = 1024;
    std::chrono::milliseconds head_timeout{10000};
  };
  // Before Listen.
  void SetLimits(const Limits& limits);
  // What the console's forget button runs (before Listen); without it the
  // console offers none.
  void SetForget(ForgetItem forget);

  // Connects the archive source (a failure is logged, not fatal), listens
  // and serves until serving fails; returns that failure.
  [[nodiscard]] base::Status Start();

  // The two halves of Start, for tests: Listen binds the address, sets up
  // the access token where one is needed (web_token in the state
  // directory) and prints the start line; Serve runs until Shutdown (then
  // it returns success) or until serving fails. Shutdown may be called from
  // any thread.
  [[nodiscard]] base::Status Listen();
  [[nodiscard]] base::Status Serve();
  void Shutdown();
  // The bound port (valid after a successful Listen).
  uint16_t port() const;

  // Answers one request without a socket and without the Host and token
  // checks (every route but the event stream, which needs a connection and
  // answers 500 here). Blocks on file and archive I/O. Thread-safe.
  Response handleRequest(const Request& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace darv::web
