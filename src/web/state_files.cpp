// The values the console reads from the daemon's state files for the
// status answer.
#include "web/state_files.h"

#include <fcntl.h>

#include <ctime>

#include <cstdint>
#include <limits>

#include "base/files.h"
#include "base/json.h"
#include "history/store.h"
#include "outbox/outbox.h"
#include "web/server.h"

namespace darv::web {

namespace detail {

int64_t WallSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool Settled(const struct stat& st, int64_t now) {
  return now - st.st_mtim.tv_sec >= 2 && now - st.st_ctim.tv_sec >= 2;
}

std::optional<int64_t> CountLines(const std::string& path) {
  auto fd = base::OpenFile(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return std::nullopt;
  base::LineReader reader(fd->get(), 64 * 1024 + 1);
  int64_t n = 0;
  while (true) {
    auto line = reader.Next();
    if (!line || !*line) break;
    ++n;
  }
  return n;
}

std::optional<int64_t> RecordedPid(const std::string& path) {
  auto pid = config::ReadPidFile(path);
  return pid ? *pid : std::nullopt;
}

std::optional<config::Pause> PauseOf(const std::string& path) {
  auto p = config::ReadPause(path);
  if (!p || !*p) return std::nullopt;
  return **p;
}

std::optional<int64_t> QueuedItems(const std::string& dir) {
  return static_cast<int64_t>(outbox::Count(dir));
}

std::optional<std::shared_ptr<const HistoryView>> LoadHistory(const std::string& path) {
  auto view = std::make_shared<HistoryView>();
  // A store of its own: the console only reads, and the cache, not the
  // store, is what requests share.
  history::Store store(path, 1000);
  auto entries = store.Recent(std::numeric_limits<int64_t>::max());
  if (!entries) {
    view->error = entries.error().message();
    return view;
  }
  view->items.reserve(entries->size());
  for (const history::Entry& e : *entries) {
    std::string out = R"({"id":)";
    base::AppendJsonString(out, e.ID);
    out += R"(,"content":)";
    base::AppendJsonString(out, e.Content);
    out += R"(,"type":)";
    base::AppendJsonString(out, e.Type);
    out += R"(,"timestamp":)";
    base::AppendJsonString(out, e.Timestamp.Format("%Y-%m-%d %H:%M:%S"));
    out += R"(,"nas_path":)";
    base::AppendJsonString(out, e.NASPath);
    out.push_back('}');
    view->items.push_back({e.Type, std::move(out)});
  }
  return view;
}

}  // namespace detail
}  // namespace darv::web
