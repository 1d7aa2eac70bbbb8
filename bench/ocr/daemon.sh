#!/usr/bin/env bash
# The daemon with text recognition, under a private Xvfb and a loopback
# sshd: its resident memory idle, the helper's peak while it reads a copied
# dense screenshot and a dialog, and the daemon's again once the helper has
# ended (a minute after the last image); and the archive latency of copied
# texts and screenshots (from the copy to the "Synced & Archived" line),
# p50 and p95, with recognition on (the screenshots queued for it, which it
# reads in the pauses between copies: it is stopped while an item is
# archived and waits a moment after) and off.
# The clipboard is polled every POLL_MS ms (50 by default, so that the wait
# for the next poll does not hide the archive's own time). IDLE=false reads
# at normal priority (index.ocr_idle), for a machine that
# is busy with other work while the benchmark runs.
#   bench/ocr/daemon.sh [build-dir] [copies]
set -euo pipefail
. "$(dirname "$(readlink -f "$0")")/../../scripts/lib.sh"
B=$(readlink -f "${1:-build}")
COPIES=${2:-20}
DARV=$B/src/darv/darv
HERE=$(dirname "$(readlink -f "$0")")
darv_bench darv-ocr-bench "\"clipboard\": {\"min_length\": 10, \"poll_interval_ms\": ${POLL_MS:-50}}, \"index\": {\"ocr_idle\": ${IDLE:-true}}"
/usr/bin/python3 "$HERE/make_screens.py" "$W/screens" >/dev/null
rss_of() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
hwm_of() { awk '/VmHWM/{print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
ms() { echo $((${EPOCHREALTIME/./} / 1000)); }

start_daemon() {
  HOME=$W/home "$DARV" 2>"$W/darv.log" & dpid=$!; started $dpid
  wait_until 20 grep -q "darv daemon started" "$W/darv.log"
  sleep 3
}

# COPIES rounds of a screenshot (each a new image: a PNG of the fixture set
# with a text chunk of its own) and then a text, each copied once the one
# before is archived: the time from each copy to its archive line, p50 and
# p95 for texts and images apart. With recognition on, the helper reads the
# screenshots meanwhile.
archived() { grep -c "Synced & Archived" "$W/darv.log" || true; }
# (a function: wait_until runs its command again, its arguments as given)
archived_past() { [ "$(archived)" -gt "$1" ]; }
pct() { sort -n "$1" | awk -v p="$2" '{a[NR] = $1} END {print a[int((NR - 1) * p) + 1]}'; }
# (xclip stays to serve what it copied: its output goes to /dev/null, not
# into the $(...) that would wait for it)
latency() {
  local n0 t0 i imgs=("$W"/screens/dialog-*.png "$W"/screens/window-*.png)
  : >"$W/lat-text"
  : >"$W/lat-image"
  for ((i = 0; i < COPIES; i++)); do
    /usr/bin/python3 - "${imgs[i % ${#imgs[@]}]}" "$W/copy.png" "$1 $i $RANDOM" <<'PY'
import struct, sys, zlib
png = open(sys.argv[1], "rb").read()
data = b"Comment\0" + sys.argv[3].encode()
chunk = struct.pack(">I", len(data)) + b"tEXt" + data + struct.pack(">I", zlib.crc32(b"tEXt" + data))
open(sys.argv[2], "wb").write(png[:-12] + chunk + png[-12:])
PY
    n0=$(archived)
    t0=$(ms)
    xclip -selection clipboard -t image/png -i "$W/copy.png" >/dev/null 2>&1
    wait_until 20 archived_past "$n0"
    echo $(($(ms) - t0)) >>"$W/lat-image"
    n0=$(archived)
    t0=$(ms)
    printf 'latency probe %s %s %s' "$1" "$i" "$RANDOM$RANDOM" | xclip -selection clipboard -i >/dev/null 2>&1
    wait_until 20 archived_past "$n0"
    echo $(($(ms) - t0)) >>"$W/lat-text"
    sleep 0.3
  done
  echo "text p50 $(pct "$W/lat-text" 0.5) ms, p95 $(pct "$W/lat-text" 0.95) ms;" \
    "screenshot p50 $(pct "$W/lat-image" 0.5) ms, p95 $(pct "$W/lat-image" 0.95) ms ($COPIES each)"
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
echo "archive latency with recognition on: $(latency on)"
h=$(pgrep -P "$dpid" -f -- --recognize || true)
[ -n "$h" ] && echo "the helper's CPU time so far: $(awk '{print ($14 + $15) / 100}' "/proc/$h/stat") s"
echo "waiting 65 s for the helper to end..."
sleep 65
echo "helper running: $(pgrep -P "$dpid" -f -- --recognize >/dev/null && echo yes || echo no); daemon RSS $(rss_of "$dpid") kB"
kill "$dpid"; wait "$dpid" 2>/dev/null || true
sed -i 's/"ocr_idle": [a-z]*/"ocr": false/' "$W/home/.darv/config.json"
start_daemon
echo "archive latency with recognition off: $(latency off)"
echo "daemon RSS, recognition off: $(rss_of "$dpid") kB"
