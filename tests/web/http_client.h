// A small blocking HTTP client for the console's tests: every call is
// bounded by a deadline and talks to 127.0.0.1 only.
#pragma once

#include <chrono>
#include <string>

#include <boost/beast/http.hpp>

namespace darv::webtest {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// GET (or another method) of target on 127.0.0.1:port; host is the Host
// header ("127.0.0.1:<port>" when empty). Throws on connection errors.
Response Fetch(int port, const std::string& target, const std::string& host = "",
               boost::beast::http::verb method = boost::beast::http::verb::get);

// An open event stream: collects the raw bytes received.
class EventStream {
 public:
  EventStream(int port, const std::string& target);
  ~EventStream();
  // Reads until the bytes received so far contain needle or timeout passes.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout);
  // Reads for the given time; returns everything received so far.
  const std::string& ReadFor(std::chrono::milliseconds d);
  const std::string& received() const { return data_; }
  void Close();

 private:
  int fd_ = -1;
  std::string data_;
};

}  // namespace darv::webtest
