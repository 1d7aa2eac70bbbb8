// The daemon's parts, one file each: the run with its signals, connect loop
// and shutdown (daemon.cpp), the Archiver's one archive path for clipboard
// items and relay texts (archiver.cpp), its outbox drain in batches
// (drain.cpp), and the search-index hook that every archived file passes
// (index_hook.cpp). Not part of the package's interface (daemon.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/path.h"
#include "base/tasks.h"
#include "clipboard/monitor.h"
#include "config/config.h"
#include "fetcher/fetcher.h"
#include "history/store.h"
#include "index/index.h"
#include "ocr/ocr.h"
#include "outbox/outbox.h"
#include "ssh/client.h"

namespace darv::app {

// An item's record in the outbox, held by whoever archives the item; null
// when the item could not be recorded.
using Record = std::shared_ptr<outbox::Claim>;

// The page-title lookup for a clipboard text that holds a web address.
using TitleFunc = std::function<base::Result<std::string>(fetcher::Deadline, std::string_view)>;
inline constexpr std::chrono::seconds kTitleDeadline{2};

// The title step of a clipboard text: when it holds a web address
// (fetcher::IsURL), the page's title, looked up with a deadline
// kTitleDeadline from now, follows the text after an empty line ("[INFO]
// Fetched title for URL"); a failure or an empty title leaves the text as
// it is ("[DEBUG] Failed to fetch title: <why>"). True when the text holds
// a web address (its title was looked up).
bool AddPageTitle(std::string& text, const TitleFunc& title = fetcher::FetchTitle);

// Adds each file the run archives to the search index. Never fails or
// holds up an archive: it runs after the item is recorded, and a failure is
// one "[WARN] " line (the next reindex picks the file up). A file, or the
// files of a batch archived together, go in one transaction. The index
// stays open while files keep coming and is closed a linger (kLinger) after the last
// one, so that an idle daemon holds none of SQLite (its library is loaded
// only while a connection is open, about 2 MB resident), while a run of
// copies does not pay for opening it (more CPU than the insert) each time.
// Thread-safe: one insert at a time.
class Recognizer;

class IndexHook {
 public:
  static constexpr std::chrono::seconds kLinger{30};

  // The closer (which closes the index once idle) is a task of tasks,
  // started with the first use; the hook stops it and waits for it when it
  // goes.
  IndexHook(std::string index_path, const std::string& base, base::TaskGroup& tasks,
            std::chrono::milliseconds linger = kLinger)
      : path_(std::move(index_path)),
        base_(base::CleanPath(base)),
        tasks_(tasks),
        linger_(linger) {}
  ~IndexHook();
  IndexHook(const IndexHook&) = delete;
  IndexHook& operator=(const IndexHook&) = delete;

  // Notes an archived file in `files`, for the next Add.
  void Note(index::Batch& files, const outbox::Item& item, const std::string& remote_path) const;

  // Adds the noted files in one transaction.
  void Add(const index::Batch& files);

  // Images noted from now on go to recognizer too (set before the first
  // Note; it outlives the hook's use).
  void SetRecognizer(Recognizer* recognizer) { recognizer_ = recognizer; }

  // For the recognizer: the text recognised before in an image of the
  // hash (nullopt when none, or the index cannot be read), and keeping a
  // recognised text (a failure is one "[WARN] " line).
  std::optional<std::string> Recognized(const std::string& hash);
  void PutRecognized(const std::string& path, const std::string& hash, const std::string& text);
  // The indexed files below a folder of the archive; nullopt when the index
  // cannot be read (after a warning).
  std::optional<std::vector<index::Listed>> Known(std::string_view folder);
  // The recognizer images go to, or null.
  Recognizer* recognizer() const { return recognizer_; }

 private:
  // The open index, opened now if need be; null after a warning.
  index::Index* openLocked();  // REQUIRES: mu_ held
  // Notes a use: the closer keeps the index another linger.
  void usedLocked(bool opened);  // REQUIRES: mu_ held
  // Closes the index once it has not been used for kLinger.
  void closeWhenIdle(std::stop_token stop);
  void closeLocked();  // REQUIRES: mu_ held

  const std::string path_;
  const std::string base_;
  base::TaskGroup& tasks_;
  const std::chrono::milliseconds linger_;
  Recognizer* recognizer_ = nullptr;
  std::mutex mu_;  // one insert at a time; guards the fields below
  std::condition_variable_any used_;
  std::unique_ptr<index::Index> open_;
  std::chrono::steady_clock::time_point lastUse_{};
  std::stop_source stop_;  // ends the closer (or the group's stop does)
  bool closerStarted_ = false;
  bool closerRunning_ = false;  // the hook waits for it to be false before it goes
};

// Recognises the text in the images the run archives, one at a time, in a
// helper process (this program with "--recognize") at idle priority
// (SCHED_IDLE): it takes only CPU time that nothing else wants, never holds
// up an archive, and a crash in the library costs one image, not the
// daemon. Each image waits in a queue folder of the state directory (one
// file each: a line with its path below the archive's base, then its bytes)
// until its text is in the index, so that a restart goes on with what was
// left. An image whose content was recognised before takes that text
// without the helper. The helper (Tesseract and its models, some 80 MB)
// starts for the first image and ends after a quiet spell (kLinger), so
// that the idle daemon holds none of it.
class Recognizer {
 public:
  static constexpr std::chrono::seconds kLinger{60};
  static constexpr std::chrono::milliseconds kQuietAfterArchive{1500};

  // idle: the helper runs at SCHED_IDLE (else at normal priority).
  Recognizer(std::string queue_dir, std::vector<std::string> languages, bool idle, IndexHook& index,
             std::chrono::milliseconds linger = kLinger);
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // Queues an archived image (on the archiving task; a failure is one
  // "[WARN] " line) and wakes the task.
  // hash: the image's content hash when the caller has it ("" when not).
  void Enqueue(const std::string& path, std::string_view image, std::string_view hash = {});

  // The task, until stop: every queued image, oldest first.
  void run(std::stop_token stop);

  // While one lives, the helper is stopped (SIGSTOP) and sent no image: an
  // item on its way to the archive has the machine to itself, as it would
  // with recognition off. A null recognizer holds nothing.
  class Hold {
   public:
    explicit Hold(Recognizer* r);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    Recognizer* const r_;
  };

 private:
  // The oldest queued file's name, "" when none.
  std::string nextLocked();  // REQUIRES: mu_ held
  // Recognises one queued file and removes it; false when the helper
  // cannot run (the file stays for the next start).
  bool recognizeOne(const std::string& name, std::stop_token stop);
  // The helper's answer for a queued file: its text, or why not; broken
  // when the helper cannot work at all. Starts the helper when none runs.
  base::Result<std::string> ask(const std::string& file, std::stop_token stop, bool& broken);
  base::Status startHelper();
  // Closes the helper's input (it ends) and waits for it.
  void stopHelper();

  const std::string dir_;
  const std::vector<std::string> languages_;
  const bool idle_;
  IndexHook& index_;
  const std::chrono::milliseconds linger_;
  // The helper process: used by the task only.
  pid_t helper_ = -1;
  base::UniqueFd toHelper_, fromHelper_;
  std::mutex mu_;  // guards seq_, wanted_, broken_, holds_, released_ and running_
  std::condition_variable_any wake_;
  uint64_t seq_ = 0;     // the last queued file's number
  bool wanted_ = true;   // files may wait (at start: a restart's leftovers)
  bool broken_ = false;  // the helper cannot run: files wait for the next start
  int holds_ = 0;        // Holds alive
  // When the last Hold went: the next image waits kQuietAfterArchive more.
  std::chrono::steady_clock::time_point released_;
  // The helper for the Holds' signals: set once it runs, unset before it
  // is waited for (so that no signal can reach a process of its number).
  pid_t running_ = -1;
};

// Keeps the index up to date with what other desktops write to the same
// archive: the folders of the last kRecentDays days are listed at start and
// every kRefreshPeriod (one remote command each), and only a listing that
// differs from the one before is compared with the index. New and changed
// texts are read and indexed; new images are indexed by name and queued for
// recognition. Runs on a task of its own until stop; failures are logged
// once per failing pass and tried again at the next.
void refreshLoop(ssh::Client& client, IndexHook& index, std::stop_token stop);

// The privacy settings of the run, given to the monitor before it starts:
// the secret filter and the pause; and a task of the group that, once per
// poll interval, looks at the pause (for its log lines), tells the monitor
// of items "darv forget" removed, and makes the removals from the host that
// waited for it (pause.cpp).
class PauseWatch;
void watchPrivacy(const config::StateDir& state, const config::Config& cfg, ssh::Client& client,
                  clipboard::Monitor& monitor, PauseWatch& pause, base::TaskGroup& tasks);

// Archives items for the run's tasks: the clipboard workers, the relay tasks
// and the outbox drain. Every item is recorded in the outbox first
// (write-ahead: a clipboard item before the monitor counts it as taken) and
// archived while its owner holds that record, which goes only once the host
// holds the item: a process that ends meanwhile leaves the item to the next
// run. Thread-safe; lives as long as the run.
class Archiver {
 public:
  static constexpr std::chrono::seconds kWorkerLinger{10};

  // title: the page-title lookup for clipboard texts that hold a web address.
  Archiver(ssh::Client& client, const config::Config& cfg, history::Store& store,
           outbox::Outbox& outbox, IndexHook& index, base::TaskGroup& tasks,
           TitleFunc title = fetcher::FetchTitle);

  // The monitor's item sink (on the polling task): the item's record is
  // written (a warning when it cannot be: the item goes on without), then
  // the item goes to a clipboard item worker, which runs handlePayload.
  void take(clipboard::Payload item);
  // The host answered for the first time: from now on workers archive their
  // items. Until then they leave them in the outbox for the drain.
  void online();
  // A clipboard item with its record (on its worker's task): a text that
  // holds a web address gains its page title (and the record follows), then
  // it is archived under the retry policy, recorded, and published when it
  // is a text; an item that fails for good stays in the outbox, as does one
  // taken before the host first answered.
  void handlePayload(outbox::Item item, Record rec);
  // A text pulled from the relay (on the relay's polling task, which the
  // relay will not serve it again): filtered, recorded, then archived on a
  // task of its own like a clipboard text and never published.
  void syncAndArchiveText(std::string text);

  // The outbox drain (on a task of its own, until stop): a pass at once when
  // items wait, after every trigger, and every kDrainPeriod.
  void drainLoop(std::stop_token stop);

 private:
  // Writes the item's outbox record; null (after a warning) when it cannot.
  Record writeAhead(const outbox::Item& item);
  // The one archive path of live items: attempts under the retry policy,
  // then finish and the record goes, or the failure lines, a reset
  // connection and the item left in the outbox.
  void archive(outbox::Item item, Record rec);
  // One archive call: the new file, or the file that held the content.
  base::Result<ssh::Archived> attempt(const outbox::Item& item);
  // The path to record for what the host answered: a new file's, or a
  // duplicate's when no history entry names that file yet (an earlier
  // attempt or run wrote it but was not heard back); "" for a genuine
  // repeat.
  std::string recordedPath(const ssh::Archived& a);
  // Records, logs and publishes an archived item (path "" logs the
  // duplicate), the same for a live item and one from the outbox; notes the
  // new file in `indexed`, which the caller hands to the index.
  void finish(const outbox::Item& item, const std::string& path, index::Batch& indexed);
  // Appends the history entry of an archived item; a failure is logged.
  void addHistory(history::Entry entry);
  // Leaves an item that failed for good in the outbox: its record is let go
  // to the drain, or, when it has none, written now.
  void queue(const outbox::Item& item, Record rec);
  // The host answers again: whatever waits in the outbox may follow.
  void afterSuccess();
  // Wakes the drain for a pass (after every trigger).
  void wakeDrain();
  // One pass over the outbox, oldest first, in batches, until stop or a
  // batch in which every item failed (the host is away). False when it
  // stopped at such a batch.
  bool drainOnce(std::stop_token stop);
  // Archives the items of one batch (their records held in `claims`, which
  // it lets go of): those the host took are finished and their records
  // removed, the others stay. Returns how many the host took.
  size_t drainBatch(std::vector<outbox::Claim>& claims, std::vector<outbox::Item>& items);

  ssh::Client& client_;
  const config::Config& cfg_;
  history::Store& store_;
  outbox::Outbox& outbox_;
  IndexHook& index_;
  base::TaskGroup& tasks_;
  const TitleFunc title_;
  // The clipboard item workers: an item starts at once, and one copied after
  // another reuses the thread.
  base::TaskLanes workers_;
  std::atomic<bool> online_{false};  // the host has answered once

  std::mutex drainMu_;  // guards drainWanted_
  std::condition_variable_any drainCv_;
  bool drainWanted_ = true;  // the first pass comes at once
};

}  // namespace darv::app
