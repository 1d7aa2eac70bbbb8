// The pieces "darv forget" is made of: the items it was named, and the
// traces of them kept on this machine (forget_traces.cpp). The queue of
// removals the host could not take is in forget.h.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "history/store.h"

namespace darv::app {

// One item named on the command line.
struct Target {
  std::string named;                    // as the user wrote it
  std::string remote;                   // the file on the host ("" when none is known)
  std::vector<history::Entry> entries;  // the history entries that name it
  std::set<std::string> hashes;         // content hashes the item may be known by
  bool unknown = false;                 // names nothing, and never did
};

// outbox/forget/, where removals wait for the host.
std::string PendingDir(const config::StateDir& state);

// The hashes a text may be known by: its own and, when a page title was
// added after an empty line, that of the text before it (which the monitor
// took from the clipboard).
void AddTextHashes(std::set<std::string>& out, const std::string& text);
// The item's content hashes the history alone tells (texts held whole).
void HashesFromHistory(Target& t);

// Lines of the state directory's "forgotten" file: "hash H", "id I",
// "path P". The daemon reads the hashes; a later forget the ids and paths,
// to tell an item already forgotten from one that never was.
std::set<std::string> ReadForgotten(const config::StateDir& state);
// Adds the targets' lines, keeping the newest lines only.
[[nodiscard]] base::Status AppendForgotten(const config::StateDir& state,
                                           const std::vector<Target>& targets);

// The status file's preview goes when its item is forgotten (one of
// hashes); its hash stays.
void ScrubStatus(const config::StateDir& state, const std::set<std::string>& hashes);
// Removes outbox records whose content has one of the hashes; how many.
size_t RemoveFromOutbox(const config::StateDir& state, const std::set<std::string>& hashes);
// The index rows of the targets' files (below base); errors are printed,
// not returned.
void RemoveFromIndex(const config::StateDir& state, const std::string& base,
                     const std::vector<Target>& targets);

}  // namespace darv::app
