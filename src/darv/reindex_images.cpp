// The second pass of "darv reindex": the text in the index's images that
// have none yet is recognised, the images read in batches, many files per
// remote command; a text recognised before in the same content is taken as
// it is.
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/hash.h"
#include "darv/reindex_internal.h"

namespace darv::app {
namespace {

// Images are read in batches of at most this many files and bytes; larger
// images are left out (a screenshot is a few MB at most).
constexpr size_t kImageBatchFiles = 100;
constexpr int64_t kImageBatchBytes = 32 << 20;
constexpr int64_t kMaxImage = 64 << 20;

}  // namespace

Recognition RecogniseImages(index::Index& idx, ssh::Client& client, ocr::Engine& engine,
                            const volatile std::sig_atomic_t& interrupted) {
  Recognition r;
  auto todo = idx.ListUnrecognized();
  if (!todo) {
    r.failure = todo.error().message();
    return r;
  }
  std::vector<std::vector<const index::Unrecognized*>> batches;
  int64_t bytes = 0;
  for (const index::Unrecognized& u : *todo) {
    if (u.Size > kMaxImage) continue;
    const int64_t size = std::max<int64_t>(u.Size, 0);
    if (batches.empty() || batches.back().size() >= kImageBatchFiles ||
        (bytes + size > kImageBatchBytes && !batches.back().empty())) {
      batches.emplace_back();
      bytes = 0;
    }
    bytes += size;
    batches.back().push_back(&u);
  }
  for (const auto& batch : batches) r.left += batch.size();
  Progress progress(r.left, ::isatty(STDERR_FILENO), "images");
  for (const auto& batch : batches) {
    if (interrupted) break;
    std::vector<std::string> paths;
    for (const auto* u : batch) paths.push_back(u->Path);
    auto contents = client.ReadFiles(client.config().BasePath, paths);
    if (!contents) {
      r.failure = contents.error().message();
      break;
    }
    for (size_t i = 0; i < batch.size() && !interrupted; ++i) {
      const auto& content = (*contents)[i];
      progress.Add(1);
      --r.left;
      if (!content) {
        ++r.unreadable;
        continue;
      }
      const std::string hash = base::Md5Hex(*content);
      auto known = idx.Recognized(hash);
      if (!known) {
        r.failure = known.error().message();
        break;
      }
      std::string text;
      if (*known) {
        text = std::move(**known);
        ++r.cached;
      } else {
        auto got = engine.Recognize(*content);
        if (!got && !engine.Loaded()) {
          r.failure = got.error().message();
          break;
        }
        // A file Tesseract cannot read counts as one without text.
        if (got) text = std::move(*got);
        ++r.recognised;
      }
      if (auto st = idx.PutRecognized(batch[i]->Path, hash, text); !st) {
        r.failure = st.error().message();
        break;
      }
    }
    if (!r.failure.empty()) break;
  }
  progress.End();
  return r;
}

}  // namespace darv::app
