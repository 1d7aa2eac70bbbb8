// A clipboard owner for tests, as an application would be one: it owns the
// CLIPBOARD selection of a display, lists only the targets it holds in
// TARGETS, answers each with its data (INCR for data above the chunk size)
// and refuses everything else. It serves from a thread of its own until it
// is destroyed or another owner takes the selection.
//
// Programs that use it link libX11.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace darv::testing {

struct XOwnerOptions {
  // Takes the selection but never answers a request, as a hung application.
  bool never_answer = false;
  // Refuses the first so many requests for data (not TARGETS), as an
  // application whose content is not ready yet.
  int refuse_data = 0;
  // Data longer than this is sent in INCR chunks of this size.
  size_t chunk = 64 * 1024;
  // The owner window's WM_CLASS (instance, class), as an application
  // names itself; none when empty.
  std::string wm_instance, wm_class;
};

class XOwner {
 public:
  // targets: (target name, data) pairs, e.g. {"UTF8_STRING", "hello"}.
  // Throws std::runtime_error when it cannot own the selection.
  XOwner(const std::string& display, std::vector<std::pair<std::string, std::string>> targets,
         XOwnerOptions opts = {});
  ~XOwner();
  XOwner(const XOwner&) = delete;
  XOwner& operator=(const XOwner&) = delete;

  // Requests received so far, and those among them for data (anything but
  // TARGETS).
  int requests() const { return requests_.load(); }
  int data_requests() const { return data_requests_.load(); }

 private:
  struct State;
  void serve();

  std::unique_ptr<State> st_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> data_requests_{0};
  std::thread thread_;
};

// The process id that the current CLIPBOARD owner's window announces in
// _NET_WM_PID, or -1.
pid_t ClipboardOwnerPid(const std::string& display);

}  // namespace darv::testing
