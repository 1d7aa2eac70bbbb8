// A TCP relay on 127.0.0.1 between a client under test and a real server,
// for faults the server itself will not produce: Freeze() stops moving bytes
// on every connection open at that moment (the peer "stops answering" while
// its sockets stay open), DropAll() cuts them; connections made afterwards
// are relayed normally. ThrottleUpstream() slows the client-to-server
// direction of every connection, as a slow uplink would.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace darv::testing {

class TcpRelay {
 public:
  explicit TcpRelay(int target_port);  // listens on a free port; throws on failure
  ~TcpRelay();                         // closes everything and joins its thread
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  void Freeze();
  // Closes both sides of every open connection at once, as a network
  // failure would; later connections are relayed normally.
  void DropAll();
  int connections() const { return accepted_.load(); }
  // Moves at most bytes_per_second from clients to the server (0: no limit).
  void ThrottleUpstream(size_t bytes_per_second) { upstream_rate_ = bytes_per_second; }

 private:
  struct Pair;
  void Loop();

  int target_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<std::unique_ptr<Pair>> pairs_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<size_t> upstream_rate_{0};
  std::thread thread_;
};

}  // namespace darv::testing
