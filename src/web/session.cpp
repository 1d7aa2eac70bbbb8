// One HTTP connection: its requests read under the time limits, passed
// through the access gate and answered on the connection's loop, on the
// worker pool, or as an archive file streamed from a worker; an event
// stream request hands the connection on.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/integer.h"
#include "web/access.h"
#include "web/handlers.h"
#include "web/request.h"
#include "web/response.h"
#include "web/session.h"

namespace darv::web::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kRequestBodyLimit = 64 * 1024;
// After its head, a request's body (at most kRequestBodyLimit) must arrive
// within this.
constexpr auto kBodyTimeout = std::chrono::seconds(30);
// How often a worker waiting for a write checks whether serving stopped.
constexpr auto kStopCheck = std::chrono::milliseconds(200);

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socket socket, Shared& shared, ConnectionTable::Ticket ticket)
      : stream_(std::move(socket)), shared_(shared), ticket_(std::move(ticket)) {}

  void Run() {
    // Evicted only while it waits for a request, and checked again on the
    // connection's loop, where that state lives.
    ticket_->SetCloser([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        asio::post(self->stream_.get_executor(), [self] {
          if (self->waiting_) self->Close();
        });
      }
    });
    // A new connection waits for its first request from the start: in a
    // burst of connections, those whose first read has not run yet on
    // their loop must not all count as busy, or the next one is refused.
    // (The read is queued on the loop before any eviction can be.)
    ticket_->SetIdle(true);
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Read(); });
  }

 private:
  friend class SocketWriter;

  void Read() {
    parser_.emplace();
    parser_->body_limit(kRequestBodyLimit);
    waiting_ = true;
    ticket_->SetIdle(true);
    stream_.expires_after(shared_.head_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    waiting_ = false;
    ticket_->SetIdle(false);
    if (ec || parser_->is_done()) return OnRead(ec);
    stream_.expires_after(kBodyTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return Close();
    if (ec) {
      if (ec == http::error::body_limit || ec == http::error::header_limit) {
        Request bad;
        bad.version(11);
        bad.keep_alive(false);
        req_ = bad;
        return Write(textResp(bad, http::status::payload_too_large, "text/plain; charset=utf-8",
                              "request too large\n"));
      }
      return Close();
    }
    req_ = parser_->release();
    target_ = SplitTarget(SV(req_.target()));
    auto verdict = shared_.access.Check(req_, target_);
    setCookie_ = verdict.set_cookie;
    if (verdict.refusal) return Write(std::move(*verdict.refusal));
    const Route route = RouteOf(target_.path);
    if (route == Route::kLogStream) {
      stream_.expires_never();
      std::string cookie_line;
      if (setCookie_) cookie_line = "Set-Cookie: " + shared_.access.Cookie() + "\r\n";
      StartEventStream(std::move(stream_), shared_.handlers.state().LogPath(), req_.version() >= 11,
                       std::move(*ticket_), std::move(cookie_line));
      return;
    }
    if (Handlers::Streamed(route)) return StreamArchiveFile(route);
    if (auto answer = shared_.handlers.Quick(req_, target_, route, !setCookie_)) {
      if (auto* wire = std::get_if<Wire>(&*answer)) return WriteWire(std::move(*wire));
      return Write(std::get<Response>(std::move(*answer)));
    }
    asio::post(shared_.pool, [self = shared_from_this(), route] {
      Response res = self->shared_.handlers.Handle(self->req_, self->target_, route);
      asio::post(self->stream_.get_executor(),
                 [self, res = std::move(res)]() mutable { self->Write(std::move(res)); });
    });
  }

  void StreamArchiveFile(Route route);

  // The headers this connection adds to any answer.
  void Decorate(Response& res) {
    if (setCookie_) res.set(http::field::set_cookie, shared_.access.Cookie());
  }

  void Write(Response res) {
    res_ = std::move(res);
    Decorate(res_);
    if (req_.method() == http::verb::head) {
      // The answer's length is announced, its body left out.
      res_.prepare_payload();
      head_.emplace(res_);
      stream_.expires_after(kWriteTimeout);
      http::async_write_header(stream_, *head_,
                               [self = shared_from_this()](beast::error_code ec, size_t) {
                                 self->head_.reset();
                                 self->OnWrite(ec, self->res_.keep_alive());
                               });
      return;
    }
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->OnWrite(ec, self->res_.keep_alive());
    });
  }

  // A kept answer, already in wire form: it answers a plain request, so the
  // connection stays open.
  void WriteWire(Wire wire) {
    wire_ = std::move(wire);
    stream_.expires_after(kWriteTimeout);
    asio::async_write(stream_, asio::buffer(*wire_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->wire_.reset();
                        self->OnWrite(ec, true);
                      });
  }

  void OnWrite(beast::error_code ec, bool keep_alive) {
    if (ec || !keep_alive) return Close();
    Read();
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  Stream stream_;
  beast::flat_buffer buffer_;
  Shared& shared_;
  // Moved to the event stream when the request is one.
  std::optional<ConnectionTable::Ticket> ticket_;
  // The fields below are used on the connection's loop only, except that
  // req_ and target_ are read by the worker serving the request while the
  // loop leaves them alone.
  bool waiting_ = false;  // waiting for a request's head
  bool setCookie_ = false;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request req_;
  Target target_;
  Response res_;
  std::optional<http::response_serializer<http::string_body>> head_;
  Wire wire_;  // while it is written
};

// An archive file's answer written from a worker thread: each call hands
// one piece to the connection's loop and waits until it is written, so
// that a download holds one piece at a time (the worker and the SSH read
// behind it wait meanwhile). Each write owns what it writes: a worker that
// gives up when serving stops leaves nothing dangling behind it.
class SocketWriter : public BodyWriter {
 public:
  explicit SocketWriter(std::shared_ptr<Session> session)
      : session_(std::move(session)), headOnly_(session_->req_.method() == http::verb::head) {}

  bool Head(Response head) override {
    session_->Decorate(head);
    auto length = base::ParseInt(SV(head[http::field::content_length]));
    length_ = length && *length > 0 ? static_cast<uint64_t>(*length) : 0;
    auto res = std::make_shared<Response>(std::move(head));
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
    headSent_ = Wait([res, sr](Session& s, Done done) {
      http::async_write_header(s.stream_, *sr,
                               [res, sr, done](beast::error_code ec, size_t) { done(ec); });
    });
    return headSent_ && !headOnly_;
  }

  bool Body(std::string_view bytes) override {
    if (headOnly_ || bytes.empty()) return !headOnly_;
    auto piece = std::make_shared<std::string>(bytes);
    bool ok = Wait([piece](Session& s, Done done) {
      asio::async_write(s.stream_, asio::buffer(*piece),
                        [piece, done](beast::error_code ec, size_t) { done(ec); });
    });
    if (ok) sent_ += bytes.size();
    return ok;
  }

  // The whole answer went out: the connection may serve the next request.
  bool complete() const { return headSent_ && (headOnly_ || sent_ == length_); }

 private:
  using Done = std::function<void(beast::error_code)>;

  // Runs start on the connection's loop under the write time limit and waits for the
  // write to end; false on any error or when serving stops.
  bool Wait(std::function<void(Session&, Done)> start) {
    auto result = std::make_shared<std::promise<bool>>();
    std::future<bool> done = result->get_future();
    asio::post(session_->stream_.get_executor(),
               [session = session_, start = std::move(start), result] {
                 session->stream_.expires_after(kWriteTimeout);
                 start(*session, [result](beast::error_code ec) { result->set_value(!ec); });
               });
    while (done.wait_for(kStopCheck) != std::future_status::ready) {
      if (session_->shared_.stopping.load()) return false;
    }
    return done.get();
  }

  std::shared_ptr<Session> session_;
  const bool headOnly_;
  bool headSent_ = false;
  uint64_t length_ = 0;
  uint64_t sent_ = 0;
};

void Session::StreamArchiveFile(Route route) {
  asio::post(shared_.pool, [self = shared_from_this(), route] {
    SocketWriter out(self);
    auto res = self->shared_.handlers.ServeArchiveFile(self->req_, self->target_, route, out);
    const bool complete = out.complete();
    asio::post(self->stream_.get_executor(), [self, res = std::move(res), complete]() mutable {
      if (res) return self->Write(std::move(*res));
      if (complete && self->req_.keep_alive()) return self->Read();
      self->Close();
    });
  });
}

}  // namespace

void StartSession(Socket socket, Shared& shared, ConnectionTable::Ticket ticket) {
  std::make_shared<Session>(std::move(socket), shared, std::move(ticket))->Run();
}

}  // namespace darv::web::detail
