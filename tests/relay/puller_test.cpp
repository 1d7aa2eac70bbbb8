// The relay puller against a scripted relay on 127.0.0.1.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay/puller.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace darv::relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Answer;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;

// Log lines (without their time prefix) and callback texts of one test.
class Recorder {
 public:
  std::function<void(std::string)> Callback() {
    return [this](std::string text) {
      std::lock_guard lock(mu_);
      texts_.push_back(std::move(text));
    };
  }
  std::vector<std::string> lines() const { return log_.Lines(); }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  bool WaitForLine(const std::string& want, std::chrono::milliseconds timeout = 5s) {
    return log_.WaitForLine(want, timeout);
  }

 private:
  testing::LogCapture log_;
  std::mutex mu_;  // guards texts_
  std::vector<std::string> texts_;
};

TEST(Pull, Answers) {
  struct Case {
    HttpResponse answer;
    std::string text;   // expected on success
    std::string error;  // expected error, "" for success
  };
  HttpResponse cut;
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nonly part";
  const Case cases[] = {
      {Answer(200, "  hello\n"), "  hello\n", ""},
      {Answer(200, ""), "", ""},
      {Answer(204, ""), "", ""},
      {Answer(200, std::string(100, 'x')), std::string(11, 'x'), ""},  // cut at maxBody
      {Answer(500, "oops"), "", "unexpected status: 500"},
      {Answer(404, ""), "", "unexpected status: 404"},
      {Answer(301, ""), "", "unexpected status: 301"},
      {cut, "", "*"},
  };
  for (const auto& c : cases) {
    HttpServer server([&](const HttpRequest&) { return c.answer; });
    Puller p(
        server.url() + "/pull", "s3cret", 1h, [](std::string) {}, 11);
    auto got = p.pull();
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.answer.status << ": " << got.error().message();
      EXPECT_EQ(*got, c.text);
    } else {
      ASSERT_FALSE(got.has_value()) << c.answer.status;
      if (c.error != "*") {
        EXPECT_EQ(got.error().message(), c.error);
      }
      EXPECT_EQ(got.error().message().find("s3cret"), std::string::npos);
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/pull");
    EXPECT_EQ(reqs[0].Header("X-Auth-Key"), "s3cret");
    EXPECT_TRUE(reqs[0].body.empty());
  }
}

TEST(Pull, EmptySecretStillSentAndEndpointUnchanged) {
  HttpServer server([](const HttpRequest&) { return Answer(204, ""); });
  Puller p(server.url() + "//pull?x=1", "", 1h, [](std::string) {});
  ASSERT_TRUE(p.pull().has_value());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "//pull?x=1");
  EXPECT_TRUE(reqs[0].HasHeader("X-Auth-Key"));
  EXPECT_EQ(reqs[0].Header("X-Auth-Key"), "");
}

TEST(Pull, Failures) {
  HttpResponse silent;
  silent.never_answer = true;
  HttpServer server([&](const HttpRequest&) { return silent; });
  Puller slow(
      server.url() + "/pull", "s3cret", 1h, [](std::string) {}, kDefaultMaxBody, 300ms);
  auto start = Clock::now();
  auto got = slow.pull();
  ASSERT_FALSE(got.has_value());
  EXPECT_LT(Clock::now() - start, 3s);

  Puller bad("http://[::1/pull", "s3cret", 1h, [](std::string) {});
  EXPECT_FALSE(bad.pull().has_value());
  Puller refused("http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/pull", "s3cret", 1h,
                 [](std::string) {});
  EXPECT_FALSE(refused.pull().has_value());
}

TEST(Puller, PollsOnTheIntervalAndHandsOverTexts) {
  Recorder rec;
  std::mutex mu;
  std::deque<HttpResponse> script = {Answer(204, ""), Answer(200, "  hello\n"), Answer(500, "x"),
                                     Answer(200, "")};
  std::vector<Clock::time_point> arrivals;
  HttpServer server([&](const HttpRequest&) {
    std::lock_guard lock(mu);
    arrivals.push_back(Clock::now());
    if (script.empty()) return Answer(204, "");
    HttpResponse r = script.front();
    script.pop_front();
    return r;
  });
  const std::string endpoint = server.url() + "/pull";
  auto start = Clock::now();
  base::TaskGroup tasks;
  auto p = std::make_unique<Puller>(endpoint, "s3cret", 300ms, rec.Callback());
  p->Start(tasks);
  ASSERT_TRUE(server.WaitForRequests(4, 10s));
  p->Stop();
  ASSERT_TRUE(rec.WaitForLine("[INFO] Relay puller stopped"));
  p.reset();

  {
    std::lock_guard lock(mu);
    // The first poll comes one interval after Start, not at once, and the
    // polls keep to the interval's ticks: a slow poll may move the next one
    // up to its own end, but never earlier than its tick.
    EXPECT_GE(arrivals[0] - start, 290ms);
    EXPECT_GE(arrivals[3] - start, 4 * 290ms);
  }
  EXPECT_EQ(rec.texts(), std::vector<std::string>{"  hello\n"});
  auto lines = rec.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "[INFO] Relay puller started, endpoint: " + endpoint);
  EXPECT_EQ(lines.back(), "[INFO] Relay puller stopped");
  // 204 and an empty 200 leave no line.
  std::vector<std::string> middle(lines.begin() + 1, lines.end() - 1);
  EXPECT_EQ(middle,
            (std::vector<std::string>{"[INFO] Relay content received (length: 8)",
                                      "[DEBUG] Relay pull failed: unexpected status: 500"}));
  for (const auto& l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

TEST(Puller, StopWhileWaitingEndsAtOnce) {
  // Puller::Stop, or the group that owns the polling task stopping.
  for (bool by_group : {false, true}) {
    SCOPED_TRACE(by_group ? "the group stops" : "Stop");
    Recorder rec;
    HttpServer server([](const HttpRequest&) { return Answer(204, ""); });
    base::TaskGroup tasks;
    Puller p(server.url() + "/pull", "k", 1h, rec.Callback());
    p.Start(tasks);
    ASSERT_TRUE(
        rec.WaitForLine("[INFO] Relay puller started, endpoint: " + server.url() + "/pull"));
    if (by_group) {
      EXPECT_FALSE(tasks.WaitFor(50ms));  // the task is the group's
      tasks.RequestStop();
      ASSERT_TRUE(tasks.WaitFor(5s));
    } else {
      // Stop does not wait for the hour to pass; the bound leaves room for
      // a loaded machine that runs this thread late.
      auto start = Clock::now();
      p.Stop();
      EXPECT_LT(Clock::now() - start, 5s);
    }
    ASSERT_TRUE(rec.WaitForLine("[INFO] Relay puller stopped", 2s));
    EXPECT_EQ(server.request_count(), 0u);
  }
}

TEST(Puller, PollInProgressAtStopStillDelivers) {
  Recorder rec;
  HttpServer server([](const HttpRequest&) {
    HttpResponse r = Answer(200, "late text");
    r.delay = 500ms;
    return r;
  });
  base::TaskGroup tasks;
  auto p = std::make_unique<Puller>(server.url() + "/pull", "k", 100ms, rec.Callback());
  p->Start(tasks);
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  p->Stop();
  p.reset();  // the polling thread must not depend on the object
  ASSERT_TRUE(rec.WaitForLine("[INFO] Relay puller stopped", 5s));
  EXPECT_EQ(rec.texts(), std::vector<std::string>{"late text"});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(Puller, OverrunningPollIsFollowedByOneAtOnce) {
  Recorder rec;
  std::mutex mu;
  std::vector<Clock::time_point> arrivals;
  Clock::time_point first_done;
  int in_flight = 0, max_in_flight = 0;
  HttpServer server([&](const HttpRequest&) {
    size_t n;
    {
      std::lock_guard lock(mu);
      arrivals.push_back(Clock::now());
      n = arrivals.size();
      max_in_flight = std::max(max_in_flight, ++in_flight);
    }
    if (n == 1) std::this_thread::sleep_for(2500ms);  // spans two ticks
    std::lock_guard lock(mu);
    --in_flight;
    if (n == 1) first_done = Clock::now();
    return Answer(204, "");
  });
  // Ticks at 1, 2, 3 and 4 s; the poll at 1 s ends at 3.5 s: one poll
  // follows at once (not one per missed tick), the next on the 4 s tick.
  base::TaskGroup tasks;
  const auto start = Clock::now();
  Puller p(server.url() + "/pull", "k", 1s, rec.Callback());
  p.Start(tasks);
  ASSERT_TRUE(server.WaitForRequests(3, 10s));
  p.Stop();
  ASSERT_TRUE(rec.WaitForLine("[INFO] Relay puller stopped", 5s));
  std::lock_guard lock(mu);
  EXPECT_EQ(max_in_flight, 1);
  EXPECT_LT(arrivals[1] - first_done, 400ms);
  EXPECT_GE(arrivals[2] - start, 3950ms);
}

TEST(Puller, NonPositiveIntervalDoesNotSpin) {
  Recorder rec;
  HttpServer server([](const HttpRequest&) { return Answer(204, ""); });
  base::TaskGroup tasks;
  Puller p(server.url() + "/pull", "k", 0ns, rec.Callback());
  p.Start(tasks);
  std::this_thread::sleep_for(300ms);
  p.Stop();
  ASSERT_TRUE(rec.WaitForLine("[INFO] Relay puller stopped", 2s));
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace darv::relay
