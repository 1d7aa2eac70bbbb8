// The daemon's parts, one file each: the run with its signals, connect loop
// and shutdown (daemon.cpp), the Archiver's one archive path for clipboard
// items and relay texts (archiver.cpp), its outbox drain in batches
// (drain.cpp), and the search-index hook that every archived file passes
// (index_hook.cpp). Not part of the package's interface (daemon.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/path.h"
#include "base/tasks.h"
#include "clipboard/monitor.h"
#include "config/config.h"
#include "history/store.h"
#include "index/index.h"
#include "outbox/outbox.h"
#include "ssh/client.h"

namespace darv::app {

// An item's record in the outbox, held by whoever archives the item; null
// when the item could not be recorded.
using Record = std::shared_ptr<outbox::Claim>;

// Adds each file the run archives to the search index. Never fails or
// holds up an archive: it runs after the item is recorded, and a failure is
// one "[WARN] " line (the next reindex picks the file up). A file, or the
// files of a batch archived together, go in one transaction. The index
// stays open while files keep coming and is closed a linger (kLinger) after the last
// one, so that an idle daemon holds none of SQLite (its library is loaded
// only while a connection is open, about 2 MB resident), while a run of
// copies does not pay for opening it (more CPU than the insert) each time.
// Thread-safe: one insert at a time.
class IndexHook {
 public:
  static constexpr std::chrono::seconds kLinger{30};

  IndexHook(std::string index_path, const std::string& base,
            std::chrono::milliseconds linger = kLinger)
      : path_(std::move(index_path)), base_(base::CleanPath(base)), linger_(linger) {}
  ~IndexHook();
  IndexHook(const IndexHook&) = delete;
  IndexHook& operator=(const IndexHook&) = delete;

  // Notes an archived file in `files`, for the next Add.
  void Note(index::Batch& files, const outbox::Item& item, const std::string& remote_path) const;

  // Adds the noted files in one transaction.
  void Add(const index::Batch& files);

 private:
  // Closes the index once it has not been used for kLinger.
  void closeWhenIdle(std::stop_token stop);
  void closeLocked();  // REQUIRES: mu_ held

  const std::string path_;
  const std::string base_;
  const std::chrono::milliseconds linger_;
  std::mutex mu_;  // one insert at a time
  std::condition_variable_any used_;
  std::unique_ptr<index::Index> open_;               // guarded by mu_
  std::chrono::steady_clock::time_point lastUse_{};  // guarded by mu_
  std::jthread closer_;                              // started by the first insert; stopped first
};

// Archives items for the run's tasks: the clipboard workers, the relay tasks
// and the outbox drain. Every item is recorded in the outbox first
// (write-ahead: a clipboard item before the monitor counts it as taken) and
// archived while its owner holds that record, which goes only once the host
// holds the item: a process that ends meanwhile leaves the item to the next
// run. Thread-safe; lives as long as the run.
class Archiver {
 public:
  Archiver(ssh::Client& client, const config::Config& cfg, history::Store& store,
           outbox::Outbox& outbox, IndexHook& index, base::TaskGroup& tasks);

  // The monitor's write-ahead hook (on the polling task): the item's record,
  // held by the ticket; null, with a warning, when it cannot be written.
  clipboard::Ticket writeAhead(const clipboard::Payload& item);
  // A clipboard item (on its worker's task): archived under the retry
  // policy, recorded, and published when it is a text; an item that fails
  // for good stays in the outbox.
  void handlePayload(clipboard::Payload item);
  // A text pulled from the relay (on the relay's polling task, which the
  // relay will not serve it again): filtered, recorded, then archived on a
  // task of its own like a clipboard text and never published.
  void syncAndArchiveText(std::string text);

  // The outbox drain (on a task of its own, until stop): a pass at once when
  // items wait, after every trigger, and every kDrainPeriod.
  void drainLoop(std::stop_token stop);

 private:
  // Writes the item's record; null (after a warning) when it cannot.
  Record record(const outbox::Item& item);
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
  void record(history::Entry entry);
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

  std::mutex drainMu_;  // guards drainWanted_
  std::condition_variable_any drainCv_;
  bool drainWanted_ = true;  // the first pass comes at once
};

}  // namespace darv::app
