// The HTTP side of the web console: listener, one session per connection
// (behind the access gate and the connection cap), event streams driven by
// timers, archive files streamed from a worker, and the worker pool for
// blocking handlers.
#include "web/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/integer.h"
#include "base/json.h"
#include "base/log.h"
#include "web/access.h"
#include "web/connections.h"
#include "web/handlers.h"
#include "web/log_reader.h"
#include "web/request.h"
#include "web/response.h"

namespace darv::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using detail::Access;
using detail::ConnectionTable;
using detail::Handlers;
using detail::Route;

namespace {

// One event loop per core (at least two, so that a long handler leaves
// another loop free; at most four, plenty for one person's console).
constexpr unsigned kMinIoThreads = 2;
constexpr unsigned kMaxIoThreads = 4;
// Archive requests wait on the archive host; a few may wait at once.
constexpr int kWorkerThreads = 8;
constexpr size_t kRequestBodyLimit = 64 * 1024;
// After its head, a request's body (at most kRequestBodyLimit) must arrive
// within this; each write to a client must complete within kWriteTimeout.
// An event stream idles without limit in between.
constexpr auto kBodyTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
// Descriptors kept for everything but client connections: the listener,
// the SSH connection, state and log files, the event loop's own.
constexpr size_t kReservedDescriptors = 64;
// How often a worker waiting for a write checks whether serving stopped.
constexpr auto kStopCheck = std::chrono::milliseconds(200);

// Each I/O thread runs an event loop of its own, and a connection stays on
// the loop that accepted it until it closes: its handlers run one at a time
// on that loop's thread, without a strand or a lock between them. Other
// threads (the workers) reach a connection by posting to its loop.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Stream = beast::basic_stream<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;

// What every connection of one server shares; it outlives them all.
struct Shared {
  Handlers& handlers;
  asio::thread_pool& pool;
  Access& access;
  std::chrono::milliseconds head_timeout;
  std::atomic<bool>& stopping;  // serving is ending: waits give up
};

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
  detail::LogFollower follower_;
  const bool chunked_;
  ConnectionTable::Ticket ticket_;  // busy for as long as the stream lives
  const std::string extraHeadLines_;
  bool closed_ = false;
  std::string out_;
  char sink_[512];
};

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
        return Write(detail::textResp(bad, http::status::payload_too_large,
                                      "text/plain; charset=utf-8", "request too large\n"));
      }
      return Close();
    }
    req_ = parser_->release();
    target_ = detail::SplitTarget(detail::SV(req_.target()));
    auto verdict = shared_.access.Check(req_, target_);
    setCookie_ = verdict.set_cookie;
    if (verdict.refusal) return Write(std::move(*verdict.refusal));
    const Route route = detail::RouteOf(target_.path);
    if (route == Route::kLogStream) {
      stream_.expires_never();
      std::string cookie_line;
      if (setCookie_) cookie_line = "Set-Cookie: " + shared_.access.Cookie() + "\r\n";
      std::make_shared<StreamSession>(std::move(stream_), shared_.handlers.state().LogPath(),
                                      req_.version() >= 11, std::move(*ticket_),
                                      std::move(cookie_line))
          ->Run();
      return;
    }
    if (Handlers::Streamed(route)) return StreamArchiveFile(route);
    if (auto answer = shared_.handlers.Quick(req_, target_, route, !setCookie_)) {
      if (auto* wire = std::get_if<detail::Wire>(&*answer)) return WriteWire(std::move(*wire));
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
  void WriteWire(detail::Wire wire) {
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
  detail::Target target_;
  Response res_;
  std::optional<http::response_serializer<http::string_body>> head_;
  detail::Wire wire_;  // while it is written
};

// An archive file's answer written from a worker thread: each call hands
// one piece to the connection's loop and waits until it is written, so
// that a download holds one piece at a time (the worker and the SSH read
// behind it wait meanwhile). Each write owns what it writes: a worker that
// gives up when serving stops leaves nothing dangling behind it.
class SocketWriter : public detail::BodyWriter {
 public:
  explicit SocketWriter(std::shared_ptr<Session> session)
      : session_(std::move(session)), headOnly_(session_->req_.method() == http::verb::head) {}

  bool Head(Response head) override {
    session_->Decorate(head);
    auto length = base::ParseInt(detail::SV(head[http::field::content_length]));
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

// The cap on connections: the configured one, lowered to what the
// descriptor limit leaves once the soft limit has been raised as far as
// the hard limit allows.
size_t ConnectionCap(size_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return wanted;
  const rlim_t want = wanted + kReservedDescriptors;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return wanted;
  return lim.rlim_cur > 2 * kReservedDescriptors ? lim.rlim_cur - kReservedDescriptors
                                                 : kReservedDescriptors;
}

std::vector<std::unique_ptr<asio::io_context>> MakeLoops() {
  const unsigned n = std::clamp(std::thread::hardware_concurrency(), kMinIoThreads, kMaxIoThreads);
  std::vector<std::unique_ptr<asio::io_context>> loops;
  // Each is run by one thread.
  for (unsigned i = 0; i < n; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  return loops;
}

}  // namespace

struct Server::Impl {
  Impl(const config::Config& cfg, std::string addr, config::StateDir state,
       std::unique_ptr<ArchiveSource> archive)
      : addr(std::move(addr)), web(cfg.Web), handlers(cfg, std::move(state), std::move(archive)) {}

  ~Impl() {
    stopping = true;
    StopLoops();
    pool.join();
  }

  void StopLoops() {
    for (auto& loop : loops) loop->stop();
  }

  void Accept() {
    // New connections go to the loops in turn.
    asio::io_context& loop = *loops[nextLoop];
    nextLoop = (nextLoop + 1) % loops.size();
    acceptor.async_accept(loop.get_executor(), [this](beast::error_code ec, Socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Running out of descriptors passes; anything else ends serving.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
          retry.expires_after(std::chrono::milliseconds(50));
          retry.async_wait([this](beast::error_code) { Accept(); });
          return;
        }
        {
          std::lock_guard lock(mu);
          failure = ec.message();
        }
        StopLoops();
        return;
      }
      if (auto ticket = connections->Admit()) {
        std::make_shared<Session>(std::move(socket), *shared, std::move(*ticket))->Run();
      } else {
        beast::error_code ignored;
        socket.close(ignored);  // full of busy connections: refused
      }
      Accept();
    });
  }

  const std::string addr;
  const config::WebConfig web;
  Handlers handlers;
  Limits limits;
  std::atomic<bool> stopping{false};
  // Made by Listen; they outlive every connection, which the loops below
  // own.
  std::optional<Access> access;
  std::optional<ConnectionTable> connections;
  std::optional<Shared> shared;
  // The first loop also runs the acceptor.
  const std::vector<std::unique_ptr<asio::io_context>> loops = MakeLoops();
  size_t nextLoop = 0;  // used by the accept handler alone
  tcp::acceptor acceptor{*loops[0]};
  asio::steady_timer retry{*loops[0]};
  asio::thread_pool pool{kWorkerThreads};
  bool loopbackOnly = false;
  uint16_t port = 0;
  std::mutex mu;        // guards failure
  std::string failure;  // why serving ended, empty after Shutdown
};

Server::Server(const config::Config& cfg, std::string addr, config::StateDir state,
               std::unique_ptr<ArchiveSource> archive)
    : impl_(std::make_unique<Impl>(cfg, std::move(addr), std::move(state), std::move(archive))) {}

Server::~Server() = default;

uint16_t Server::port() const { return impl_->port; }

void Server::SetLimits(const Limits& limits) { impl_->limits = limits; }

Response Server::handleRequest(const Request& req) { return impl_->handlers.Handle(req); }

base::Status Server::Listen() {
  auto parts = detail::SplitListenAddr(impl_->addr);
  if (!parts) return base::Fail(parts.error());
  beast::error_code ec;
  tcp::endpoint ep;
  if (parts->host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(*impl_->loops[0]);
    auto results = resolver.resolve(parts->host, parts->port, tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return base::Failf("listen tcp {}: lookup {}: {}", impl_->addr, parts->host,
                         ec ? ec.message() : "no such host");
    }
    ep = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        ep = r.endpoint();
        break;
      }
    }
  }
  // SplitListenAddr let only 0 to 65535 through.
  ep.port(static_cast<uint16_t>(base::ParseInt(parts->port).value_or(0)));
  auto& acc = impl_->acceptor;
  auto open = [&](const tcp::endpoint& e) -> beast::error_code {
    beast::error_code err;
    if (acc.is_open()) acc.close(err);
    acc.open(e.protocol(), err);
    if (err) return err;
    acc.set_option(asio::socket_base::reuse_address(true), err);
    if (e.address().is_v6()) acc.set_option(asio::ip::v6_only(false), err);
    acc.bind(e, err);
    if (err) return err;
    acc.listen(asio::socket_base::max_listen_connections, err);
    return err;
  };
  ec = open(ep);
  if (ec && parts->host.empty()) {
    // No IPv6 on this machine: all IPv4 interfaces.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    ec = open(ep);
  }
  if (ec) return base::Failf("listen tcp {}: {}", impl_->addr, ec.message());
  tcp::endpoint bound = acc.local_endpoint(ec);
  impl_->port = bound.port();
  const asio::ip::address a = bound.address();
  impl_->loopbackOnly =
      a.is_loopback() || (a.is_v6() && a.to_v6().is_v4_mapped() && a.to_v6().to_v4().is_loopback());
  const std::string& token_path = impl_->handlers.state().WebTokenPath();
  const bool need_token = !impl_->loopbackOnly || impl_->web.RequireToken;
  std::string token;
  if (need_token) {
    auto made = detail::LoadOrCreateToken(token_path);
    if (!made) return base::FailWrap(made.error(), "web console access token");
    token = std::move(*made);
  }
  std::vector<std::string> names = impl_->web.AllowedHosts;
  if (!a.is_unspecified() && !parts->host.empty()) names.push_back(parts->host);
  impl_->access.emplace(names, token, token_path, impl_->port);
  impl_->connections.emplace(ConnectionCap(impl_->limits.max_connections));
  impl_->shared.emplace(Shared{impl_->handlers, impl_->pool, *impl_->access,
                               impl_->limits.head_timeout, impl_->stopping});

  // A browser on this machine reaches a loopback or wildcard listener as
  // localhost; any other host as given. With a token, the address opens
  // the console directly. Standard output is the user's terminal: the one
  // place the token is shown; the log never holds it.
  std::string browser_host = "localhost";
  if (!impl_->loopbackOnly && !a.is_unspecified()) {
    browser_host =
        parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
  }
  std::string url = fmt::format("http://{}:{}", browser_host, impl_->port);
  if (need_token) url += "/?token=" + token;
  std::printf("Darv Web UI 启动: %s\n", url.c_str());
  std::fflush(stdout);
  if (need_token) {
    base::Logf("[INFO] Web console on {}: requests need the access token kept in {}", impl_->addr,
               token_path);
  }
  return {};
}

base::Status Server::Serve() {
  if (!impl_->acceptor.is_open()) return base::Fail("web server is not listening");
  impl_->Accept();
  // Every loop runs until it is stopped, with or without connections.
  std::vector<asio::executor_work_guard<Executor>> busy;
  for (auto& loop : impl_->loops) busy.push_back(asio::make_work_guard(*loop));
  std::vector<std::thread> threads;
  for (size_t i = 1; i < impl_->loops.size(); ++i) {
    threads.emplace_back([loop = impl_->loops[i].get()] { loop->run(); });
  }
  impl_->loops[0]->run();
  for (auto& t : threads) t.join();
  std::lock_guard lock(impl_->mu);
  if (!impl_->failure.empty()) return base::Failf("serve {}: {}", impl_->addr, impl_->failure);
  return {};
}

void Server::Shutdown() {
  impl_->stopping = true;
  asio::post(*impl_->loops[0], [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    impl_->StopLoops();
  });
}

base::Status Server::Start() {
  if (auto c = impl_->handlers.archive().Connect(); !c) {
    base::Logf("[WARN] SSH connect failed: {} (archive browsing will be unavailable)",
               c.error().message());
  }
  if (auto s = Listen(); !s) return s;
  if (auto s = Serve(); !s) return s;
  return base::Fail("web server stopped");
}

}  // namespace darv::web
