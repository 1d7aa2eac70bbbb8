// The HTTP side of the web console: the listener, the event loops that
// serve its connections (session.h), the connection cap, the worker pool
// for blocking handlers, and the access token shown when listening.
#include "web/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>

#include "base/integer.h"
#include "base/log.h"
#include "web/access.h"
#include "web/connections.h"
#include "web/handlers.h"
#include "web/request.h"
#include "web/session.h"

namespace darv::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using detail::Access;
using detail::ConnectionTable;
using detail::Executor;
using detail::Handlers;
using detail::Shared;
using detail::Socket;

namespace {

// One event loop per core (at least two, so that a long handler leaves
// another loop free; at most four, plenty for one person's console).
constexpr unsigned kMinIoThreads = 2;
constexpr unsigned kMaxIoThreads = 4;
// Archive requests wait on the archive host; a few may wait at once.
constexpr int kWorkerThreads = 8;
// Descriptors kept for everything but client connections: the listener,
// the SSH connection, state and log files, the event loop's own.
constexpr size_t kReservedDescriptors = 64;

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
        detail::StartSession(std::move(socket), *shared, std::move(*ticket));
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

void Server::SetForget(ForgetItem forget) { impl_->handlers.SetForget(std::move(forget)); }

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
