/*
 * Relays bytes between accepted clients and a loopback port on one background thread. Loop() polls
 * the listener, a wake-up pipe and both sockets of each pair that is not frozen, and pumps
 * whatever is readable to the other side. Only that thread adds, removes or closes pairs while it
 * runs; Freeze() and DropAll() just mark or shut them down under mu_ and write to the pipe, so
 * that the change is noticed without waiting for the poll to time out.
 */
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace darv::testing {

// Owns both sockets, so erasing a pair closes the two sides together; -1 stands for a side that
// was never opened.
struct TcpRelay::Pair {
  int a = -1;  // accepted from the client
  int b = -1;  // to the target
  bool frozen = false;
  ~Pair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

namespace {

// Returns a connected descriptor that the caller must close, or -1.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Moves what is readable on from to to, at most `limit` bytes; false when
// from is closed or broken.
bool Pump(int from, int to, size_t limit = 64 * 1024) {
  char buf[64 * 1024];
  ssize_t n = read(from, buf, std::min(limit, sizeof buf));
  if (n <= 0) return false;
  // send may take only part of the data, so it repeats until all n bytes are out.
  for (ssize_t off = 0; off < n;) {
    // A peer that went away must end the pump, not the test (SIGPIPE).
    ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(int target_port) : target_port_(target_port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one; getsockname then reports which.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("TcpRelay: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, as Loop() uses the listener and the pipe at once.
  thread_ = std::thread([this] { Loop(); });
}

TcpRelay::~TcpRelay() {
  // Set before the wake-up byte, so that the loop sees it as soon as poll returns.
  stop_ = true;
  (void)!write(wake_[1], "x", 1);
  // The descriptors may be closed only after the join, since the loop still polls them until then.
  thread_.join();
  pairs_.clear();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void TcpRelay::Freeze() {
  {
    std::lock_guard lk(mu_);
    // Frozen pairs drop out of the poll set, so neither data nor a close by one peer is passed on.
    for (auto& p : pairs_) p->frozen = true;
  }
  (void)!write(wake_[1], "x", 1);
}

void TcpRelay::DropAll() {
  {
    std::lock_guard lk(mu_);
    for (auto& p : pairs_) {
      // The loop thread owns the descriptors; shutting them down makes its
      // next read fail, and it removes the pair then.
      shutdown(p->a, SHUT_RDWR);
      shutdown(p->b, SHUT_RDWR);
      // A frozen pair is skipped by the loop, which would then never see the shutdown and never
      // remove it.
      p->frozen = false;
    }
  }
  (void)!write(wake_[1], "x", 1);
}

void TcpRelay::Loop() {
  // Token bucket for the throttled direction, refilled every pass.
  using Clock = std::chrono::steady_clock;
  double budget = 0;
  auto refilled = Clock::now();
  while (!stop_) {
    const size_t rate = upstream_rate_.load();
    auto now = Clock::now();
    if (rate > 0) {
      // The cap is a twentieth of a second's worth, so idle time cannot build up a large burst: at
      // 100000 bytes per second the budget stops at 5000.
      budget = std::min(budget + std::chrono::duration<double>(now - refilled).count() * rate,
                        rate / 20.0);
    }
    // Moved on even without a limit, so that unthrottled time earns no budget when a limit is set
    // later.
    refilled = now;
    const bool upstream_open = rate == 0 || budget >= 1;
    // Slots 0 and 1 are fixed; live[i] has its client at 2 + 2 * i and its target at 3 + 2 * i.
    // Both vectors must grow together.
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    std::vector<Pair*> live;
    {
      std::lock_guard lk(mu_);
      for (auto& p : pairs_) {
        if (p->frozen) continue;
        live.push_back(p.get());
        fds.push_back({p->a, static_cast<short>(upstream_open ? POLLIN : 0), 0});
        fds.push_back({p->b, POLLIN, 0});
      }
    }
    // While the budget is used up, clients are not polled for input and the short timeout brings
    // the next refill soon.
    if (poll(fds.data(), fds.size(), upstream_open ? 200 : 10) < 0) continue;
    if (fds[1].revents != 0) {
      char buf[64];
      // The pipe is non-blocking, so this ends once it is empty.
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) {
      int a = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (a >= 0) {
        auto p = std::make_unique<Pair>();
        p->a = a;
        p->b = ConnectLoopback(target_port_);
        ++accepted_;
        std::lock_guard lk(mu_);
        // If the target refused, the pair stays in p and its destructor closes the client. A
        // stored pair is first polled in the next pass.
        if (p->b >= 0) pairs_.push_back(std::move(p));
      }
    }
    std::vector<Pair*> dead;
    for (size_t i = 0; i < live.size(); ++i) {
      Pair* p = live[i];
      bool ok = true;
      if (fds[2 + 2 * i].revents != 0) {
        if (rate == 0) {
          ok = Pump(p->a, p->b);
        } else if (budget >= 1) {
          // Several connections share the budget; each takes what is left.
          int before = 0;
          ioctl(p->a, FIONREAD, &before);
          // At least 1 even with nothing waiting, so that the read can report a closed client.
          // With a budget of 5000.7 and 8000 bytes waiting, take is 5000 and 0.7 remains.
          size_t take =
              std::min(static_cast<size_t>(budget), static_cast<size_t>(std::max(before, 1)));
          ok = Pump(p->a, p->b, take);
          budget -= static_cast<double>(take);
        }
      }
      if (ok && fds[3 + 2 * i].revents != 0) ok = Pump(p->b, p->a);
      if (!ok) dead.push_back(p);
    }
    if (!dead.empty()) {
      std::lock_guard lk(mu_);
      // A pair frozen since the poll is kept, because its sockets have to stay open.
      std::erase_if(pairs_, [&](const std::unique_ptr<Pair>& p) {
        return std::find(dead.begin(), dead.end(), p.get()) != dead.end() && !p->frozen;
      });
    }
  }
}

}  // namespace darv::testing
