#include "base/tasks.h"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/wait.h"

namespace darv::base {
namespace {

constexpr std::chrono::milliseconds kFirstRetry{10};
constexpr std::chrono::milliseconds kLongestRetry{1000};

// A thread whose task ended waits a while for the next task of any group
// before it ends: starting and ending a thread (its stack mapped, touched and
// given back) for every copied item costs the daemon more than the item's
// own work does.
constexpr std::chrono::seconds kParked{10};
constexpr size_t kMostParked = 8;

class Threads {
 public:
  Threads() {
    // A child of fork has none of the parked threads: it starts with none,
    // and with the lock free (held by the forking thread across the fork).
    ::pthread_atfork([] { self().mu_.lock(); }, [] { self().mu_.unlock(); },
                     [] {
                       Threads& t = self();
                       t.parked_ = 0;
                       t.next_.clear();
                       t.wake_ = new std::condition_variable;  // the old one's waiters are gone
                       t.mu_.unlock();
                     });
  }

  // Never destroyed: parked threads may outlive every static object.
  static Threads& self() {
    static Threads& threads = *new Threads;
    return threads;
  }

  Status Run(const std::function<void()>& body) {
    {
      std::lock_guard lock(mu_);
      if (parked_ > 0) {
        --parked_;  // that thread is spoken for
        next_.push_back(body);
        wake_->notify_one();
        return {};
      }
    }
    try {
      std::thread([this, body] { loop(body); }).detach();
      return {};
    } catch (const std::system_error& e) {
      return Fail(e.what());
    }
  }

 private:
  void loop(std::function<void()> body) {
    while (true) {
      body();
      body = nullptr;  // what the task held goes before the thread waits
      std::unique_lock lock(mu_);
      if (parked_ >= kMostParked) return;
      ++parked_;
      if (!wake_->wait_for(lock, kParked, [&] { return !next_.empty(); })) {
        --parked_;
        return;
      }
      body = std::move(next_.front());
      next_.pop_front();
    }
  }

  std::mutex mu_;  // guards parked_, next_ and wake_
  std::condition_variable* wake_ = new std::condition_variable;
  size_t parked_ = 0;  // threads waiting for a task and not yet given one
  std::deque<std::function<void()>> next_;
};

Status StartThread(const std::function<void()>& body) { return Threads::self().Run(body); }

}  // namespace

TaskGroup::TaskGroup() : TaskGroup(StartThread) {}

TaskGroup::TaskGroup(ThreadStarter start)
    : state_(std::make_shared<State>()), start_(std::move(start)) {}

TaskGroup::~TaskGroup() {
  RequestStop();
  std::unique_lock lock(state_->mu);
  state_->ended.wait(lock, [&] { return state_->running == 0; });
}

bool TaskGroup::Spawn(std::string_view what, std::function<void(std::stop_token)> fn) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  auto countOut = [](State& s) {
    std::lock_guard lock(s.mu);
    if (--s.running == 0) s.ended.notify_all();
  };
  // The task lets go of fn (and whatever it holds) before it counts itself
  // out, so that a finished wait means nothing of it is left.
  auto task = std::make_shared<std::function<void(std::stop_token)>>(std::move(fn));
  const std::function<void()> body = [state = state_, task, countOut] {
    auto fn = std::move(*task);
    fn(state->stop.get_token());
    fn = nullptr;
    countOut(*state);
  };
  auto delay = kFirstRetry;
  for (bool warned = false;; warned = true) {
    auto st = start_(body);
    if (st) return true;
    if (!warned) Logf("[WARN] No thread for {} yet, waiting for one: {}", what, st.error());
    if (!SleepFor(state_->stop.get_token(), delay)) break;
    delay = std::min(delay * 2, kLongestRetry);
  }
  countOut(*state_);
  return false;
}

void TaskGroup::RequestStop() { state_->stop.request_stop(); }

std::stop_token TaskGroup::stop_token() const { return state_->stop.get_token(); }

bool TaskGroup::WaitFor(std::chrono::nanoseconds bound) {
  std::unique_lock lock(state_->mu);
  return state_->ended.wait_for(lock, bound, [&] { return state_->running == 0; });
}

}  // namespace darv::base
