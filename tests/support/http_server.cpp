/*
 * Answers HTTP/1.1 requests on a free loopback port with a handler supplied by the test, and keeps
 * a copy of what it received. One thread accepts connections and starts a serving thread for each,
 * which reads a request, records it, calls the handler and writes the answer until the connection
 * is to end. mu_ guards the recorded requests, the stop flag and, while the accept loop runs, the
 * connection list. cv_ signals both new requests and stopping, so delays end early. Stop must wake
 * the threads, then join the accept thread before the serving ones.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace darv::testing {
namespace {

constexpr size_t kMaxHead = 1 << 20;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Reads the leading digits and ignores what follows, as a chunk size line still has its line end
// and may have an extension: 1a\r\n in base 16 gives 26. No digits or a value too big for size_t
// give false.
bool ParseSize(std::string_view s, int base, size_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end != s.data();
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL a peer that has closed could end the whole test process with SIGPIPE.
    // send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Buffered reads from one connection.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // Reads until buf_ holds at least n bytes; false on end or error.
  bool fill(size_t n) {
    while (buf_.size() < n) {
      if (!more()) return false;
    }
    return true;
  }
  // The bytes up to and including delim, or nullopt on end, error or when
  // more than max bytes arrive without it.
  std::optional<std::string> until(std::string_view delim, size_t max) {
    size_t from = 0;
    for (;;) {
      size_t at = buf_.find(delim, from);
      if (at != std::string::npos) {
        std::string out = buf_.substr(0, at + delim.size());
        buf_.erase(0, at + delim.size());
        return out;
      }
      if (buf_.size() > max) return std::nullopt;
      // The delimiter may straddle two reads, so its length less one is searched again: with 10
      // bytes buffered and a delimiter of 4, from is 7.
      from = buf_.size() >= delim.size() ? buf_.size() - delim.size() + 1 : 0;
      if (!more()) return std::nullopt;
    }
  }
  // Needs a fill for n bytes first; otherwise fewer come back. The rest stays buffered, so a
  // following request that arrived early is not lost.
  std::string take(size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

 private:
  bool more() {
    char tmp[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string buf_;
};

// Reads one request; nullopt when the peer closed or sent garbage.
std::optional<HttpRequest> ReadRequest(Reader& in, int fd) {
  auto head = in.until("\r\n\r\n", kMaxHead);
  if (!head) return std::nullopt;
  HttpRequest req;
  std::string_view h(*head);
  size_t eol = h.find("\r\n");
  std::string_view line = h.substr(0, eol);
  size_t sp1 = line.find(' ');
  // The last space ends the target, so GET / HTTP/1.1 gives positions 3 and 5; a line with one
  // space has sp1 equal to sp2 and is refused.
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));
  h.remove_prefix(eol + 2);
  while (!h.empty()) {
    eol = h.find("\r\n");
    line = h.substr(0, eol);
    h.remove_prefix(eol + 2);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    req.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(Trim(line.substr(colon + 1))));
  }
  // Such a client may hold its body back until it gets this interim answer, so it must go out
  // before the body is read.
  if (Lower(req.Header("Expect")) == "100-continue") {
    if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }
  if (Lower(req.Header("Transfer-Encoding")).find("chunked") != std::string::npos) {
    for (;;) {
      auto size_line = in.until("\r\n", 1024);
      if (!size_line) return std::nullopt;
      size_t size = 0;
      if (!ParseSize(*size_line, 16, size)) return std::nullopt;
      if (size == 0) {
        // Trailers, if any, end with an empty line.
        for (;;) {
          auto t = in.until("\r\n", kMaxHead);
          if (!t) return std::nullopt;
          if (*t == "\r\n") break;
        }
        break;
      }
      // Each chunk is followed by a line end: 5\r\nhello\r\n needs 7 bytes after its size line, of
      // which 5 are body and 2 are dropped.
      if (!in.fill(size + 2)) return std::nullopt;
      req.body += in.take(size);
      in.take(2);
    }
  } else if (req.HasHeader("Content-Length")) {
    size_t len = 0;
    if (!ParseSize(req.Header("Content-Length"), 10, len)) return std::nullopt;
    if (!in.fill(len)) return std::nullopt;
    req.body = in.take(len);
  }
  return req;
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  // The first match wins. A missing header and an empty one both give an empty string; HasHeader
  // tells them apart.
  std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (Lower(k) == want) return v;
  }
  return "";
}

bool HttpRequest::HasHeader(std::string_view name) const {
  std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (Lower(k) == want) return true;
  }
  return false;
}

std::vector<std::string> HttpRequest::HeaderNames() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) out.push_back(Lower(k));
  return out;
}

HttpServer::HttpServer(HttpHandler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("http server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one; getsockname below reads it back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error(std::string("http server: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    ::close(listen_fd_);
    throw std::runtime_error("http server: eventfd failed");
  }
  // Started last, so the loop finds both descriptors set and no earlier throw leaves a running
  // thread behind.
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

HttpServer::~HttpServer() { Stop(); }

std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t HttpServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool HttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts requests read, not answered ones. Stop also wakes this wait, but only the count or the
  // timeout ends it.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void HttpServer::Stop() {
  if (stopped_.exchange(true)) return;
  {
    // The flag is set under mu_ so that a waiter cannot miss it between testing its condition and
    // falling asleep; shutdown unblocks threads sitting in recv or send.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
  }
  cv_.notify_all();
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // Joined without holding mu_, which the threads may need in order to finish.
  if (accept_thread_.joinable()) accept_thread_.join();
  // No new connections after the accept loop ended; conns_ is stable now.
  for (auto& c : conns_) {
    if (c.thread.joinable()) c.thread.join();
    ::close(c.fd);
  }
  conns_.clear();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

void HttpServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Stop has already gone through conns_, so a connection added now would not be shut down and
    // its thread could block the join.
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.push_back(Conn{fd, {}});
    conns_.back().thread = std::thread([this, fd] { serve(fd); });
  }
}

// True when the time was reached, false as soon as the server stops.
bool HttpServer::sleepUntil(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return !cv_.wait_until(lock, until, [&] { return stopping_; });
}

void HttpServer::serve(int fd) {
  Reader in(fd);
  for (;;) {
    auto req = ReadRequest(in, fd);
    if (!req) break;
    {
      // Recorded before the handler runs, so WaitForRequests also sees requests whose answer is
      // delayed or withheld.
      std::lock_guard lock(mu_);
      requests_.push_back(*req);
    }
    cv_.notify_all();

    // Runs without mu_, so handlers of several connections can run at once and must guard what
    // they share.
    HttpResponse resp = handler_(*req);
    if (resp.never_answer) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_; });
      break;
    }
    if (resp.delay.count() > 0 && !sleepUntil(std::chrono::steady_clock::now() + resp.delay)) {
      break;
    }
    if (!resp.raw.empty()) {
      SendAll(fd, resp.raw);
      break;
    }
    // These answers have no body in HTTP; bytes sent after the head could be taken for the next
    // answer.
    bool no_body = resp.status == 204 || resp.status == 304 || req->method == "HEAD";
    bool closing =
        resp.close || Lower(req->Header("Connection")) == "close" || req->version == "HTTP/1.0";
    size_t body_len = resp.body.size();
    for (const auto& p : resp.body_parts) body_len += p.size();
    std::string head =
        "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) + "\r\n";
    // A length or encoding set by the handler stands, even one that does not fit the body.
    // Otherwise body and parts are summed: a body of 2 bytes with parts of 1 and 3 gives 6.
    bool has_length = false;
    for (const auto& [k, v] : resp.headers) {
      head += k + ": " + v + "\r\n";
      if (Lower(k) == "content-length" || Lower(k) == "transfer-encoding") has_length = true;
    }
    if (!has_length && !no_body) head += "Content-Length: " + std::to_string(body_len) + "\r\n";
    if (closing) head += "Connection: close\r\n";
    head += "\r\n";
    if (!no_body) head += resp.body;
    if (!SendAll(fd, head)) break;
    bool ok = true;
    for (const auto& part : resp.body_parts) {
      if (no_body) break;
      // The delay comes before each part, the first included, after the head has gone out.
      if (resp.part_delay.count() > 0 &&
          !sleepUntil(std::chrono::steady_clock::now() + resp.part_delay)) {
        ok = false;
        break;
      }
      if (!SendAll(fd, part)) {
        ok = false;
        break;
      }
    }
    if (!ok || closing) break;
  }
  // Tell the peer at once; the fd itself is closed by Stop() so that it
  // cannot be reused while Stop() might still shut it down.
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace darv::testing
