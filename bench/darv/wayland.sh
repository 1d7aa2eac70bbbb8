#!/usr/bin/env bash
# Resident memory and CPU time of the whole daemon under a private headless
# sway (the Wayland backend) and a loopback sshd, in the three phases of
# run.sh, PHASE seconds each (default 60): idle; a new 200-byte text copied
# every second; a new 500 KB PNG every 2 s. Side by side in the same run,
# under the same copies: clipman, a clipboard history for Wayland from
# Debian, driven the way its documentation has it (wl-paste -t text --watch
# clipman store): the watcher pair is wl-paste and the clipman it starts
# for every change.
#   bench/darv/wayland.sh [build-dir] [phase-seconds]
set -euo pipefail
. "$(dirname "$(readlink -f "$0")")/../../scripts/lib.sh"
B=$(readlink -f "${1:-build}")
PHASE=${2:-60}
DARV=$B/src/darv/darv
bash "$(dirname "$0")/../../scripts/install-deps" --bench

W=$(mktemp -d /tmp/darv-bench-XXXXXX)
at_exit rm -rf "$W"

mkdir -p "$W/home/.darv" "$W/clipman/.local/share"
sshd_setup "$W/sshd" "$W/nas"
sshd_start
sway_start
cat >"$W/home/.darv/config.json" <<CONF
{"ssh": {"host": "127.0.0.1", "port": "$SSH_PORT", "user": "$SSH_USER", "key_path": "$SSH_KEY",
         "base_path": "$W/nas/archive"}, "clipboard": {"min_length": 10, "backend": "wayland"}}
CONF
python3 "$(dirname "$0")/pngs.py" "$W" 40

ticks=$(getconf CLK_TCK)
# cpu seconds (user+sys) of a process and its waited-for children so far,
# and RSS in kB
cpu_of() { awk -v t="$ticks" '{sub(/^.*\) /, ""); printf "%.2f", ($12+$13+$14+$15)/t}' "/proc/$1/stat"; }
rss_of() { awk '/VmRSS/{print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
# The largest RSS among the watcher's clipman children just now.
child_rss() {
  local c r max=0
  for c in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    r=$(rss_of "$c")
    [ "${r:-0}" -gt "$max" ] && max=$r
  done
  echo "$max"
}

HOME=$W/home "$DARV" 2>"$W/darv.log" &
dpid=$!
started $dpid
wait_until 20 grep -q "darv daemon started" "$W/darv.log" || { cat "$W/darv.log" >&2; exit 1; }
grep -m1 "Clipboard backend" "$W/darv.log" || true
HOME=$W/clipman wl-paste -t text --watch clipman store >/dev/null 2>&1 &
wpid=$!
started $wpid
sleep 2

printf '%-7s %-20s %10s %13s %12s %12s\n' phase process "cpu (s)" "% of a core" "rss now kB" "peak kB"
phase() {  # kind
  local kind=$1 d0 d1 w0 w1 dpeak=0 wpeak=0 cpeak=0 r end i=0
  d0=$(cpu_of "$dpid")
  w0=$(cpu_of "$wpid")
  end=$((SECONDS + PHASE))
  while [ $SECONDS -lt $end ]; do
    case $kind in
      text) head -c 150 /dev/urandom | base64 -w0 | head -c 200 | wl-copy; sleep 1 ;;
      image) wl-copy --type image/png <"$W/img$((i % 40)).png"; i=$((i + 1)); sleep 2 ;;
      *) sleep 1 ;;
    esac
    r=$(rss_of "$dpid"); [ "$r" -gt "$dpeak" ] && dpeak=$r
    r=$(rss_of "$wpid"); [ "$r" -gt "$wpeak" ] && wpeak=$r
    r=$(child_rss "$wpid"); [ "$r" -gt "$cpeak" ] && cpeak=$r
  done
  d1=$(cpu_of "$dpid")
  w1=$(cpu_of "$wpid")
  printf '%-7s %-20s %10.2f %12.2f%% %12d %12d\n' "$kind" darv "$(echo "$d1 - $d0" | bc)" \
    "$(echo "($d1 - $d0) * 100 / $PHASE" | bc -l)" "$(rss_of "$dpid")" "$dpeak"
  printf '%-7s %-20s %10.2f %12.2f%% %12d %12d\n' "$kind" "wl-paste + clipman" \
    "$(echo "$w1 - $w0" | bc)" "$(echo "($w1 - $w0) * 100 / $PHASE" | bc -l)" \
    "$(rss_of "$wpid")" "$wpeak"
  [ "$cpeak" -eq 0 ] || printf '%-7s %-20s %10s %13s %12s %12d\n' "$kind" "  clipman (sampled)" "" "" "" "$cpeak"
}
for k in idle text image; do phase "$k"; done
echo "archived: $(find "$W/nas/archive" -type f | wc -l) files, history $(wc -l <"$W/home/.darv/history.jsonl") entries"
echo "clipman history: $(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$W/clipman/.local/share/clipman.json" 2>/dev/null || echo '?') texts"
