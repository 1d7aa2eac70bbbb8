// Removing one archived file, for "darv forget": only a regular file whose
// folder the host resolves to a place below the archive's base.
#include <fmt/format.h>

#include "ssh/client.h"
#include "ssh/connection.h"
#include "ssh/internal.h"

namespace darv::ssh {
namespace {

constexpr int kOutsideStatus = 97;
constexpr std::string_view kOutsideMarker = "darv: outside base";

}  // namespace

base::Result<bool> Client::RemoveWithin(const std::string& base, const std::string& path) {
  auto r = remote(
      [&](const std::string& home) {
        const std::string f = remoteArg(path, home);
        return fmt::format(
            "b=$(realpath -e -- {}) || exit 1\n"
            "b=${{b%/}}\n"
            "[ -e {} ] || [ -L {} ] || {{ echo gone; exit 0; }}\n"
            "d=$(dirname -- {}) && d=$(realpath -e -- \"$d\") || exit 1\n"
            "case \"$d/\" in \"$b\"/*) ;; *) echo '{}' >&2; exit {} ;; esac\n"
            "f=\"$d/$(basename -- {})\"\n"
            "if [ -L \"$f\" ] || [ ! -f \"$f\" ]; then echo \"$f: not a regular file\" >&2; "
            "exit 1; fi\n"
            "rm -f -- \"$f\" && echo removed\n",
            remoteArg(base, home), f, f, f, kOutsideMarker, kOutsideStatus, f);
      },
      config_.Bounds.Fixed, {});
  if (!r) {
    const RunError& e = r.error();
    if (e.phase == RunPhase::kConnect) return base::FailWrap(e.error, "reconnect failed");
    if (e.phase == RunPhase::kOpen) return base::FailWrap(e.error, "failed to create session");
    if (e.error.message() == fmt::format("Process exited with status {}", kOutsideStatus) &&
        e.stderr_text.find(kOutsideMarker) != std::string::npos) {
      return base::FailWrap(base::Error(std::string(kOutsideBase)), "failed to remove file");
    }
    return base::Fail(base::Error::Wrap(
        base::Error(fmt::format("{}, stderr: {}", e.error.message(), e.stderr_text)),
        "failed to remove file"));
  }
  return r->out.find("removed") != std::string::npos;
}

}  // namespace darv::ssh
