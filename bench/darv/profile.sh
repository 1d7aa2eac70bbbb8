#!/usr/bin/env bash
# Where the daemon's instructions go per copied item: the daemon runs under
# callgrind (instruction counts, steady under any load) against a loopback
# sshd and a private Xvfb while COUNT texts (200 bytes, one a second) and
# then COUNT/2 PNGs of 500 KB (one every 2 s) are copied, as in run.sh.
# Prints the instructions per item and callgrind_annotate's inclusive view.
#   bench/darv/profile.sh [build-dir] [count] [folder to keep the dumps in]
set -euo pipefail
. "$(dirname "$(readlink -f "$0")")/../../scripts/lib.sh"
B=$(readlink -f "${1:-build}")
COUNT=${2:-20}
OUT=${3:-}
DARV=$B/src/darv/darv
darv_bench darv-profile '"clipboard": {"min_length": 10}'
python3 "$(dirname "$0")/pngs.py" "$W" 40

HOME=$W/home valgrind --tool=callgrind --callgrind-out-file="$W/cg.out" --dump-instr=no \
  "$DARV" 2>"$W/darv.log" & D=$!; started $D
wait_until 60 grep -q "darv daemon started" "$W/darv.log"
sleep 3
callgrind_control -z "$D" >/dev/null
sleep 5
callgrind_control -d idle "$D" >/dev/null
for i in $(seq "$COUNT"); do
  head -c 150 /dev/urandom | base64 -w0 | head -c 200 | xclip -selection clipboard -i
  sleep 1
done
sleep 3
callgrind_control -d text "$D" >/dev/null
for i in $(seq $((COUNT / 2))); do
  xclip -selection clipboard -t image/png -i "$W/img$((i % 40)).png"
  sleep 2
done
sleep 3
callgrind_control -d image "$D" >/dev/null
stop_pid "$D"
texts=$(grep -c 'Synced & Archived (text)' "$W/darv.log" || true)
images=$(grep -c 'Synced & Archived (image)' "$W/darv.log" || true)
# (awk reads to the end: a reader that quits early would fail the pipe.)
ir() { callgrind_annotate "$1" 2>/dev/null | awk '/PROGRAM TOTALS/ && !n {gsub(",", "", $1); n = $1} END {print n}'; }
# The dumps in the order taken: idle (5 s), text, image.
mapfile -t dumps < <(ls -v "$W"/cg.out.[0-9]*)
names=(idle text image) per=(1 "$texts" "$images")
echo "archived: $texts texts, $images images"
for i in 0 1 2; do
  n=$(ir "${dumps[$i]}")
  if [ "$i" = 0 ]; then echo "idle: $n instructions in 5 s"; continue; fi
  echo "${names[$i]}: $n instructions, $((n / (${per[$i]} > 0 ? ${per[$i]} : 1))) per item"
done
[ -z "$OUT" ] || cp "${dumps[@]}" "$OUT"
for i in 0 1 2; do
  echo "== ${names[$i]}, inclusive"
  callgrind_annotate --inclusive=yes "${dumps[$i]}" 2>/dev/null | sed -n '/^Ir/,$p' | sed -n '3,42p'
done
