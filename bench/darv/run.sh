#!/usr/bin/env bash
# Resident memory and CPU time of the whole daemon under a private Xvfb and a
# loopback sshd, in three phases of PHASE seconds each (default 60):
#   idle; a new 200-byte text copied every second; a new 500 KB PNG every 2 s;
# side by side with Parcellite (a light clipboard manager from Debian) under
# the same display and the same copies.
#   bench/darv/run.sh [build-dir] [phase-seconds]
# OCR=false turns text recognition off: the random images have no text, and
# the recogniser's helper (idle priority, counted once it ends) would blur
# what archiving itself costs.
set -euo pipefail
. "$(dirname "$(readlink -f "$0")")/../../scripts/lib.sh"
B=$(readlink -f "${1:-build}")
PHASE=${2:-60}
DARV=$B/src/darv/darv
bash "$(dirname "$0")/../../scripts/install-deps" --bench

# sshd on loopback as the archive host.
darv_bench darv-bench "\"clipboard\": {\"min_length\": 10}, \"index\": {\"ocr\": ${OCR:-true}}"
python3 "$(dirname "$0")/pngs.py" "$W" 40

ticks=$(getconf CLK_TCK)
# cpu seconds (user+sys) of a process and its children so far, and RSS in kB
cpu_of() { awk -v t="$ticks" '{printf "%.2f", ($14+$15+$16+$17)/t}' "/proc/$1/stat"; }
rss_of() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }

phase() {  # name pid kind
  local name=$1 pid=$2 kind=$3 c0 c1 peak=0 r
  c0=$(cpu_of "$pid")
  local end=$((SECONDS + PHASE)) i=0
  while [ $SECONDS -lt $end ]; do
    case $kind in
      text) head -c 150 /dev/urandom | base64 -w0 | head -c 200 | xclip -selection clipboard -i 2>/dev/null; sleep 1 ;;
      image) xclip -selection clipboard -t image/png -i "$W/img$((i % 40)).png" 2>/dev/null; i=$((i+1)); sleep 2 ;;
      *) sleep 1 ;;
    esac
    r=$(rss_of "$pid"); [ "$r" -gt "$peak" ] && peak=$r
  done
  c1=$(cpu_of "$pid")
  printf '%-11s %-6s cpu %6.2f s (%5.2f %% of a core)  rss now %6d kB  peak %6d kB\n' \
    "$name" "$kind" "$(echo "$c1 - $c0" | bc)" "$(echo "($c1 - $c0) * 100 / $PHASE" | bc -l)" "$(rss_of "$pid")" "$peak"
}

echo "== darv daemon"
HOME=$W/home "$DARV" 2>"$W/darv.log" & dpid=$!; started $dpid
wait_until 10 grep -q "darv daemon started" "$W/darv.log" || true
for k in idle text image; do phase darv "$dpid" "$k"; done
echo "archived: $(find "$W/nas/archive" -type f | wc -l) files, history $(wc -l < "$W/home/.darv/history.jsonl") entries"
stop_pid "$dpid"

if command -v parcellite >/dev/null; then
  echo "== parcellite"
  HOME=$W/home parcellite -n >/dev/null 2>&1 & ppid=$!; started $ppid
  sleep 2
  for k in idle text image; do phase parcellite "$ppid" "$k"; done
fi
