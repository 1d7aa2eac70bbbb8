#!/usr/bin/env bash
# The daemon with text recognition, under a private Xvfb and a loopback
# sshd: its resident memory idle, the helper's peak while it reads a copied
# dense screenshot and a dialog, and the daemon's again once the helper has
# ended (a minute after the last image); and a copy's archive latency (from
# the copy to the "Synced & Archived" line) with recognition on and off.
# IDLE=false reads at normal priority (index.ocr_idle), for a machine that
# is busy with other work while the benchmark runs.
#   bench/ocr/daemon.sh [build-dir] [copies]
set -euo pipefail
. "$(dirname "$(readlink -f "$0")")/../../scripts/lib.sh"
B=$(readlink -f "${1:-build}")
COPIES=${2:-10}
DARV=$B/src/darv/darv
HERE=$(dirname "$(readlink -f "$0")")
darv_bench darv-ocr-bench "\"clipboard\": {\"min_length\": 10}, \"index\": {\"ocr_idle\": ${IDLE:-true}}"
/usr/bin/python3 "$HERE/make_screens.py" "$W/screens" >/dev/null
rss_of() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
hwm_of() { awk '/VmHWM/{print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
ms() { echo $((${EPOCHREALTIME/./} / 1000)); }

start_daemon() {
  HOME=$W/home "$DARV" 2>"$W/darv.log" & dpid=$!; started $dpid
  wait_until 20 grep -q "darv daemon started" "$W/darv.log"
  sleep 3
}

# A text copied COPIES times: the time from the copy to its archive line.
latency() {
  local n0 t0 t1 sum=0 i
  for ((i = 0; i < COPIES; i++)); do
    n0=$(grep -c "Synced & Archived" "$W/darv.log" || true)
    t0=$(ms)
    printf 'latency probe %s %s' "$i" "$RANDOM$RANDOM" | xclip -selection clipboard -i 2>/dev/null
    wait_until 20 test "$(grep -c 'Synced & Archived' "$W/darv.log")" -gt "$n0"
    t1=$(ms)
    sum=$((sum + t1 - t0))
    sleep 0.5
  done
  echo "$((sum / COPIES)) ms"
}

start_daemon
echo "daemon idle RSS: $(rss_of "$dpid") kB"
for img in dense-en-dejavu-14 dialog-zh-wqy-14; do
  xclip -selection clipboard -t image/png -i "$W/screens/$img.png" 2>/dev/null
  # A word of the image's first line (characters, not bytes, for Chinese).
  word=$(/usr/bin/python3 -c 'import sys; print(open(sys.argv[1], encoding="utf-8").read().split()[0][:4])' \
    "$W/screens/$img.txt")
  peak=0
  for _ in $(seq 600); do
    h=$(pgrep -P "$dpid" -f -- --recognize || true)
    [ -n "$h" ] && { v=$(hwm_of "$h"); [ "${v:-0}" -gt "$peak" ] && peak=$v; }
    HOME=$W/home "$DARV" search --type image "$word" >/dev/null 2>&1 && break
    sleep 0.1
  done
  echo "$img: recognised; helper peak RSS ${peak} kB; daemon RSS $(rss_of "$dpid") kB"
done
echo "archive latency with recognition on (a screenshot being read meanwhile):"
xclip -selection clipboard -t image/png -i "$W/screens/window-en-dejavu-14.png" 2>/dev/null; sleep 1
echo "  $(latency)"
echo "waiting 65 s for the helper to end..."
sleep 65
echo "helper running: $(pgrep -P "$dpid" -f -- --recognize >/dev/null && echo yes || echo no); daemon RSS $(rss_of "$dpid") kB"
kill "$dpid"; wait "$dpid" 2>/dev/null || true
sed -i 's/"ocr_idle": [a-z]*/"ocr": false/' "$W/home/.darv/config.json"
start_daemon
echo "archive latency with recognition off: $(latency)"
echo "daemon RSS, recognition off: $(rss_of "$dpid") kB"
