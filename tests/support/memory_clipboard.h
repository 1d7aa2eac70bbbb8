// A clipboard held in memory, for tests of what sits on top of a clipboard:
// content is set directly, Init can be made to fail as an unreachable
// display would, the connection can be lost as when a display goes away,
// and reads and connection attempts are counted so that a test can wait
// for polls. Paced by kBeat unless told to announce changes (kChanges), as
// a Wayland compositor does. Safe to change from one thread while another
// reads.
//
// Programs that use it link the clipboard package.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "clipboard/clipboard.h"

namespace darv::testing {

class MemoryClipboard : public clipboard::Clipboard {
 public:
  base::Status Init() override;
  base::Status Health() const override;
  clipboard::Pacing pacing() const override;
  clipboard::Snapshot Read(const clipboard::ReadLimits& limits, std::stop_token stop = {}) override;
  void WaitForChange(std::chrono::steady_clock::time_point until, std::stop_token stop) override;
  bool WriteText(std::string_view text) override;
  bool WriteImage(std::string_view png) override;

  // Makes Init fail with this error (and every read empty, as a real
  // clipboard that cannot be reached).
  void FailInit(base::Error e);
  // Loses the connection: Health fails with e, reads are empty and Init
  // fails until Recover.
  void Lose(base::Error e);
  // Init succeeds again (after FailInit or Lose).
  void Recover();
  // Paced by kChanges: WaitForChange returns once the content changed
  // since the last read, and a read of unchanged content says so.
  void AnnounceChanges();
  void SetText(std::string text, bool secret = false);
  void SetImage(std::string png, std::string text = "");
  void Clear();
  int reads() const;
  int inits() const;

 private:
  void changedLocked();

  mutable std::mutex mu_;  // guards every field below
  std::condition_variable_any changed_;
  bool init_failed_ = false;
  base::Error init_error_;
  bool connected_ = false;  // by a successful Init; reads are empty before
  bool lost_ = false;
  base::Error lost_error_;
  bool announces_ = false;
  uint64_t version_ = 1;       // grows with every change of content
  uint64_t read_version_ = 0;  // of the last read
  int inits_ = 0;
  std::string image_;
  std::string text_;
  bool secret_ = false;
  int reads_ = 0;
};

}  // namespace darv::testing
