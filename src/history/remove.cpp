#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "base/files.h"
#include "history/store.h"

namespace darv::history {
namespace {

// Tries this often before giving up on a file that keeps growing.
constexpr int kAttempts = 20;

}  // namespace

base::Result<size_t> RemoveEntries(const std::string& path,
                                   const std::function<bool(const Entry&)>& drop) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto data = base::ReadWholeFile(path);
    if (!data) {
      if (data.error().sys_errno() == ENOENT) return size_t{0};
      return base::Fail(data.error());
    }
    std::string kept;
    kept.reserve(data->size());
    size_t removed = 0;
    std::string_view rest = *data;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      auto entry = DecodeEntry(line);
      if (entry && drop(*entry)) {
        ++removed;
        continue;
      }
      kept.append(line);
      kept.push_back('\n');
    }
    if (removed == 0) return size_t{0};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) != data->size()) {
      continue;  // appended to meanwhile: read again
    }
    if (auto w = base::WriteFileAtomic(path, kept, 0600); !w) return base::Fail(w.error());
    return removed;
  }
  return base::Failf("{} kept changing; nothing removed", path);
}

}  // namespace darv::history
