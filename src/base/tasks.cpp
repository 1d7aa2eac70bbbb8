#include "base/tasks.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/wait.h"

namespace darv::base {
namespace {

constexpr std::chrono::milliseconds kFirstRetry{10};
constexpr std::chrono::milliseconds kLongestRetry{1000};

Status StartThread(const std::function<void()>& body) {
  try {
    std::thread(body).detach();
    return {};
  } catch (const std::system_error& e) {
    return Fail(e.what());
  }
}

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

TaskLanes::TaskLanes(TaskGroup& group, std::string what, std::chrono::milliseconds linger)
    : group_(group), what_(std::move(what)), linger_(linger), state_(std::make_shared<State>()) {}

bool TaskLanes::Run(std::function<void()> fn) {
  {
    std::unique_lock lock(state_->mu);
    if (state_->idle > 0) {
      --state_->idle;  // that thread is spoken for
      state_->next.push_back(std::move(fn));
      lock.unlock();  // so that the thread woken does not wait for the lock
      state_->wake.notify_one();
      return true;
    }
  }
  return group_.Spawn(
      what_, [state = state_, fn = std::move(fn), linger = linger_](std::stop_token stop) mutable {
        lane(*state, std::move(fn), linger, stop);
      });
}

size_t TaskLanes::Waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->idle;
}

void TaskLanes::lane(State& s, std::function<void()> fn, std::chrono::milliseconds linger,
                     const std::stop_token& stop) {
  for (;;) {
    fn();
    fn = nullptr;  // what the task held goes before the thread waits
    std::unique_lock lock(s.mu);
    ++s.idle;
    // A task handed over is run even after a stop, as a new task would be.
    if (!s.wake.wait_for(lock, stop, linger, [&] { return !s.next.empty(); })) {
      --s.idle;
      return;
    }
    fn = std::move(s.next.front());
    s.next.pop_front();
  }
}

}  // namespace darv::base
