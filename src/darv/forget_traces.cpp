// The traces of forgotten items on this machine: the "forgotten" file the
// daemon reads, the status file's preview, outbox records and index rows.
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/path.h"
#include "darv/forget_internal.h"
#include "index/index.h"
#include "outbox/outbox.h"

namespace darv::app {

// The hashes a text may be known by: its own and, when a page title was
// added after an empty line, that of the text before it (which the monitor
// took from the clipboard).
void AddTextHashes(std::set<std::string>& out, const std::string& text) {
  out.insert(base::Md5Hex(text));
  if (size_t at = text.rfind("\n\n"); at != std::string::npos) {
    out.insert(base::Md5Hex(std::string_view(text).substr(0, at)));
  }
}

// The items' content hashes the history alone tells (texts held whole).
void HashesFromHistory(Target& t) {
  for (const auto& e : t.entries) {
    if (e.Type == "text" && !history::FindCut(e.Content)) AddTextHashes(t.hashes, e.Content);
  }
}

// Lines of the state directory's "forgotten" file: "hash H", "id I",
// "path P". The daemon reads the hashes; a later forget the ids and paths,
// to tell an item already forgotten from one that never was.
std::set<std::string> ReadForgotten(const config::StateDir& state) {
  std::set<std::string> lines;
  auto data = base::ReadWholeFile(state.ForgottenPath());
  if (!data) return lines;
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    lines.insert(std::string(rest.substr(0, nl)));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return lines;
}

// Keeps the newest lines only: the file must not grow without end.
constexpr size_t kForgottenLines = 2000;

base::Status AppendForgotten(const config::StateDir& state, const std::vector<Target>& targets) {
  std::vector<std::string> lines;
  if (auto data = base::ReadWholeFile(state.ForgottenPath()); data) {
    std::string_view rest = *data;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      if (nl != 0) lines.emplace_back(rest.substr(0, nl));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
  }
  for (const auto& t : targets) {
    for (const auto& h : t.hashes) lines.push_back("hash " + h);
    for (const auto& e : t.entries) lines.push_back("id " + e.ID);
    // The path holds the start of a text (its file name): only its hash.
    if (!t.remote.empty()) lines.push_back("path " + base::Md5Hex(t.remote));
  }
  if (lines.size() > kForgottenLines) lines.erase(lines.begin(), lines.end() - kForgottenLines);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return base::WriteFileAtomic(state.ForgottenPath(), out, 0600);
}

// The status file's preview goes when its item is forgotten; its hash stays.
// The spare beside it, which the daemon writes the next status into, holds
// the status before (an item that may be forgotten now): it goes, and the
// daemon makes a new one when it finds none.
void ScrubStatus(const config::StateDir& state, const std::set<std::string>& hashes) {
  const std::string spare = base::JoinPath({state.GetConfigDir(), ".status.json.spare"});
  ::unlink(spare.c_str());
  auto data = base::ReadWholeFile(state.StatusPath(), 64 * 1024);
  if (!data) return;
  auto doc = base::ParseJson(*data);
  if (!doc || !doc->is_object()) return;
  auto h = doc->find("hash");
  if (h == doc->end() || !h->is_string() || !hashes.count(h->get<std::string>())) return;
  (*doc)["preview"] = "";
  (void)base::WriteFileAtomic(state.StatusPath(), base::EncodeJson(*doc, 2), 0600);
}

// Removes outbox records whose content has one of the hashes; how many.
size_t RemoveFromOutbox(const config::StateDir& state, const std::set<std::string>& hashes) {
  // A done record's file is kept to be written over by the next record: it
  // may hold a forgotten item.
  const std::string spare = base::JoinPath({state.OutboxDir(), ".spare"});
  ::unlink(spare.c_str());
  if (hashes.empty()) return 0;
  outbox::Outbox box(state.OutboxDir(), 0);
  size_t removed = 0;
  for (const auto& path : box.List()) {
    auto item = box.Load(path);
    if (item && hashes.count(base::Md5Hex(item->content)) && ::unlink(path.c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}

// The index rows of the files; errors are only reported.
void RemoveFromIndex(const config::StateDir& state, const std::string& base,
                     const std::vector<Target>& targets) {
  index::Batch batch;
  for (const auto& t : targets) {
    if (t.remote.empty() || !base::PathWithin(base, t.remote) || t.remote == base) continue;
    batch.Remove.push_back(t.remote.substr(base == "/" ? 1 : base.size() + 1));
  }
  if (batch.Remove.empty() || !base::PathExists(state.IndexPath())) return;
  auto idx = index::Index::Open(state.IndexPath(), {});
  if (!idx) {
    std::printf("! search index not updated: %s\n", idx.error().message().c_str());
    return;
  }
  if (auto st = (*idx)->Apply(batch); !st) {
    std::printf("! search index not updated: %s\n", st.error().message().c_str());
    return;
  }
  // The rows' pages leave the write-ahead log too.
  (*idx)->Checkpoint();
}

}  // namespace darv::app
