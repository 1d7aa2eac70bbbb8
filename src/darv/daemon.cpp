#include "darv/daemon.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stop_token>

#include "base/log.h"
#include "base/tasks.h"
#include "base/wait.h"
#include "darv/commands.h"
#include "darv/daemon_internal.h"
#include "darv/pause_watch.h"
#include "outbox/outbox.h"
#include "relay/puller.h"

namespace darv::app {
namespace {

constexpr auto kConnectRetry = std::chrono::seconds(10);

// SIGINT and SIGTERM become the run's stop request: both are blocked in the
// calling thread, and so in every thread started after it, and taken with
// sigwait by a task of the group, which ends at the first of them.
class StopSignal {
 public:
  explicit StopSignal(base::TaskGroup& tasks) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    (void)tasks.Spawn("signal handling", [set, source = source_](std::stop_token group) mutable {
      // Should the group stop first, one of the awaited signals, sent to
      // this thread alone, ends the wait.
      const pthread_t self = pthread_self();
      std::stop_callback wake(group, [self] { pthread_kill(self, SIGTERM); });
      int sig = 0;
      while (sigwait(&set, &sig) == 0) {
        if (sig == SIGINT || sig == SIGTERM) {
          source.request_stop();
          return;
        }
      }
    });
  }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

}  // namespace

void runDaemon(const config::StateDir& state, const config::Config& cfg, ssh::Client& client,
               history::Store& store, clipboard::Monitor& monitor,
               const std::function<void()>& connected) {
  base::TaskGroup tasks;
  StopSignal signal(tasks);
  std::stop_token stop = signal.token();

  // Copies are taken from the start: until the host first answers, each
  // goes to the outbox (written ahead as it is taken) and waits there.
  outbox::Outbox outbox(state.OutboxDir(), cfg.Sync.OutboxMaxMB * 1024 * 1024);
  IndexHook index(state.IndexPath(), client.config().BasePath, tasks);
  // Text in archived images, when Tesseract and a language are installed.
  const ocr::Choice ocr_choice = ocr::Choose(ocr::Probe(), cfg.Index.Ocr, cfg.Index.OcrLanguages);
  if (!ocr_choice.Warning.empty()) base::Logf("[WARN] {}", ocr_choice.Warning);
  std::unique_ptr<Recognizer> recognizer;
  if (!ocr_choice.Languages.empty()) {
    recognizer = std::make_unique<Recognizer>(state.OcrQueueDir(), ocr_choice.Languages,
                                              cfg.Index.OcrIdle, index);
    index.SetRecognizer(recognizer.get());
  }
  Archiver archiver(client, cfg, store, outbox, index, tasks);
  // Called by the polling task only, which ends before the archiver goes.
  monitor.SetSink([&archiver](clipboard::Payload p) { archiver.take(std::move(p)); });
  PauseWatch pause(state.PausePath());
  watchPrivacy(state, cfg, client, monitor, pause, tasks);
  monitor.Start(tasks);

  while (true) {
    auto st = client.Connect();
    if (st) break;
    base::Logf("[WARN] SSH connect failed: {}, retrying in 10s...", st.error());
    if (!base::SleepFor(stop, kConnectRetry)) {
      monitor.Stop();
      // The PID file this process wrote goes too: a file left behind would
      // name whatever process gets the number next.
      config::RemoveOwnPidFile();
      base::Logf("[INFO] darv daemon stopped (during connect retry)");
      tasks.RequestStop();
      if (!tasks.WaitFor(kShutdownGrace)) {
        std::fflush(nullptr);
        std::_Exit(0);  // a worker's title fetch in flight: its item waits in the outbox
      }
      return;
    }
  }

  archiver.online();
  if (connected) connected();
  base::Logf("[INFO] darv daemon started");
  (void)tasks.Spawn("outbox drain", [&archiver](std::stop_token t) { archiver.drainLoop(t); });
  (void)tasks.Spawn("index refresh",
                    [&client, &index](std::stop_token t) { refreshLoop(client, index, t); });
  if (recognizer) {
    (void)tasks.Spawn("text recognition", [r = recognizer.get()](std::stop_token t) { r->run(t); });
  }

  std::unique_ptr<relay::Puller> puller;
  if (cfg.Relay.Enabled && !cfg.Relay.Endpoint.empty()) {
    puller = std::make_unique<relay::Puller>(
        cfg.Relay.Endpoint + "/pull", cfg.Relay.Secret, std::chrono::seconds(cfg.Relay.Interval),
        [&archiver](std::string text) { archiver.syncAndArchiveText(std::move(text)); },
        cfg.Clipboard.MaxLength + 1);
    puller->Start(tasks);
    base::Logf("[INFO] Relay puller started");
  }

  // The monitor hands its items to the archiver's workers: this thread only
  // waits for the stop.
  while (base::SleepFor(stop, std::chrono::hours(1))) {
  }

  monitor.Stop();
  config::RemovePidFile(state.PidPath());
  base::Logf("[INFO] darv daemon stopped");
  if (puller) puller->Stop();
  // Waits between retries end now (their items go to the outbox) and so does
  // the drain; what is in the middle of an exchange gets kShutdownGrace.
  tasks.RequestStop();
  if (!tasks.WaitFor(kShutdownGrace)) {
    // The daemon does not wait for them any longer: the process ends under
    // them, before anything they use is destroyed.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  (void)client.Disconnect();
}

}  // namespace darv::app
