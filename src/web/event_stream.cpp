// The event stream behind /api/logs/stream: the log's new lines sent to
// the client as server-sent events, one pass of the follower a second, on
// the connection's loop.
#include <cstdio>
#include <memory>
#include <string_view>

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>

#include "base/json.h"
#include "web/log_reader.h"
#include "web/server.h"
#include "web/session.h"

namespace darv::web::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// The headers every answer carries, for the heads written by hand.
constexpr std::string_view kCommonHeadLines =
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n";

// One open event stream: a timer that runs a pass of the follower once a
// second, and a pending read that notices when the client goes away.
class StreamSession : public std::enable_shared_from_this<StreamSession> {
 public:
  StreamSession(Stream stream, std::string log_path, bool chunked, ConnectionTable::Ticket ticket,
                std::string extra_head_lines)
      : stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        follower_(std::move(log_path)),
        chunked_(chunked),
        ticket_(std::move(ticket)),
        extraHeadLines_(std::move(extra_head_lines)) {}

  void Run() {
    std::string head =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/event-stream\r\n"
        "Cache-Control: no-cache\r\n"
        "Connection: keep-alive\r\n";
    head += kCommonHeadLines;
    head += extraHeadLines_;
    if (chunked_) head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    out_ = std::move(head);
    stream_.expires_after(kWriteTimeout);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->stream_.expires_never();
                        self->WatchClient();
                        self->Arm();
                      });
  }

 private:
  void WatchClient() {
    stream_.async_read_some(asio::buffer(sink_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->WatchClient();  // anything the client sends is ignored
                            });
  }

  void Arm() {
    if (closed_) return;
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->Tick();
    });
  }

  void Tick() {
    std::string body;
    for (const std::string& line : follower_.Pass()) {
      body += "data: ";
      body += base::EncodeJson(base::Json(parseLogLine(line)));
      body += "\n\n";
    }
    if (body.empty()) return Arm();
    out_.clear();
    if (chunked_) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", body.size());
      out_ = size;
      out_ += body;
      out_ += "\r\n";
    } else {
      out_ = std::move(body);
    }
    stream_.expires_after(kWriteTimeout);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->stream_.expires_never();
                        self->Arm();
                      });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  // All handlers run on the connection's loop, so no lock is needed.
  Stream stream_;
  Timer timer_;
  LogFollower follower_;
  const bool chunked_;
  ConnectionTable::Ticket ticket_;  // busy for as long as the stream lives
  const std::string extraHeadLines_;
  bool closed_ = false;
  std::string out_;
  char sink_[512];
};

}  // namespace

void StartEventStream(Stream stream, std::string log_path, bool chunked,
                      ConnectionTable::Ticket ticket, std::string extra_head_lines) {
  std::make_shared<StreamSession>(std::move(stream), std::move(log_path), chunked,
                                  std::move(ticket), std::move(extra_head_lines))
      ->Run();
}

}  // namespace darv::web::detail
