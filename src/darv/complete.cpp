// "darv --complete-ids": what the shell completion offers after "restore".
#include <cstdio>
#include <string>

#include "base/utf8.h"
#include "darv/setup.h"
#include "history/store.h"

namespace darv::app {
namespace {

// Enough to choose from; restore also takes any unique start of an id.
constexpr int64_t kOffered = 50;

}  // namespace

int completeIdsCommand(const config::StateDir& state) {
  history::Store store(state.HistoryPath());
  auto entries = store.Recent(kOffered);
  if (!entries) return 1;
  for (const auto& e : *entries) {
    std::string preview = base::OneLinePreview(e.Content, 40, 37);
    for (char& c : preview) {
      if (c == '\t') c = ' ';
    }
    std::printf("%s\t(%s) %s\n", e.ID.c_str(), e.Type.c_str(), preview.c_str());
  }
  return 0;
}

}  // namespace darv::app
