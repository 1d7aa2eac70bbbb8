// The cap on the console's open connections.
#include "web/connections.h"

#include <utility>

namespace darv::web::detail {

ConnectionTable::Ticket::~Ticket() {
  if (table_ == nullptr) return;
  std::lock_guard lock(table_->mu_);
  table_->entries_.erase(it_);
}

void ConnectionTable::Ticket::SetCloser(std::function<void()> close) {
  std::lock_guard lock(table_->mu_);
  it_->close = std::move(close);
}

void ConnectionTable::Ticket::SetIdle(bool idle) {
  std::lock_guard lock(table_->mu_);
  it_->idle = idle;
  if (idle) it_->since = std::chrono::steady_clock::now();
}

std::optional<ConnectionTable::Ticket> ConnectionTable::Admit() {
  std::function<void()> evict;
  std::optional<Ticket> ticket;
  {
    std::lock_guard lock(mu_);
    if (entries_.size() >= max_) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->idle && (oldest == entries_.end() || it->since < oldest->since)) oldest = it;
      }
      if (oldest == entries_.end()) return std::nullopt;
      // It leaves the table once it has closed; until then it counts as
      // busy, so that it is not picked twice.
      evict = oldest->close;
      oldest->idle = false;
    }
    entries_.emplace_back();
    ticket.emplace(Ticket(this, std::prev(entries_.end())));
  }
  if (evict) evict();
  return ticket;
}

size_t ConnectionTable::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace darv::web::detail
