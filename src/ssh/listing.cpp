// A folder's listing and the resolution of a path as the host sees it,
// with what POSIX sh and BusyBox provide: names come from the shell's own
// glob (exact, whatever spaces they hold), sizes and times from stat.
#include <charconv>

#include <fmt/format.h>

#include "base/time.h"
#include "ssh/internal.h"

namespace darv::ssh {

const std::string_view kPhysFunction = R"sh(phys() {
  q=$1 n=0
  while [ -h "$q" ]; do
    n=$((n + 1))
    [ $n -le 40 ] || { echo "$1: too many levels of symbolic links" >&2; return 1; }
    t=$(readlink -- "$q") || return 1
    case $t in /*) q=$t ;; *) q=$(dirname -- "$q")/$t ;; esac
  done
  if [ -d "$q" ]; then (cd -P -- "$q" && pwd -P); return; fi
  [ -e "$q" ] || { echo "$1: No such file or directory" >&2; return 1; }
  d=$(cd -P -- "$(dirname -- "$q")" && pwd -P) || return 1
  printf '%s/%s\n' "${d%/}" "$(basename -- "$q")"
}
)sh";

std::string listingScript(std::string_view path_word) {
  // One record per entry: "<type>/<size>/<mtime>/<name>", the type as stat
  // names it ("directory", "regular file", ...); a symbolic link is listed
  // as itself. A path that is a file lists that file under its path.
  return fmt::format(
      "LC_ALL=C; export LC_ALL\n"
      "l={0}\n"
      "if [ -d \"$l\" ]; then\n"
      "  cd -- \"$l\" || exit 1\n"
      "  set -- *\n"
      "  [ -e \"$1\" ] || [ -h \"$1\" ] || set --\n"
      "elif [ -e \"$l\" ] || [ -h \"$l\" ]; then\n"
      "  set -- \"$l\"\n"
      "else\n"
      "  echo \"$l: No such file or directory\" >&2; exit 1\n"
      "fi\n"
      "[ $# -eq 0 ] || exec stat -c '%F/%s/%Y/%n' -- \"$@\"\n",
      path_word);
}

std::vector<DirEntry> parseListing(std::string_view out) {
  std::vector<DirEntry> entries;
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    const size_t a = line.find('/');
    if (a == std::string_view::npos) continue;
    const size_t b = line.find('/', a + 1);
    if (b == std::string_view::npos) continue;
    const size_t c = line.find('/', b + 1);
    if (c == std::string_view::npos || c + 1 >= line.size()) continue;
    DirEntry e;
    const std::string_view type = line.substr(0, a);
    auto [p, ec] = std::from_chars(line.data() + a + 1, line.data() + b, e.Size);
    if (ec != std::errc() || p != line.data() + b) e.Size = 0;
    int64_t mtime = 0;
    auto [q, ec2] = std::from_chars(line.data() + b + 1, line.data() + c, mtime);
    if (ec2 == std::errc() && q == line.data() + c) {
      e.ModTime = base::Time::Local(mtime * 1000000000LL).Format("%Y-%m-%d %H:%M");
    }
    e.Name = std::string(line.substr(c + 1));
    e.IsDir = type == "directory";
    if (e.Name.starts_with('.') || e.Name == "@eaDir") continue;
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace darv::ssh
