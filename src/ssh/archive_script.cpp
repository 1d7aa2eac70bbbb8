// The shell scripts that archive items on the host (one remote command for
// one item or for a batch) and the reading of what they report. They need a POSIX sh and mkdir,
// cat, grep (-r), awk, wc, ln, rm and dd.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "ssh/internal.h"

namespace darv::ssh {
namespace {

// The script's standard error goes into its standard output, so that what
// a step prints lies between the step's report and the next one. A report
// is a line "<marker> <item> <word> [...]" after a line feed of its own (a
// step's message may lack its final one); the marker is random per script,
// so no message can pass for a report.
//
// has_text: whether a file at any depth below folder $1 has the line $2 in
// its front matter, between an opening "---" line and the next "---" line.
// grep finds whether any file holds the line anywhere (the cost of the old
// search); only then are those files listed, and awk reads each of them up
// to its front matter's end.
//
// has_image: whether folder $1 holds an image with the short hash $2. Both
// set h to the file found, relative to $1.
//
// put TMP DIR STEM EXT SIZE OFFSET CLASH HASH: writes SIZE bytes from `fill` to
// the hidden TMP beside DIR, checks the length, and links it into DIR under
// STEM EXT, never replacing a file: on a clash a text (CLASH "suffix") takes
// the next free STEM_2 EXT, STEM_3 EXT ...; an image (CLASH "present") counts
// as archived and f is left empty. Sets f to the name used. TMP, once
// linked, goes by `drop`. Then the content's claim decides: two hosts'
// daemons that archive the same content into one day folder at the same
// moment each pass the search, but only one makes the claim; the other
// takes its own file away again, and f is left empty with h naming the
// winner's.
//
// claim DIR HASH NAME: the file DIR/.darv-HASH holding NAME, created only
// if it does not exist (noclobber: O_EXCL, and no fork). Fails when it
// exists already for another file that is still there (h names that file);
// a claim whose file is gone is taken over.
//
// item N KIND DIR HASH TMP STEM EXT SIZE OFFSET: one item's steps, each
// announced, and its outcome: "dup [NAME]" (the file that holds the content,
// relative to DIR), "ok NAME" or "fail STEP STATUS" (which
// also sets `failed`). An item that writes nothing still lets `skip` pass
// over its content. A text
// is searched for only when `known` says its hash line may be on the host;
// `remember` tells it of a text just written.
//
// The tools run in the C locale: what they compare are bytes, and they
// start faster without a locale to load.
//
// How the content arrives differs (fill, sized and skip below). "$(exec
// ...)" saves a fork in shells that would fork twice for a substitution.
constexpr std::string_view kPrelude = R"(exec 2>&1
LC_ALL=C
export LC_ALL
say() { printf '\n%s %s\n' "$K" "$*"; }
has_text() {
  grep -rqxF -e "$2" -- "$1" 2>/dev/null || return 1
  c=$(exec grep -rlxF -e "$2" -- "$1" 2>/dev/null) || return 1
  while IFS= read -r f; do
    case ${f##*/} in .darv-*) continue ;; esac
    awk -v want="$2" '
      NR == 1 { if ($0 != "---") exit; next }
      $0 == "---" { exit }
      $0 == want { found = 1; exit }
      END { exit !found }' "$f" 2>/dev/null && { h=${f#"$1"/}; return 0; }
  done <<EOF
$c
EOF
  return 1
}
has_image() {
  for f in "$1"/*_"$2"_image.png; do
    if [ -e "$f" ] || [ -h "$f" ]; then h=${f##*/}; return 0; fi
  done
  return 1
}
put() {
  t=$1
  fill "$6" "$5" "$t" && sized "$t" "$5" || {
    rm -f -- "$t"; echo "incomplete write of $2/$3$4" >&2; return 1; }
  f=$3$4 i=1
  until ln -- "$t" "$2/$f" 2>/dev/null; do
    if [ -e "$2/$f" ] || [ -h "$2/$f" ]; then
      if [ "$7" = present ]; then rm -f -- "$t"; h=$f f=; return 0; fi
    fi
    if [ ! -e "$2/$f" ] && [ ! -h "$2/$f" ] || [ $i -ge 1000 ]; then
      rm -f -- "$t"; echo "cannot create $2/$f" >&2; return 1
    fi
    i=$((i + 1)); f=$3_$i$4
  done
  drop "$t"
  claim "$2" "$8" "$f" || { rm -f -- "$2/$f"; f=; }
}
claim() {
  set -C
  { printf '%s\n' "$3" > "$1/.darv-$2"; } 2>/dev/null
  r=$?
  set +C
  [ $r -eq 0 ] && return 0
  [ -f "$1/.darv-$2" ] || return 0
  h= n=0
  while [ -z "$h" ] && [ $n -lt 3 ]; do
    IFS= read -r h < "$1/.darv-$2" || :
    [ -n "$h" ] || { n=$((n + 1)); sleep 1; }
  done
  if [ "$h" != "$3" ] && [ -n "$h" ] && [ -e "$1/$h" ]; then return 1; fi
  h=
  { printf '%s\n' "$3" > "$1/.darv-$2"; } 2>/dev/null
  return 0
}
sized() { s=$(exec wc -c < "$1") && [ $s -eq $2 ]; }
item() {
  h=
  if [ "$2" = image ]; then has_image "$3" "$4"
  else known "content_hash: $4" && has_text "$3" "content_hash: $4"; fi && {
    skip "$8"; say "$1 dup $h"; return; }
  say "$1 mkdir"
  [ -d "$3" ] || mkdir -p -- "$3" || {
    r=$?; skip "$8"; say "$1 fail mkdir $r"; failed=1; return; }
  say "$1 write"
  if [ "$2" = image ]; then c=present; else c=suffix; fi
  put "$5" "$3" "$6" "$7" "$8" "$9" "$c" "$4" || { say "$1 fail write $?"; failed=1; return; }
  if [ -z "$f" ]; then say "$1 dup $h"; return; fi
  [ "$2" = image ] || remember "content_hash: $4"
  say "$1 ok $f"
}
)";

// One item: its content is the script's whole standard input, of which an
// item that writes nothing reads nothing.
constexpr std::string_view kStreamInput = R"(fill() { cat > "$3"; }
drop() { rm -f -- "$1"; }
skip() { :; }
known() { :; }
remember() { :; }
)";

// Several items: the input is spooled to $S first (a pipe cannot be split
// at byte counts with POSIX tools but dd's one byte at a time), each item
// at a multiple of kSpoolBlock, and copied out of it in whole blocks and
// then the rest, byte by byte; GNU dd copies it in one go, counting
// bytes. The spool's length ($T) is checked once, so that an item copied
// out of it needs no check of its own (dd fails on a failed write).
// One grep over the batch's day folders ($P: the hash lines of its texts
// that are there) spares a search for every text that cannot be a
// duplicate, which is nearly every one; a text written by the batch joins
// $P for the items after it. The items run in a subshell, which has no
// traps (with one, shells fork twice for every command substitution). The
// items' temporary files ("$@") go with the spool, by one rm at the end,
// or by the trap when a dropped connection ends the run (SIGPIPE).
constexpr std::string_view kSpoolInput =
    R"(trap 'rm -f -- "$S" "$@" 2>/dev/null; exit 143' HUP INT PIPE TERM
[ -d "$B" ] || mkdir -p -- "$B" 2>/dev/null
spooled=$(cat 2>&1 > "$S") || spooled=${spooled:-"cannot spool the input to $S"}
if [ -z "$spooled" ]; then
  n=$(exec wc -c < "$S")
  [ "$n" = "$T" ] || spooled="incomplete input: $n of $T bytes"
fi
NL='
'
known() { case "$NL$P$NL" in *"$NL$1$NL"*) return 0 ;; esac; return 1; }
remember() { P="$P$NL$1"; }
sized() { :; }
drop() { :; }
case $(exec dd --version 2>/dev/null) in
*'GNU coreutils'*) bytes=1 ;;
*) bytes= ;;
esac
fill() {
  if [ -n "$spooled" ]; then echo "$spooled" >&2; return 1; fi
  if [ -n "$bytes" ]; then
    dd if="$S" bs=65536 iflag=skip_bytes,count_bytes skip="$1" count="$2" 2>/dev/null > "$3"
    return
  fi
  { { [ $(($2 / 512)) -eq 0 ] ||
      dd if="$S" bs=512 skip=$(($1 / 512)) count=$(($2 / 512)) 2>/dev/null; } &&
    { [ $(($2 % 512)) -eq 0 ] ||
      dd if="$S" bs=1 skip=$(($1 + $2 / 512 * 512)) count=$(($2 % 512)) 2>/dev/null; }
  } > "$3"
}
skip() { :; }
)";

// A shell that stays and archives one item per request for as long as its
// input lasts. A request is a line "$K item ..." (archiveItemLine), exactly
// the item's SIZE bytes of content, and a line feed. GNU head reads a pipe
// no further than it is asked to, so the content goes to its file (or, for
// an item that writes nothing, is read past) without a byte of it reaching
// the shell; other heads may read ahead, and the shell then only says
// "unsupported" and ends. head stops early only at the end of the input,
// and then the line feed cannot be read either: that is the length check.
// A failed item may have left part of its content unread, so the shell
// ends after it; so it does at anything other than a request where a
// request belongs.
constexpr std::string_view kServeLoop =
    R"(fill() { head -c "$2" > "$3" && IFS= read -r e && [ -z "$e" ]; }
drop() { rm -f -- "$1"; }
skip() { head -c "$1" > /dev/null; IFS= read -r e; }
sized() { :; }
known() { :; }
remember() { :; }
case $(exec head --version 2>/dev/null) in
*'GNU coreutils'*) ;;
*) say unsupported; exit 0 ;;
esac
while IFS= read -r r; do
  case $r in "$K item "*) ;; *) exit 1 ;; esac
  failed=
  eval "${r#"$K "}"
  [ -z "$failed" ] || exit 1
done
)";

static_assert(kSpoolBlock == 512, "the spool's block size is written into its script");

}  // namespace

std::string textSearchScript(const std::string& dir, const std::string& hash) {
  return fmt::format("{}has_text {} {} && echo found\n", kPrelude, shellEscape(dir),
                     shellEscape("content_hash: " + hash));
}

std::string archiveItemLine(size_t index, const ArchiveJob& j, size_t offset) {
  return fmt::format("item {} {} {} {} {} {} {} {} {}\n", index, j.image ? "image" : "text",
                     shellEscape(j.dir), shellEscape(j.hash), shellEscape(j.tmp),
                     shellEscape(j.stem), shellEscape(j.ext), j.size, offset);
}

std::string archiveShellScript(std::string_view marker) {
  return fmt::format("K={}\n{}{}", marker, kPrelude, kServeLoop);
}

std::optional<std::string> archiveShellRequest(const ArchiveJob& job, std::string_view marker) {
  std::string line = archiveItemLine(0, job, 0);
  // The shell reads a request as one line.
  if (line.find('\n') != line.size() - 1) return std::nullopt;
  return fmt::format("{} {}", marker, line);
}

size_t spoolOffset(size_t end) { return (end + kSpoolBlock - 1) / kSpoolBlock * kSpoolBlock; }

std::string archiveScript(const std::vector<ArchiveJob>& jobs, std::string_view marker,
                          const std::string& spool, const std::string& spool_dir) {
  std::string s = fmt::format("K={}\n", marker);
  const bool spooled = jobs.size() > 1;
  size_t total = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    total = (i ? spoolOffset(total) : 0) + jobs[i].size;
  }
  if (spooled) {
    s += fmt::format("S={}\nB={}\nT={}\n", shellEscape(spool), shellEscape(spool_dir), total);
    s += "set --";
    for (const ArchiveJob& j : jobs) {
      s += ' ';
      s += shellEscape(j.tmp);
    }
    s += "\n";
  }
  s += kPrelude;
  s += spooled ? kSpoolInput : kStreamInput;
  if (spooled) {
    // The hash lines of the batch's texts found anywhere in their folders.
    std::string patterns, dirs;
    std::vector<std::string_view> seen;
    for (const ArchiveJob& j : jobs) {
      if (j.image) continue;
      patterns += fmt::format(" -e {}", shellEscape("content_hash: " + j.hash));
      if (std::find(seen.begin(), seen.end(), j.dir) == seen.end()) {
        seen.push_back(j.dir);
        dirs += fmt::format(" {}", shellEscape(j.dir));
      }
    }
    if (!patterns.empty()) {
      s += fmt::format("P=$(exec grep -rhxF{} --{} 2>/dev/null)\n", patterns, dirs);
    }
    s += "(\n";
  }
  size_t offset = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    s += archiveItemLine(i, jobs[i], offset);
    offset = spoolOffset(offset + jobs[i].size);
  }
  // A temporary file whose folder could not be made is no file at all: rm
  // has nothing to say about it (BusyBox's would, "Not a directory").
  if (spooled) s += ")\nrm -f -- \"$S\" \"$@\" 2>/dev/null\n:\n";
  return s;
}

std::vector<ArchiveReport> parseArchiveOutput(std::string_view out, std::string_view marker,
                                              size_t jobs) {
  std::vector<ArchiveReport> reports(jobs);
  const std::string tag = fmt::format("\n{} ", marker);
  size_t text_from = 0;     // where the text after the last report begins
  size_t announced = jobs;  // the item whose step was announced last
  for (size_t at = out.find(tag); at != std::string_view::npos; at = out.find(tag, text_from)) {
    const size_t start = at + tag.size();
    const size_t end = out.find('\n', start);
    if (end == std::string_view::npos) break;  // cut off
    const std::string_view text = out.substr(text_from, at - text_from);
    text_from = end + 1;
    const std::string_view line = out.substr(start, end - start);
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    size_t index = 0;
    auto parsed = std::from_chars(line.data(), line.data() + sp, index);
    if (parsed.ec != std::errc() || parsed.ptr != line.data() + sp || index >= jobs) continue;
    ArchiveReport& r = reports[index];
    const std::string_view word = line.substr(sp + 1);
    if (word == "mkdir" || word == "write") {
      announced = index;
      r.reached = std::string(word);
    } else if (word == "dup" || word.starts_with("dup ")) {
      r.state = ArchiveReport::State::kDuplicate;
      if (word.size() > 4) r.name = std::string(word.substr(4));
    } else if (word.starts_with("ok ")) {
      r.state = ArchiveReport::State::kWritten;
      r.name = std::string(word.substr(3));
    } else if (word.starts_with("fail ")) {
      const std::string_view f = word.substr(5);
      const size_t sp2 = f.find(' ');
      if (sp2 == std::string_view::npos) continue;
      r.state = ArchiveReport::State::kFailed;
      r.step = std::string(f.substr(0, sp2));
      std::from_chars(f.data() + sp2 + 1, f.data() + f.size(), r.status);
      if (announced == index) r.output = std::string(text);
    }
  }
  // Output that ends inside a step: what that step printed so far.
  if (announced < jobs && reports[announced].state == ArchiveReport::State::kNone &&
      text_from <= out.size()) {
    reports[announced].output = std::string(out.substr(text_from));
  }
  return reports;
}

}  // namespace darv::ssh
