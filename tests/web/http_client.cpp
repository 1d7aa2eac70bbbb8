/*
 * Drives a server on the loopback address in two ways. Fetch makes one complete HTTP exchange
 * through Beast and returns the parsed response. RawClient works on a plain socket: its
 * constructor connects and sends, then its reading methods append to one shared buffer, so bytes
 * taken by one call stay visible to the next. A descriptor of -1 marks the connection closed and
 * ends the reading loops. EventStream only composes a request head for RawClient.
 */
#include "web/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>

namespace darv::webtest {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

Response Fetch(int port, const std::string& target, const std::string& host, http::verb method,
               const Headers& headers, const std::string& body) {
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(20));
  stream.connect(
      tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
  req.keep_alive(false);
  // set replaces a field of the same name, so the caller's headers can override the Host and
  // Connection values above.
  for (const auto& [name, value] : headers) req.set(name, value);
  if (!body.empty()) {
    req.body() = body;
    // Must follow the body assignment, since it computes Content-Length from the body.
    req.prepare_payload();
  }
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // An answer to HEAD may announce a Content-Length but carries no body; without skip the parser
  // would wait for one.
  if (method == http::verb::head) parser.skip(true);
  http::read(stream, buf, parser);
  beast::error_code ec;
  // The error code overload keeps a connection already closed by the server from throwing after a
  // good response.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return parser.release();
}

RawClient::RawClient(int port, const std::string& request, int rcvbuf) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The destructor does not run when a constructor throws, so the descriptor must be closed
    // here.
    Close();
    throw std::runtime_error("connect failed");
  }
  if (!request.empty() && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(request.size())) {
    Close();
    throw std::runtime_error("send failed");
  }
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

size_t RawClient::Read(size_t max_bytes, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t got = 0;
  char buf[64 * 1024];
  while (got < max_bytes && fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    // A poll that times out or is interrupted goes back to the deadline check instead of ending
    // the read.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, max_bytes - got), 0);
    // Zero is the server's orderly close and a negative value an error; both close this end too.
    if (n <= 0) {
      Close();
      break;
    }
    data_.append(buf, static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  return got;
}

bool RawClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    Read(SIZE_MAX, std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now()));
  }
  return fd_ < 0;
}

EventStream::EventStream(int port, const std::string& target, const std::string& extra_headers)
    : RawClient(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\n" + extra_headers + "\r\n") {}

bool RawClient::WaitFor(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches everything kept so far, so a needle that arrived earlier succeeds at once and one
  // split over two receives is still found.
  while (data_.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      Close();
      return data_.find(needle) != std::string::npos;
    }
    data_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

const std::string& RawClient::ReadFor(std::chrono::milliseconds d) {
  // The explicit length 7 keeps the zero bytes in the needle. Text output does not contain it, so
  // the wait lasts the whole time unless the connection closes.
  WaitFor(std::string("\0never\0", 7), d);
  return data_;
}

}  // namespace darv::webtest
