// Listing and reading below a base directory as the host resolves paths, so
// that a symbolic link inside the base cannot lead a reader out of it.
#include <fmt/format.h>

#include "base/integer.h"
#include "ssh/client.h"
#include "ssh/connection.h"
#include "ssh/internal.h"

namespace darv::ssh {
namespace {

// The script's exit status and message when the path leaves the base.
constexpr int kOutsideStatus = 97;
constexpr std::string_view kOutsideMarker = "darv: outside base";

// The start of a script that resolves base into $b and path into $p, every
// symbolic link followed, and exits kOutsideStatus unless $p is $b or lies
// below it.
std::string ConfineScript(const std::string& base_arg, const std::string& path_arg) {
  return fmt::format(
      "{}b=$(phys {}) && p=$(phys {}) || exit 1\n"
      "b=${{b%/}}\n"
      "case \"$p/\" in \"$b\"/*) ;; *) echo '{}' >&2; exit {} ;; esac\n",
      kPhysFunction, base_arg, path_arg, kOutsideMarker, kOutsideStatus);
}

// The error of a confined command, with `what` as the usual prefix.
base::Error ConfinedError(const RunError& e, std::string_view what) {
  if (e.phase == RunPhase::kConnect) return base::Error::Wrap(e.error, "reconnect failed");
  if (e.phase == RunPhase::kOpen) return base::Error::Wrap(e.error, "failed to create session");
  if (e.error.message() == fmt::format("Process exited with status {}", kOutsideStatus) &&
      e.stderr_text.find(kOutsideMarker) != std::string::npos) {
    return base::Error::Wrap(base::Error(std::string(kOutsideBase)), what);
  }
  return base::Error::Wrap(withHostStderr(e), what);
}

}  // namespace

base::Result<std::vector<DirEntry>> Client::ListDirWithin(const std::string& base,
                                                          const std::string& path) {
  auto r = remote(
      [&](const std::string& home) {
        return ConfineScript(remoteArg(base, home), remoteArg(path, home)) +
               listingScript("\"$p\"");
      },
      config_.Bounds.Fixed, {});
  if (!r) return base::Fail(ConfinedError(r.error(), "failed to list directory"));
  return parseListing(r->out);
}

base::Status Client::ReadFileWithin(const std::string& base, const std::string& path,
                                    const FileSink& sink) {
  // The size on a line of its own, then the bytes.
  auto script = [&](const std::string& home) {
    return ConfineScript(remoteArg(base, home), remoteArg(path, home)) +
           "[ -f \"$p\" ] || { echo \"$p: not a regular file\" >&2; exit 1; }\n"
           "s=$(stat -c %s -- \"$p\") || s=$(wc -c < \"$p\") || exit 1\n"
           "printf '%s\\n' $s && exec cat -- \"$p\"\n";
  };
  std::string head;  // the size line, until its line end has come
  bool sized = false;
  bool bad_size = false;
  RunOptions opts;
  opts.on_stdout = [&](std::string_view bytes) {
    if (!sized) {
      size_t nl = bytes.find('\n');
      head.append(bytes.substr(0, nl));
      if (nl == std::string_view::npos) {
        bad_size = head.size() > 20;  // more digits than any size has
        return !bad_size;
      }
      auto size = base::ParseInt(head);
      if (!size || *size < 0 || head[0] == '+') {
        bad_size = true;
        return false;
      }
      sized = true;
      if (!sink.Size(*size)) return false;
      bytes.remove_prefix(nl + 1);
      if (bytes.empty()) return true;
    }
    return sink.Data(bytes);
  };
  // A transfer takes as long as its reader does; the host is read no faster.
  auto r = remote(script, Connection::kStreamBound, opts);
  if (bad_size) return base::Failf("failed to read file: unexpected size from host: {}", head);
  if (!r) return base::Fail(ConfinedError(r.error(), "failed to read file"));
  if (!sized) return base::Fail("failed to read file: no size from host");
  return {};
}

}  // namespace darv::ssh
