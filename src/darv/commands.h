// The commands of the darv program other than the daemon: the dispatch of
// the other modes, process control through the PID file, the history
// listing and restore.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "clipboard/clipboard.h"
#include "config/config.h"
#include "history/store.h"

namespace darv::app {

// The one daemon of a state directory: an exclusive flock on its lock file
// (config::ReadDaemonLock), held from before the PID file is written until
// the process ends, whichever way. The file also tells readers whether the
// daemon has reached the archive host yet.
class DaemonLock {
 public:
  // Takes the lock, or ends the process (status 1) with a fatal line that
  // names the daemon holding it. The phase is "connecting".
  static DaemonLock HoldOrExit(const config::StateDir& state);
  // Records the daemon's phase (config::kPhaseConnected) for readers.
  void SetPhase(std::string_view phase);

 private:
  explicit DaemonLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// Runs the commands that need the whole configuration, the history and the
// clipboard, once Main has taken the others: "web", "history" and
// "restore". Any other word is printed as an unknown command (status 0).
// Returns the exit status.
int handleCLI(const std::vector<std::string>& args, const config::StateDir& state,
              const clipboard::Session& session, const config::Config& cfg, history::Store& store);

// The session's clipboard, by the configuration's clipboard.backend; a name
// that is none of the backends' is warned about and taken as "auto".
clipboard::ChosenClipboard SessionClipboard(const config::Config& cfg,
                                            const clipboard::Session& session);

// "--stop": SIGTERM to the recorded daemon, then the PID file goes. A file
// that names no darv process is stale: nothing is signalled.
void stopDaemon(const config::StateDir& state);
// "--status": whether the daemon runs, its settings and the last entry. A
// file that names no darv process counts as a dead daemon.
void showStatus(const config::StateDir& state, const config::Config* cfg);
// showStatus without the outbox line.
void showStatusDetails(const config::StateDir& state, const config::Config* cfg);
// "history [n]": the newest n entries (20 by default).
void historyCommand(const std::vector<std::string>& args, history::Store& store);

// "restore <id>": puts the entry back on the clipboard. An image, and the
// whole of a text that the history holds cut, are read back from the
// archive host first. "restore PATH" (an argument with a "/") puts back the
// file at PATH below the archive's base instead: a text without its front
// matter, or a PNG image.
void restoreCommand(const std::vector<std::string>& args, const config::StateDir& state,
                    const clipboard::Session& session, const config::Config& cfg,
                    history::Store& store);

// "forget [--yes] ID|PATH..." and "forget [--yes] --last [N]": removes every
// trace of the items (forget.cpp). Returns 0 when everything named is gone,
// 1 otherwise, 2 for a usage error.
int forgetCommand(const std::vector<std::string>& args, const config::StateDir& state,
                  const config::Config& cfg);

// "pause [DURATION]": no clipboard capture for that long, or until
// "resume". Returns 0 when set, 1 when it could not be, 2 for a bad
// duration.
int pauseCommand(const std::vector<std::string>& args, const config::StateDir& state);
// "resume": ends a pause. Returns 0, or 1 when the pause file stays.
int resumeCommand(const config::StateDir& state);

// "search [options] WORDS...": the indexed archive files that hold the
// words, one line each. Returns 0 with hits, 1 without, 2 on errors.
int searchCommand(const std::vector<std::string>& args, const config::StateDir& state);
// "--recognize LANGS [--idle]": the daemon's text recognition helper
// (Recognizer), at idle priority with --idle.
// Reads the paths of queued image files from standard input, one a line,
// and answers each on standard output: "<n>\n" and the n bytes of the
// text, or "-<n>\n" and the n bytes of why not ("!" for "-" when the
// engine itself cannot load). Ends at the end of its input.
int recognizeCommand(const std::vector<std::string>& args);

// "reindex [--no-ocr]": brings the search index up to date with the archive
// on the host, then recognises the text of the images that have none yet
// (unless --no-ocr). Returns 0 when done, 1 when it stopped on an error, 2
// on a bad argument and 130 when interrupted; what it finished stays
// indexed either way.
int reindexCommand(const std::vector<std::string>& args, const config::StateDir& state,
                   const config::Config& cfg);

}  // namespace darv::app
