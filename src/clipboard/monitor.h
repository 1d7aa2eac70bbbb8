// Clipboard capture: the captured items with their content hash, the text
// filter, and the Monitor that polls the clipboard and hands every new item
// to a sink (the daemon's archiver) or a bounded item channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/tasks.h"
#include "base/time.h"
#include "clipboard/clipboard.h"
#include "secrets/secrets.h"

namespace darv::clipboard {

// A text taken from the clipboard: as read, with its secrets redacted when
// the monitor redacts them. hash is the content hash (base::Md5Hex) of
// Content, computed once when the text was taken.
struct TextPayload {
  std::string Content;
  base::Time Timestamp;
  std::string hash;

  const std::string& Hash() const { return hash; }
  const std::string& Preview() const { return Content; }
  std::string Type() const { return "text"; }
};

// A PNG image taken from the clipboard; hash is the content hash of Data.
struct ImagePayload {
  std::string Data;
  base::Time Timestamp;
  std::string hash;

  const std::string& Hash() const { return hash; }
  std::string Preview() const { return "[IMAGE]"; }
  std::string Type() const { return "image"; }
};

// A captured item: exactly one of the two kinds.
using Payload = std::variant<TextPayload, ImagePayload>;

std::string Hash(const Payload& p);
std::string Preview(const Payload& p);
std::string Type(const Payload& p);  // "text" or "image"

// Whether a text must not be archived: its byte length is outside
// [minLen, maxLen], or it contains one of the words (case-sensitive bytes;
// an empty word matches every text).
bool ShouldFilter(std::string_view text, int64_t minLen, int64_t maxLen,
                  const std::vector<std::string>& exclude);

// Why ShouldFilter holds for a text, in words that never quote it: "too
// short: 12 bytes, under min_length 100", "too long: ... over max_length
// ...", "it contains one of exclude_words"; nullopt when it passes.
std::optional<std::string> FilterReason(std::string_view text, int64_t minLen, int64_t maxLen,
                                        const std::vector<std::string>& exclude);

// A bounded queue of items with any number of senders that never wait and
// one receiver. Thread-safe.
class ItemChannel {
 public:
  explicit ItemChannel(size_t capacity) : capacity_(capacity) {}

  // Queues the item unless the channel is full or closed; false then, and
  // the item is dropped.
  bool TrySend(Payload p);
  // The next item; waits for one. std::nullopt once the channel is closed
  // and drained, when stop is requested, or at the deadline.
  std::optional<Payload> Receive(std::stop_token stop,
                                 std::chrono::steady_clock::time_point deadline =
                                     std::chrono::steady_clock::time_point::max());
  // Wakes the receiver; later sends are dropped.
  void Close();
  bool closed() const;
  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;  // guards items_ and closed_
  std::condition_variable_any cv_;
  std::deque<Payload> items_;
  bool closed_ = false;
};

// Whether capture is paused now (asked before every read of the clipboard).
using PausedFunc = std::function<bool()>;

// Where the monitor hands every accepted item: called on the polling task,
// before the item's hash is recorded, so that a sink that makes the item
// durable has done so before the status file names it. It must not wait
// for long: the next read of the clipboard waits for it.
using ItemSink = std::function<void(Payload)>;

// Polls the clipboard, keeps the last accepted item (in memory and in the
// status file) and hands every newly accepted item to its sink: the item
// channel (Items()) unless SetSink gave another. It only captures: what
// becomes of an item (a page title for a link, the archive) is the sink's.
// Content that a password manager marks as secret is skipped like a
// filtered text, with one log line (without the content) per secret. A
// text that holds secrets of well-known shapes (secrets::Find) has them
// redacted before it is written ahead, or is skipped, as SetSecrets says,
// with one log line naming their kinds.
//
// While paused (SetPaused) the clipboard is not touched at all: nothing is
// read, hashed, logged or queued. When the pause ends, the content that is
// on the clipboard then was copied during the pause (or was there before
// it): it is read once and only its hash kept, so that it is not taken.
//
// The clipboard's pacing sets when it is read: on every poll beat (X11), or
// only after it announced a change and at most once per poll interval
// (Wayland). A clipboard whose connection is lost (its display or
// compositor went away), or never came up, is reported with one "[WARN] "
// line and connected again with a growing delay (1 s, doubling up to
// 30 s); meanwhile the beat goes on with empty reads.
//
// Threads: one, the polling task, a task of the group given to Start. It
// reads the clipboard, calls the sink and writes the status file; it ends at
// Stop (or the group's stop), and Stop waits for it.
class Monitor {
 public:
  static constexpr int64_t kDefaultMinLength = 100;
  static constexpr int64_t kDefaultMaxLength = 1048576;
  static constexpr std::chrono::milliseconds kDefaultPollInterval{500};
  static constexpr int kDefaultCapacity = 10;

  // Zero lengths, interval and capacity stand for the defaults; a negative
  // interval also takes the default. Reads the status file and initialises
  // the clipboard (a failure is logged; reads are then empty).
  Monitor(int64_t minLength, int64_t maxLength, std::chrono::milliseconds pollInterval,
          std::vector<std::string> excludeWords, int capacity, std::string statusPath,
          std::unique_ptr<Clipboard> clip = NewX11Clipboard());
  ~Monitor();  // stops the polling task if still running, and waits for it
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Hands accepted items to sink instead of the item channel; call before
  // Start.
  void SetSink(ItemSink sink);
  // What happens to a text that holds secrets (kOff by default); call
  // before Start.
  void SetSecrets(secrets::Mode mode);
  // Applications whose content is skipped like a password manager's
  // (Clipboard::ExcludeApps: X11 only); call before Start.
  void ExcludeApps(std::vector<std::string> names);
  // Sets the pause test (none by default: never paused); call before Start.
  void SetPaused(PausedFunc f);
  // Lets go of the last accepted item when it is one of these content
  // hashes (the item was forgotten): only its hash stays, so that it is not
  // taken again while it stays on the clipboard, and the status file's
  // preview goes. Any thread.
  void Forget(const std::vector<std::string>& hashes);
  // Starts the polling task in tasks and returns. Call once.
  void Start(base::TaskGroup& tasks);
  // Stops the polling task and waits for it: no item is handed on after it.
  void Stop();
  // The receiving side of the item channel (empty when a sink was set).
  ItemChannel& Items() { return items_; }

 private:
  void run(std::stop_token stop);
  void tick(std::stop_token stop);
  void loadStatus();
  void saveStatus();
  // The status file's preview of an item: a text's first 50 bytes (and
  // "..."), "[IMAGE]" for an image.
  static std::string statusPreview(const Payload& item);
  // hash: of the content as read; taken: of the item as taken; preview as
  // statusPreview gives it.
  void updateState(const std::string& hash, const std::string& taken, std::string_view preview,
                   const char* type);
  bool isDuplicate(const std::string& hash) const;
  // Hands an accepted item to the sink (or the channel), then records it.
  // hash: of the content as read.
  void take(Payload item, const std::string& hash);
  // Logs why a text was skipped, once per text (key tells them apart).
  void noteSkipped(std::string key, const std::string& why);
  // After a pause: reads the clipboard once and keeps only the hash of what
  // it holds (in passed_).
  void notePassed(std::stop_token stop);
  // One read of the clipboard within the length limits.
  Snapshot readNow(std::stop_token stop);
  // The text's secrets handled as secrets_ says (redacted: text changed);
  // false when it is skipped.
  bool takeSecrets(std::string& text, const std::string& hash, bool& redacted);

  const int64_t minLength_;
  const int64_t maxLength_;
  const std::chrono::milliseconds pollInterval_;
  const std::vector<std::string> excludeWords_;
  const std::string statusPath_;
  std::unique_ptr<Clipboard> clip_;  // used by the polling task only once started
  ItemChannel items_;
  ItemSink sink_;  // called by the polling task only once started

  mutable std::shared_mutex mu_;  // guards lastHash_, lastContent_, lastType_
  std::string lastHash_;
  std::string lastContent_;  // the preview as the status file keeps it
  std::string lastType_;

  // Hash of the text last skipped by the filter, so that each is logged
  // once however often it is read (polling task only).
  std::string lastSkipped_;
  std::string lastSecret_;    // hash of the secret last skipped (polling task only)
  std::string lastExcluded_;  // owner last skipped as excluded (polling task only)
  secrets::Mode secrets_ = secrets::Mode::kOff;
  PausedFunc paused_;
  // Polling task only: the hash of the content that was on the clipboard
  // when a pause ended, or of the text last skipped for its secrets; such
  // content is not taken while it stays there.
  std::string passed_;
  std::string lastTaken_;  // guarded by mu_: hash of the last item as taken
  // The clipboard is connected: set by the constructor, then the polling
  // task's.
  bool connected_ = false;

  std::stop_source stop_;  // ends the polling task
  std::mutex pollMu_;      // guards started_ and polling_
  std::condition_variable pollEnded_;
  bool started_ = false;
  bool polling_ = false;
};

// Builds a monitor as the constructor does.
std::unique_ptr<Monitor> NewMonitor(int64_t minLength, int64_t maxLength,
                                    std::chrono::milliseconds pollInterval,
                                    std::vector<std::string> excludeWords, int capacity,
                                    std::string statusPath,
                                    std::unique_ptr<Clipboard> clip = NewX11Clipboard());

}  // namespace darv::clipboard
