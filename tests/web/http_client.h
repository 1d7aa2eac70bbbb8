// A small blocking HTTP client for the console's tests: every call is
// bounded by a deadline and talks to 127.0.0.1 only.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>

namespace darv::webtest {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

using Headers = std::vector<std::pair<std::string, std::string>>;

// GET (or another method) of target on 127.0.0.1:port; host is the Host
// header ("127.0.0.1:<port>" when empty); a body, when not empty, goes with
// its Content-Length. Throws on connection errors.
Response Fetch(int port, const std::string& target, const std::string& host = "",
               boost::beast::http::verb method = boost::beast::http::verb::get,
               const Headers& headers = {}, const std::string& body = "");

// A connection that sends the given bytes as they are and collects the raw
// bytes received. rcvbuf, when not 0, is the socket's receive buffer (set
// before connecting), for a client that takes its answer slowly.
class RawClient {
 public:
  RawClient(int port, const std::string& request, int rcvbuf = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  // Reads until the bytes received so far contain needle or timeout passes.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout);
  // Reads for the given time; returns everything received so far.
  const std::string& ReadFor(std::chrono::milliseconds d);
  // Reads up to max_bytes more, waiting at most timeout; returns how many.
  size_t Read(size_t max_bytes, std::chrono::milliseconds timeout);
  // Reads until the server closes the connection or timeout passes.
  bool WaitClosed(std::chrono::milliseconds timeout);
  const std::string& received() const { return data_; }
  // Forgets what was received (to bound a long read's memory).
  void Discard() { data_.clear(); }
  bool open() const { return fd_ >= 0; }
  void Close();

 private:
  int fd_ = -1;
  std::string data_;
};

// An open event stream: a GET of target, extra_headers ("Name: value\r\n"
// lines) added to its head.
class EventStream : public RawClient {
 public:
  EventStream(int port, const std::string& target, const std::string& extra_headers = "");
};

}  // namespace darv::webtest
