// A clipboard held in memory, for tests of what sits on top of a clipboard:
// content is set directly, Init can be made to fail as an unreachable
// display would, and reads are counted so that a test can wait for polls.
// Safe to change from one thread while another reads.
//
// Programs that use it link the clipboard package.
#pragma once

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
  clipboard::Snapshot Read(const clipboard::ReadLimits& limits, std::stop_token stop = {}) override;
  bool WriteText(std::string_view text) override;
  bool WriteImage(std::string_view png) override;

  // Makes Init fail with this error (and every read empty, as a real
  // clipboard that cannot be reached).
  void FailInit(base::Error e);
  void SetText(std::string text, bool secret = false);
  void SetImage(std::string png, std::string text = "");
  void Clear();
  int reads() const;

 private:
  mutable std::mutex mu_;  // guards every field below
  bool init_failed_ = false;
  base::Error init_error_;
  std::string image_;
  std::string text_;
  bool secret_ = false;
  int reads_ = 0;
};

}  // namespace darv::testing
