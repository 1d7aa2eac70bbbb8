// A small HTTP/1.1 server for tests that need a real peer: it listens on
// 127.0.0.1 on a port the kernel picks, answers every request through a
// handler the test supplies, and records what it received. Each connection is
// served on its own thread, so a request that is held (delayed or never
// answered) does not block the others. Stop() (or the destructor) wakes every
// held request, closes every connection and joins every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace darv::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;   // as sent: path and query
  std::string version;  // "HTTP/1.1"
  HttpHeaders headers;  // in arrival order, names as sent
  std::string body;     // Content-Length or chunked body, decoded

  // The first value of a header, name matched without regard to case;
  // "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Header names in arrival order, lower-cased.
  std::vector<std::string> HeaderNames() const;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;  // Content-Length is added unless given here
  std::string body;
  // Extra body pieces sent after `body`, each after `part_delay`: a slow
  // body. They count towards the Content-Length.
  std::vector<std::string> body_parts;
  std::chrono::milliseconds part_delay{0};
  // Wait this long before answering (cut short by Stop()).
  std::chrono::milliseconds delay{0};
  // Hold the connection without answering until Stop().
  bool never_answer = false;
  // When non-empty, these bytes are sent instead of the formatted answer
  // and the connection is closed afterwards (malformed or cut-off answers).
  std::string raw;
  // Close the connection after this answer.
  bool close = false;
};

// A plain answer: this status and body, nothing else set.
inline HttpResponse Answer(int status, std::string body = "") {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Called once per request, possibly on several connection threads at once.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
 public:
  // Starts listening and serving at once; throws std::runtime_error when the
  // socket cannot be set up.
  explicit HttpServer(HttpHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // Every complete request received so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  size_t request_count() const;
  // Waits (bounded) until at least n requests have arrived.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Idempotent. Held requests are released without an answer.
  void Stop();

 private:
  struct Conn {
    int fd = -1;
    std::thread thread;
  };

  void acceptLoop();
  void serve(int fd);
  // Waits until `until` or Stop(); returns false when stopped.
  bool sleepUntil(std::chrono::steady_clock::time_point until);

  HttpHandler handler_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that wakes the accept loop on Stop()
  int port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mu_;  // guards requests_, conns_, stopping_
  mutable std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
  std::list<Conn> conns_;
  bool stopping_ = false;
  std::atomic<bool> stopped_{false};
};

}  // namespace darv::testing
