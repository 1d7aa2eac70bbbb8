// A clipboard source for tests, as a Wayland application would be one: it
// sets the selection of a compositor's seat (through the wlroots
// data-control protocol, from the same generated glue as the package) to
// several MIME types at once, each with its own data, and writes it to every
// reader from a thread of its own until it is destroyed or another client
// takes the selection.
//
// Programs that use it link darv::wayland_glue.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace darv::testing {

struct WlSourceOptions {
  // Takes every request but never writes, holding the pipe open, as a hung
  // application.
  bool never_write = false;
  // Writes the data again and again, without end, until the reader closes.
  bool endless = false;
  // Closes the first so many requests without writing, as an application
  // whose content is not ready yet.
  int refuse = 0;
};

class WlSource {
 public:
  // types: (MIME type, data) pairs, e.g. {"text/plain;charset=utf-8", "hi"}.
  // display: a socket path or name, as WAYLAND_DISPLAY takes it. Returns
  // once the compositor has the selection; throws std::runtime_error when
  // it cannot be had.
  WlSource(const std::string& display, std::vector<std::pair<std::string, std::string>> types,
           WlSourceOptions opts = {});
  ~WlSource();
  WlSource(const WlSource&) = delete;
  WlSource& operator=(const WlSource&) = delete;

  // Requests for data received so far.
  int requests() const { return requests_.load(); }
  // Another client took the selection.
  bool cancelled() const { return cancelled_.load(); }

 private:
  struct State;
  void serve();

  std::unique_ptr<State> st_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

}  // namespace darv::testing
