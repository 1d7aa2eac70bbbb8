#!/usr/bin/env bash
# CPU time and memory of the clipboard monitor under Xvfb, side by side with
# a shell loop that polls `xclip -o` every 500 ms, in three cases:
#   idle   nothing on the clipboard
#   text   a new 200-byte text every second
#   image  a 5 MB image that stays on the clipboard
# (and the image case again with reads of an unchanged clipboard not
# skipped; and, for 15 s, a 50 MB image: its peak RSS shows one copy held).
#
#   bench/clipboard/run.sh BUILD_DIR [SECONDS]     (default 60 s per case)
set -euo pipefail
. "$(dirname "$(readlink -f "$0")")/../../scripts/lib.sh"

build=${1:?usage: run.sh BUILD_DIR [SECONDS]}
secs=${2:-60}
bench=$build/bench/clipboard/clipboard_monitor_bench
owner=$build/tests/clipboard/clipboard_test_owner
for b in "$bench" "$owner"; do
  [ -x "$b" ] || { echo "missing $b (build clipboard_monitor_bench and clipboard_test_owner)" >&2; exit 1; }
done
tick=$(getconf CLK_TCK)
work=$(mktemp -d)
# The text case's xclip processes: started in a subshell, listed in a file.
stop_xclips() {
  if [ -s "$work/xclips" ]; then xargs -r kill <"$work/xclips" 2>/dev/null || true; fi
  : >"$work/xclips"
}
at_exit stop_xclips
at_exit rm -rf "$work"

# A private X server on a free display.
xvfb_start

cpu_ms() {  # utime + stime of a process, in ms
  awk -v t="$tick" '{ sub(/^.*\) /, ""); print int(($12 + $13) * 1000 / t) }' /proc/$1/stat
}
kb() { awk -v k="$2:" '$1 == k { print $2 }' /proc/$1/status; }
to_ms() {  # "1m2.345s" -> ms
  echo "$1" | awk -F'[ms]' '{ printf "%d", ($1 * 60 + $2) * 1000 }'
}

{ printf '\x89PNG\r\n\x1a\n'; head -c $((5 * 1024 * 1024 - 8)) /dev/urandom; } >"$work/image.png"
{ printf '\x89PNG\r\n\x1a\n'; head -c $((50 * 1024 * 1024 - 8)) /dev/urandom; } >"$work/image50.png"

run_case() {  # name, xclip -o arguments of the shell loop, [monitor flag]
  local name=$1 target=$2 flag=${3:-}
  local setter=""
  case $name in
    image*)
      # xclip as the owner would lose track of concurrent INCR transfers
      # (one requestor at a time), so an owner that serves each requestor.
      "$owner" image/png "$work/$name.png" &
      setter=$!
      started $setter
      sleep 0.5
      ;;
    text)
      (
        end=$((SECONDS + secs))
        while [ $SECONDS -lt $end ]; do
          head -c 150 /dev/urandom | base64 -w0 | head -c 200 >"$work/text"
          xclip -quiet -selection clipboard -i "$work/text" >/dev/null 2>&1 &
          echo $! >>"$work/xclips"
          sleep 1
        done
      ) &
      setter=$!
      started $setter
      ;;
  esac

  rm -f "$work/status.json"
  "$bench" "$work/status.json" $flag &
  local mon=$!
  started $mon
  (
    end=$((SECONDS + secs))
    while [ $SECONDS -lt $end ]; do
      timeout 10 xclip -selection clipboard $target -o >/dev/null 2>&1 || true
      sleep 0.5
    done
    times >"$work/times"
  ) &
  local loop=$!
  started $loop
  # Each xclip in the loop has 10 s at the most.
  wait_pid $loop $((secs + 60))

  local mon_cpu rss hwm
  mon_cpu=$(cpu_ms $mon)
  rss=$(kb $mon VmRSS)
  hwm=$(kb $mon VmHWM)
  stop_pid $mon
  # The loop's children: xclip and sleep.
  local child_user child_sys loop_cpu
  read -r child_user child_sys < <(sed -n 2p "$work/times")
  loop_cpu=$(($(to_ms "$child_user") + $(to_ms "$child_sys")))
  printf '%-16s monitor cpu %6d ms  rss %6d kB  peak %7d kB | xclip loop cpu %6d ms\n' \
    "$name$flag" "$mon_cpu" "$rss" "$hwm" "$loop_cpu"
  if [ -n "$setter" ]; then stop_pid "$setter"; fi
  # The text setter's last xclip still owns the clipboard.
  stop_xclips
}

echo "clipboard monitor, ${secs}s per case, display $DISPLAY"
run_case idle ""
run_case text ""
run_case image "-t image/png"
run_case image "-t image/png" --no-skip
secs=15 run_case image50 "-t image/png"
