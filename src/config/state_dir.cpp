// The state directory's paths, made once from the home directory.
#include "base/path.h"
#include "config/config.h"

namespace darv::config {

StateDir::StateDir(std::string_view dir, std::string_view home)
    : home_(home),
      dir_(base::CleanPath(dir)),
      config_(base::JoinPath({dir_, "config.json"})),
      log_(base::JoinPath({dir_, "darv.log"})),
      pid_(base::JoinPath({dir_, "darv.pid"})),
      lock_(base::JoinPath({dir_, "darv.lock"})),
      // The monitor's file is named by plain concatenation, as it always was.
      status_(dir_ + "/status.json"),
      history_(base::JoinPath({dir_, "history.jsonl"})),
      known_hosts_(base::JoinPath({dir_, "known_hosts"})),
      outbox_(base::JoinPath({dir_, "outbox"})),
      index_(base::JoinPath({dir_, "index.db"})),
      ocr_queue_(base::JoinPath({dir_, "ocr_queue"})),
      thumbs_(base::JoinPath({dir_, "thumbs"})),
      web_token_(base::JoinPath({dir_, "web_token"})),
      pause_(base::JoinPath({dir_, "pause.json"})),
      forgotten_(base::JoinPath({dir_, "forgotten"})) {}

StateDir StateDir::ForHome(std::string_view home) {
  if (home.empty()) {
    StateDir s(".darv", "");
    s.known_hosts_.clear();
    return s;
  }
  return StateDir(base::JoinPath({home, ".darv"}), home);
}

StateDir StateDir::At(std::string_view dir) { return StateDir(dir, ""); }
}  // namespace darv::config
