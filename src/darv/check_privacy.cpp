// "darv check": the pause and the privacy settings that this session
// cannot honour.
#include <fmt/format.h>

#include "base/time.h"
#include "config/pause.h"
#include "darv/check_internal.h"
#include "darv/commands.h"

namespace darv::app {

void CheckPrivacy(Report& r, const config::StateDir& state, const config::Config* cfg,
                  const clipboard::Session& session) {
  const int64_t now = base::Time::Now().unix_seconds();
  if (auto p = config::ActivePause(state.PausePath(), now)) {
    r.warn("Capture", config::DescribePause(*p, now), "darv resume reads the clipboard again");
  }
  if (cfg == nullptr || cfg->Filter.ExcludeApps.empty()) return;
  // The backend the daemon would take, as CheckClipboard found it.
  auto chosen = SessionClipboard(*cfg, session);
  if (chosen.description.rfind("wayland", 0) == 0) {
    r.warn("Excluded apps",
           "filter.exclude_apps has no effect on Wayland: the data-control protocols do not say "
           "which application owns a selection",
           "it works in X11 sessions only; leave it out here");
  } else {
    r.pass("Excluded apps",
           fmt::format("{} application name(s) skipped", cfg->Filter.ExcludeApps.size()));
  }
}

}  // namespace darv::app
