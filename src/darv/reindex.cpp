// "darv reindex": brings the search index up to date with the archive on the
// host, over one SSH connection: one listing of the whole archive, then the
// new and changed texts read in batches, many files per remote command.
// Files that the index holds with the same size and time are not read
// again, and files gone from the host leave the index. Each batch is one
// transaction: an interrupted run keeps what it finished, and the next run
// goes on from there. Then the text of the images that have none yet is
// recognised, read in batches as well; a text recognised before in the
// same content (the index keeps them by content hash) is taken as it is.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "base/log.h"
#include "base/path.h"
#include "base/tasks.h"
#include "darv/commands.h"
#include "darv/reindex_internal.h"
#include "index/index.h"
#include "ocr/ocr.h"
#include "ssh/client.h"

namespace darv::app {
namespace {

using Clock = std::chrono::steady_clock;

// A batch: at most this many files and about this many bytes, one remote
// command and one transaction each.
constexpr size_t kBatchFiles = 2000;
constexpr int64_t kBatchBytes = 16 << 20;
// Texts larger than this are indexed by name only (the index keeps at most
// index::kMaxBody of a text anyway).
constexpr int64_t kMaxRead = 16 << 20;
// Rows written without reading anything, per transaction.
constexpr size_t kRowsPerWrite = 2000;
// The daemon may hold the index's write lock for one item at a time.
constexpr auto kBusyTimeout = std::chrono::seconds(30);

volatile std::sig_atomic_t interrupted = 0;
void OnInterrupt(int) { interrupted = 1; }

// What the run has to do, from the index's rows and the host's listing.
struct Plan {
  std::vector<std::string> remove;                 // gone from the host
  std::vector<index::Listed> note;                 // rows darv added, now listed
  std::vector<index::Entry> byName;                // images, other files, large texts
  std::vector<std::vector<ssh::RemoteFile>> read;  // texts, in batches
  size_t toRead = 0;
  size_t added = 0, changed = 0;  // of byName and read together
};

Plan MakePlan(const std::vector<index::Listed>& known, const std::vector<ssh::RemoteFile>& listed) {
  Plan plan;
  std::unordered_map<std::string_view, const index::Listed*> rows;
  for (const index::Listed& k : known) rows.emplace(k.Path, &k);
  std::unordered_map<std::string_view, bool> present;
  std::vector<ssh::RemoteFile> texts;
  for (const ssh::RemoteFile& f : listed) {
    present.emplace(f.Path, true);
    auto it = rows.find(f.Path);
    if (it != rows.end()) {
      const index::Listed& row = *it->second;
      // A row the daemon added as it wrote the file: its content is known.
      if (row.Size < 0 && row.MTime.empty()) {
        plan.note.push_back({f.Path, f.Size, f.MTime});
        continue;
      }
      if (row.Size == f.Size && row.MTime == f.MTime) continue;
      ++plan.changed;
    } else {
      ++plan.added;
    }
    if (index::TypeOf(f.Path) == "text" && f.Size <= kMaxRead) {
      texts.push_back(f);
    } else {
      plan.byName.push_back(index::FromFile(f.Path, f.Size, f.MTime, ""));
    }
  }
  for (const index::Listed& k : known) {
    if (!present.count(k.Path)) plan.remove.push_back(k.Path);
  }
  // Path order is time order for the archive's own files: each batch then
  // holds one stretch of time, which the index writes fastest.
  std::sort(texts.begin(), texts.end(),
            [](const ssh::RemoteFile& a, const ssh::RemoteFile& b) { return a.Path < b.Path; });
  plan.toRead = texts.size();
  int64_t bytes = 0;
  for (ssh::RemoteFile& f : texts) {
    if (plan.read.empty() || plan.read.back().size() >= kBatchFiles ||
        (bytes + f.Size > kBatchBytes && !plan.read.back().empty())) {
      plan.read.emplace_back();
      bytes = 0;
    }
    bytes += f.Size;
    plan.read.back().push_back(std::move(f));
  }
  return plan;
}
// Reads the batches in order on a task of its own, up to two ahead of the
// writer, so that the host sends the next batch while this one is written.
class BatchReader {
 public:
  struct Batch {
    const std::vector<ssh::RemoteFile>* files;
    base::Result<std::vector<std::optional<std::string>>> contents;
  };

  BatchReader(ssh::Client& client, const std::vector<std::vector<ssh::RemoteFile>>& batches)
      : client_(client), batches_(batches) {
    if (!tasks_.Spawn("index batch reader", [this](std::stop_token stop) { run(stop); })) {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
  }

  // The next batch, nullopt after the last one or once the group stopped.
  std::optional<Batch> Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !ready_.empty() || finished_; });
    if (ready_.empty()) return std::nullopt;
    Batch b = std::move(ready_.front());
    ready_.pop_front();
    cv_.notify_all();
    return b;
  }

 private:
  void run(std::stop_token stop) {
    for (const auto& files : batches_) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, stop, [&] { return ready_.size() < 2; });
        if (stop.stop_requested()) break;
      }
      std::vector<std::string> paths;
      paths.reserve(files.size());
      for (const auto& f : files) paths.push_back(f.Path);
      Batch b{&files, client_.ReadFiles(client_.config().BasePath, paths)};
      bool failed = !b.contents;
      {
        std::lock_guard lock(mu_);
        ready_.push_back(std::move(b));
      }
      cv_.notify_all();
      if (failed) break;
    }
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }

  ssh::Client& client_;
  const std::vector<std::vector<ssh::RemoteFile>>& batches_;
  std::mutex mu_;  // guards ready_ and finished_
  std::condition_variable_any cv_;
  std::deque<Batch> ready_;
  bool finished_ = false;
  // Last, so that it goes first: its destructor stops the reading task and
  // waits for it (at most the read in progress) before the members that
  // task uses go.
  base::TaskGroup tasks_;
};

std::string ArchiveId(const ssh::Config& c) {
  return fmt::format("{}@{}:{}:{}", c.User, c.Host, c.Port, base::CleanPath(c.BasePath));
}

}  // namespace

int reindexCommand(const std::vector<std::string>& args, const config::StateDir& state,
                   const config::Config& cfg) {
  bool recognise = true;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--no-ocr") {
      recognise = false;
    } else {
      std::fprintf(stderr, "darv reindex: unknown argument %s\nUsage: darv reindex [--no-ocr]\n",
                   args[i].c_str());
      return 2;
    }
  }
  const auto start = Clock::now();
  auto opened =
      index::Index::Open(state.IndexPath(), {.CacheKiB = 16384, .BusyTimeout = kBusyTimeout});
  if (!opened) base::Fatalf("Failed to open the index: {}", opened.error());
  index::Index& idx = **opened;

  ssh::Client client(ssh::ConfigFrom(cfg.SSH, state.KnownHostsPath()));
  if (auto st = client.Connect(); !st) base::Fatalf("SSH 连接失败: {}", st.error());
  const std::string id = ArchiveId(client.config());
  if (auto st = idx.SetArchive(id); !st) base::Fatalf("Failed to write the index: {}", st.error());

  // The rows are read before the listing: a file that the daemon archives
  // and indexes meanwhile is then not taken for one gone from the host.
  auto known = idx.Known();
  if (!known) base::Fatalf("Failed to read the index: {}", known.error());
  auto listed = client.ListFiles(client.config().BasePath);
  if (!listed) base::Fatalf("Failed to list the archive: {}", listed.error());
  Plan plan = MakePlan(*known, *listed);

  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sa.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the run at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // Rows that need no reading first: removals, listings of darv's own
  // rows, files indexed by name.
  for (size_t i = 0; i < std::max({plan.remove.size(), plan.note.size(), plan.byName.size()});
       i += kRowsPerWrite) {
    index::Batch b;
    auto take = [&](auto& from, auto& to) {
      for (size_t k = i; k < from.size() && k < i + kRowsPerWrite; ++k) to.push_back(from[k]);
    };
    take(plan.remove, b.Remove);
    take(plan.note, b.Note);
    take(plan.byName, b.Put);
    if (auto st = idx.Apply(b); !st) base::Fatalf("Failed to write the index: {}", st.error());
  }

  Progress progress(plan.byName.size() + plan.toRead, ::isatty(STDERR_FILENO));
  progress.Add(plan.byName.size());
  size_t unreadable = 0;
  std::string failure;
  {
    BatchReader reader(client, plan.read);
    while (!interrupted) {
      auto batch = reader.Next();
      if (!batch) break;
      if (!batch->contents) {
        failure = batch->contents.error().message();
        break;
      }
      index::Batch b;
      for (size_t i = 0; i < batch->files->size(); ++i) {
        const ssh::RemoteFile& f = (*batch->files)[i];
        const auto& content = (*batch->contents)[i];
        if (!content) {
          ++unreadable;  // gone or unreadable now: the next run sees
          continue;
        }
        b.Put.push_back(index::FromFile(f.Path, f.Size, f.MTime, *content));
      }
      if (auto st = idx.Apply(b); !st) {
        failure = st.error().message();
        break;
      }
      progress.Add(batch->files->size());
    }
  }
  progress.End();
  const size_t total = plan.byName.size() + plan.toRead;
  if (!failure.empty() || interrupted) {
    idx.Checkpoint();
    (void)client.Disconnect();
    if (!failure.empty()) std::printf("✗ Reindex stopped: %s\n", failure.c_str());
    if (interrupted) std::printf("✗ Interrupted\n");
    std::printf("  %zu of %zu files indexed; run darv reindex again to go on\n", progress.done(),
                total);
    return failure.empty() ? 130 : 1;
  }
  std::optional<Recognition> ocr_run;
  if (recognise) {
    const ocr::Choice choice = ocr::Choose(ocr::Probe(), cfg.Index.Ocr, cfg.Index.OcrLanguages);
    if (!choice.Warning.empty()) base::Logf("[WARN] {}", choice.Warning);
    if (!choice.Languages.empty()) {
      ocr::Engine engine(choice.Languages);
      ocr_run = RecogniseImages(idx, client, engine, interrupted);
    }
  }
  idx.Checkpoint();
  (void)client.Disconnect();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("✓ Index up to date: %zu files in the archive, %zu added, %zu changed, %zu removed",
              listed->size(), plan.added, plan.changed, plan.remove.size());
  if (unreadable > 0) std::printf(", %zu unreadable", unreadable);
  std::printf(" (%.1f s)\n", secs);
  if (ocr_run) {
    const Recognition& r = *ocr_run;
    const bool stopped = !r.failure.empty() || interrupted;
    std::printf("%s Text in images: %zu recognised, %zu known before", stopped ? "✗" : "✓",
                r.recognised, r.cached);
    if (r.unreadable > 0) std::printf(", %zu unreadable", r.unreadable);
    if (stopped) std::printf(", %zu left", r.left);
    std::printf("\n");
    if (!r.failure.empty()) std::printf("  Recognition stopped: %s\n", r.failure.c_str());
    if (stopped) {
      std::printf("  run darv reindex again to go on\n");
      return r.failure.empty() ? 130 : 1;
    }
  }
  return 0;
}

}  // namespace darv::app
