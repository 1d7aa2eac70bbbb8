// The console's open connections, counted against a cap so that clients
// which open connections and never finish a request cannot use up the
// process's descriptors. Internal to the web package.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>

namespace darv::web::detail {

// Thread-safe. When a new connection would pass the cap, the connection
// that has been idle longest (waiting for a request) is closed to make
// room; with none idle, the new one is refused.
class ConnectionTable {
  struct Entry {
    bool idle = false;
    std::chrono::steady_clock::time_point since;
    std::function<void()> close;
  };

 public:
  // One connection's place in the table; it leaves the table when the
  // ticket is destroyed. Move-only.
  class Ticket {
   public:
    Ticket(Ticket&& o) noexcept : table_(o.table_), it_(o.it_) { o.table_ = nullptr; }
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket();
    // How to end the connection when the table needs room; called only
    // while the connection is idle, without the table's lock, and must not
    // block. Set once, before the first SetIdle.
    void SetCloser(std::function<void()> close);
    // Idle: waiting for a request. Busy (as admitted): serving a request
    // or an event stream.
    void SetIdle(bool idle);

   private:
    friend class ConnectionTable;
    Ticket(ConnectionTable* table, std::list<Entry>::iterator it) : table_(table), it_(it) {}
    ConnectionTable* table_;
    std::list<Entry>::iterator it_;
  };

  explicit ConnectionTable(size_t max) : max_(max) {}
  // A ticket (busy) for a new connection, or nullopt when it must be
  // refused.
  std::optional<Ticket> Admit();
  size_t size();

 private:
  const size_t max_;
  std::mutex mu_;  // guards entries_ and every entry
  std::list<Entry> entries_;
};

}  // namespace darv::web::detail
