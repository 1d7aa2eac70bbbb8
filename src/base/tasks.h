// One owner for a set of threads. Every thread the daemon starts is a task
// of one TaskGroup (see src/darv/daemon.h for the list); components that run
// tasks take the group to run them in, and their headers say when each task
// ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace darv::base {

// A group of tasks, each on a thread of its own, and their stop signal.
//
// When the system refuses a thread (EAGAIN, no memory), the caller of Spawn
// waits for one: the start is tried again after 10 ms, then after twice as
// long each time up to 1 s, with one "[WARN] " line, until a thread starts or
// the group is stopped. Waiting loses no work and slows down whoever makes
// work while the system has no thread to give, which running the task on the
// caller's thread could not do for a task that never ends.
//
// Thread-safe: any thread (a task too) may call any method.
class TaskGroup {
 public:
  // Starts one thread that runs body; fails when the system gives none.
  using ThreadStarter = std::function<Status(const std::function<void()>& body)>;

  TaskGroup();
  // For tests: a starter that fails on purpose.
  explicit TaskGroup(ThreadStarter start);
  // Stops the group and waits for every task, without a bound. An owner that
  // must not wait that long calls WaitFor first, and when that fails must
  // end the process rather than destroy the group and what its tasks use.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread with the group's stop token; true once it runs.
  // Waits for a thread as described above; false when the group was stopped
  // first, and fn is then dropped without running. A task spawned after
  // RequestStop still runs, with a token that is already stopped. `what`
  // names the task in the warning.
  bool Spawn(std::string_view what, std::function<void(std::stop_token)> fn);

  // Fires every task's stop token (now and later ones). Returns at once.
  void RequestStop();
  std::stop_token stop_token() const;

  // Waits until no task runs, or for at most bound; true when none runs.
  [[nodiscard]] bool WaitFor(std::chrono::nanoseconds bound);

 private:
  // Shared with the threads, so that a thread's last step (counting itself
  // out) never touches a group that its owner has already given up on.
  struct State {
    std::stop_source stop;
    std::mutex mu;  // guards running
    std::condition_variable ended;
    size_t running = 0;
  };

  const std::shared_ptr<State> state_;
  const ThreadStarter start_;
};

// Tasks of one kind that each start at once, as tasks of a group would, but
// on a thread whose last task of this kind ended less than `linger` ago when
// there is one: a steady stream of short tasks (one per copied item) then
// runs on one thread instead of starting and ending a thread for each. A
// waiting thread ends when the group is stopped.
//
// Thread-safe. May be destroyed before its threads end; the group waits for
// them as for any of its tasks.
class TaskLanes {
 public:
  TaskLanes(TaskGroup& group, std::string what, std::chrono::milliseconds linger);
  TaskLanes(const TaskLanes&) = delete;
  TaskLanes& operator=(const TaskLanes&) = delete;

  // Runs fn now, on a waiting thread or a new task of the group (see
  // TaskGroup::Spawn: false when the group was stopped before a thread was
  // to be had, and fn is then dropped).
  bool Run(std::function<void()> fn);

  // Threads waiting for a task (for tests).
  size_t Waiting() const;

 private:
  struct State {
    std::mutex mu;  // guards idle and next
    std::condition_variable_any wake;
    size_t idle = 0;  // waiting threads not yet handed a task from next
    std::deque<std::function<void()>> next;
  };
  static void lane(State& s, std::function<void()> fn, std::chrono::milliseconds linger,
                   const std::stop_token& stop);

  TaskGroup& group_;
  const std::string what_;
  const std::chrono::milliseconds linger_;
  const std::shared_ptr<State> state_;
};

}  // namespace darv::base
