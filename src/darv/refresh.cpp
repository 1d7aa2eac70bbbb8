// The daemon's look at the recent days of the archive for files that other
// desktops wrote, so that they are found here without a reindex.
#include <chrono>
#include <map>
#include <unordered_map>

#include "base/log.h"
#include "base/path.h"
#include "base/time.h"
#include "base/wait.h"
#include "darv/daemon_internal.h"

namespace darv::app {
namespace {

constexpr int kRecentDays = 3;
constexpr auto kRefreshPeriod = std::chrono::minutes(5);
// The first look comes once the daemon has settled: its first items go
// first, and a host that is away at start is not asked at once.
constexpr auto kFirstRefresh = std::chrono::seconds(10);
// Texts larger than this are indexed by name only, as a reindex does.
constexpr int64_t kMaxRead = 16 << 20;
// Images larger than this are not read for recognition.
constexpr int64_t kMaxImage = 64 << 20;

// A listing as compared from one pass to the next.
using Listing = std::map<std::string, std::pair<int64_t, std::string>>;

// Brings one day folder's rows up to date with its listing; false when
// that failed (the next pass tries again).
bool RefreshFolder(ssh::Client& client, IndexHook& index, const std::string& folder,
                   const Listing& listing) {
  auto known = index.Known(folder);
  if (!known) return false;
  std::unordered_map<std::string, const index::Listed*> rows;
  for (const auto& k : *known) rows.emplace(k.Path, &k);
  index::Batch batch;
  std::vector<std::string> texts, images;
  std::vector<const std::pair<const std::string, std::pair<int64_t, std::string>>*> read;
  for (const auto& entry : listing) {
    const auto& [path, meta] = entry;
    auto it = rows.find(path);
    if (it != rows.end()) {
      const index::Listed& row = *it->second;
      if (row.Size < 0 && row.MTime.empty()) {
        batch.Note.push_back({path, meta.first, meta.second});  // this desktop's own file
        continue;
      }
      if (row.Size == meta.first && row.MTime == meta.second) continue;
    }
    const std::string type = index::TypeOf(path);
    if ((type == "text" && meta.first <= kMaxRead) ||
        (type == "image" && meta.first <= kMaxImage && index.recognizer() != nullptr)) {
      read.push_back(&entry);
    } else {
      batch.Put.push_back(index::FromFile(path, meta.first, meta.second, ""));
    }
  }
  if (!read.empty()) {
    std::vector<std::string> paths;
    for (const auto* e : read) paths.push_back(e->first);
    auto contents = client.ReadFiles(client.config().BasePath, paths);
    if (!contents) {
      base::Logf("[WARN] Files from other desktops not indexed ({}): {}", folder, contents.error());
      return false;
    }
    for (size_t i = 0; i < read.size(); ++i) {
      const auto& content = (*contents)[i];
      if (!content) continue;  // gone meanwhile: the next pass sees
      const auto& [path, meta] = *read[i];
      const bool image = index::TypeOf(path) == "image";
      batch.Put.push_back(index::FromFile(path, meta.first, meta.second, image ? "" : *content));
      if (image) index.recognizer()->Enqueue(path, *content);
    }
  }
  if (!batch.Put.empty() || !batch.Note.empty()) {
    if (!batch.Put.empty()) {
      base::Logf("[INFO] Indexed {} new file(s) from the archive in {}", batch.Put.size(), folder);
    }
    index.Add(batch);
  }
  return true;
}

}  // namespace

void refreshLoop(ssh::Client& client, IndexHook& index, std::stop_token stop) {
  // Each folder's last listing, so that an unchanged one costs no more.
  std::map<std::string, Listing> seen;
  if (!base::SleepFor(stop, kFirstRefresh)) return;
  do {
    // Whoever archives next reconnects; a pass needs no connection of its own.
    if (!client.Connected()) continue;
    const auto now = base::Time::Now();
    std::map<std::string, Listing> next;
    for (int back = 0; back < kRecentDays && !stop.stop_requested(); ++back) {
      const auto day = base::Time::Local(now.unix_nanos - int64_t{back} * 86400 * 1000000000);
      const std::string folder = day.Format("%Y/%m/%d");
      auto listed = client.ListFiles(base::JoinPath({client.config().BasePath, folder}));
      // A day without a folder yet lists as nothing, or fails: nothing to do.
      if (!listed) continue;
      Listing listing;
      for (const auto& f : *listed) {
        listing.emplace(folder + "/" + f.Path, std::make_pair(f.Size, f.MTime));
      }
      auto before = seen.find(folder);
      if (before != seen.end() && before->second == listing) {
        next.emplace(folder, std::move(listing));
      } else if (RefreshFolder(client, index, folder, listing)) {
        next.emplace(folder, std::move(listing));
      }
    }
    seen = std::move(next);
  } while (base::SleepFor(stop, kRefreshPeriod));
}

}  // namespace darv::app
