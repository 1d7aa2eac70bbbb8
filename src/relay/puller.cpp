#include "relay/puller.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "fetcher/http.h"

namespace darv::relay {

using Clock = std::chrono::steady_clock;

struct Puller::State {
  // make_shared initialises with parentheses, which reaches an aggregate only
  // through C++20's parenthesised aggregate initialisation; clang 14 does not
  // have it, hence the constructor.
  State(std::string endpoint, std::string secret, std::chrono::nanoseconds interval,
        std::function<void(std::string)> callback, size_t max_body,
        std::chrono::milliseconds time_limit)
      : endpoint(std::move(endpoint)),
        secret(std::move(secret)),
        interval(interval),
        callback(std::move(callback)),
        max_body(max_body),
        time_limit(time_limit) {}

  const std::string endpoint;
  const std::string secret;
  const std::chrono::nanoseconds interval;
  const std::function<void(std::string)> callback;
  const size_t max_body;
  const std::chrono::milliseconds time_limit;

  std::atomic<bool> started{false};
  std::mutex mu;  // guards stopped
  std::condition_variable cv;
  bool stopped = false;

  base::Result<std::string> pull() const;
  void run(Clock::time_point first_tick);
  void stop();
};

base::Result<std::string> Puller::State::pull() const {
  fetcher::HttpRequest req;
  req.url = endpoint;
  req.headers = {{"X-Auth-Key", secret}};
  req.without_headers = {"Accept"};
  req.timeout = time_limit;
  req.body_limit = max_body;
  req.read_body_for = [](int status) { return status == 200; };
  auto resp = fetcher::Exchange(req);
  if (!resp) return base::Fail(resp.error().error.error);
  if (resp->status == 204) return std::string();
  if (resp->status != 200) return base::Failf("unexpected status: {}", resp->status);
  if (resp->body_error) return base::Fail(resp->body_error->error);
  return std::move(resp->body);
}

void Puller::State::run(Clock::time_point first_tick) {
  base::Logf("[INFO] Relay puller started, endpoint: {}", endpoint);
  // Ticks fall on first_tick + k * interval. Like a ticker with room for one
  // pending tick: ticks that come due during a poll make one poll right after
  // it, and the rest of them are dropped.
  auto next_tick = first_tick;
  bool pending = false;
  for (;;) {
    {
      std::unique_lock lock(mu);
      if (pending) {
        if (stopped) break;
      } else {
        if (cv.wait_until(lock, next_tick, [&] { return stopped; })) break;
        next_tick += interval;
      }
    }
    pending = false;
    auto text = pull();
    if (!text) {
      base::Logf("[DEBUG] Relay pull failed: {}", text.error());
    } else if (!text->empty()) {
      base::Logf("[INFO] Relay content received (length: {})", text->size());
      if (callback) callback(std::move(*text));
    }
    auto now = Clock::now();
    if (next_tick <= now) {
      pending = true;
      next_tick += ((now - next_tick) / interval + 1) * interval;
    }
  }
  base::Logf("[INFO] Relay puller stopped");
}

Puller::Puller(std::string endpoint, std::string secret, std::chrono::nanoseconds interval,
               std::function<void(std::string)> callback, size_t maxBody,
               std::chrono::milliseconds timeLimit)
    : state_(std::make_shared<State>(
          std::move(endpoint), std::move(secret),
          interval.count() > 0 ? interval : std::chrono::nanoseconds(kFallbackInterval),
          std::move(callback), maxBody, timeLimit)) {}

void Puller::State::stop() {
  {
    std::lock_guard lock(mu);
    stopped = true;
  }
  cv.notify_all();
}

Puller::~Puller() { Stop(); }

void Puller::Start(base::TaskGroup& tasks) {
  if (state_->started.exchange(true)) return;
  auto first_tick = Clock::now() + state_->interval;
  (void)tasks.Spawn("relay polling", [s = state_, first_tick](std::stop_token group) {
    std::stop_callback stop_with_group(group, [s] { s->stop(); });
    s->run(first_tick);
  });
}

void Puller::Stop() { state_->stop(); }

base::Result<std::string> Puller::pull() { return state_->pull(); }

}  // namespace darv::relay
