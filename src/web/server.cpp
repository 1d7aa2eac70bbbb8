// The HTTP side of the web console: listener, one session per connection,
// event streams driven by timers, and the worker pool for blocking handlers.
#include "web/server.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/integer.h"
#include "base/json.h"
#include "base/log.h"
#include "web/handlers.h"
#include "web/log_reader.h"
#include "web/request.h"
#include "web/response.h"

namespace darv::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using detail::Handlers;
using detail::Route;

namespace {

constexpr int kIoThreads = 2;
// Archive requests wait on the archive host; a few may wait at once.
constexpr int kWorkerThreads = 8;
constexpr size_t kRequestBodyLimit = 64 * 1024;
// A client gets this long to send a request (keep-alive idle included) and
// to take each write; an event stream idles without limit in between.
constexpr auto kReadTimeout = std::chrono::seconds(120);
constexpr auto kWriteTimeout = std::chrono::seconds(60);

// One open event stream: a timer that runs a pass of the follower once a
// second, and a pending read that notices when the client goes away.
class StreamSession : public std::enable_shared_from_this<StreamSession> {
 public:
  StreamSession(beast::tcp_stream stream, std::string log_path, bool chunked)
      : stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        follower_(std::move(log_path)),
        chunked_(chunked) {}

  void Run() {
    std::string head =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/event-stream\r\n"
        "Cache-Control: no-cache\r\n"
        "Connection: keep-alive\r\n";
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

  // All handlers run on the connection's strand, so no lock is needed.
  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  detail::LogFollower follower_;
  const bool chunked_;
  bool closed_ = false;
  std::string out_;
  char sink_[512];
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Handlers& handlers, asio::thread_pool& pool, bool loopback_only)
      : stream_(std::move(socket)),
        handlers_(handlers),
        pool_(pool),
        loopbackOnly_(loopback_only) {}

  void Run() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Read(); });
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->body_limit(kRequestBodyLimit);
    stream_.expires_after(kReadTimeout);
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
    if (loopbackOnly_ && !detail::LoopbackHost(detail::SV(req_[http::field::host]))) {
      return Write(detail::textResp(req_, http::status::forbidden, "text/plain; charset=utf-8",
                                    "403 forbidden: this console answers only to localhost\n"));
    }
    detail::Target t = detail::SplitTarget(detail::SV(req_.target()));
    Route route = detail::RouteOf(t.path);
    if (route == Route::kLogStream) {
      stream_.expires_never();
      std::make_shared<StreamSession>(std::move(stream_), handlers_.state().LogPath(),
                                      req_.version() >= 11)
          ->Run();
      return;
    }
    if (!Handlers::Blocking(route)) return Write(handlers_.Handle(req_));
    asio::post(pool_, [self = shared_from_this()] {
      Response res = self->handlers_.Handle(self->req_);
      asio::post(self->stream_.get_executor(),
                 [self, res = std::move(res)]() mutable { self->Write(std::move(res)); });
    });
  }

  void Write(Response res) {
    res_ = std::move(res);
    if (req_.method() == http::verb::head) {
      // The answer's length is announced, its body left out.
      res_.prepare_payload();
      head_.emplace(res_);
      stream_.expires_after(kWriteTimeout);
      http::async_write_header(
          stream_, *head_,
          [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWrite(ec); });
      return;
    }
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->OnWrite(ec);
    });
  }

  void OnWrite(beast::error_code ec) {
    head_.reset();
    if (ec || !res_.keep_alive()) return Close();
    Read();
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  Handlers& handlers_;
  asio::thread_pool& pool_;
  const bool loopbackOnly_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request req_;
  Response res_;
  std::optional<http::response_serializer<http::string_body>> head_;
};

}  // namespace

struct Server::Impl {
  Impl(const config::Config& cfg, std::string addr, config::StateDir state,
       std::unique_ptr<ArchiveSource> archive)
      : addr(std::move(addr)), handlers(cfg, std::move(state), std::move(archive)) {}

  ~Impl() {
    ioc.stop();
    pool.join();
  }

  void Accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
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
        ioc.stop();
        return;
      }
      std::make_shared<Session>(std::move(socket), handlers, pool, loopbackOnly)->Run();
      Accept();
    });
  }

  const std::string addr;
  Handlers handlers;
  asio::io_context ioc{kIoThreads};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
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

Response Server::handleRequest(const Request& req) { return impl_->handlers.Handle(req); }

base::Status Server::Listen() {
  auto parts = detail::SplitListenAddr(impl_->addr);
  if (!parts) return base::Fail(parts.error());
  beast::error_code ec;
  tcp::endpoint ep;
  if (parts->host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(impl_->ioc);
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
  // A browser on this machine reaches a loopback or wildcard listener as
  // localhost; any other host as given.
  std::string browser_host = "localhost";
  if (!impl_->loopbackOnly && !a.is_unspecified()) {
    browser_host =
        parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
  }
  std::printf("Darv Web UI 启动: http://%s:%u\n", browser_host.c_str(), unsigned(impl_->port));
  std::fflush(stdout);
  if (!impl_->loopbackOnly) {
    base::Logf(
        "[WARN] Web console listens on {}: reachable from the network without authentication",
        impl_->addr);
  }
  return {};
}

base::Status Server::Serve() {
  if (!impl_->acceptor.is_open()) return base::Fail("web server is not listening");
  impl_->Accept();
  std::vector<std::thread> threads;
  for (int i = 1; i < kIoThreads; ++i) threads.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : threads) t.join();
  std::lock_guard lock(impl_->mu);
  if (!impl_->failure.empty()) return base::Failf("serve {}: {}", impl_->addr, impl_->failure);
  return {};
}

void Server::Shutdown() {
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    impl_->ioc.stop();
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
