#!/usr/bin/env bash
# Where the daemon's instructions go per copied item: the daemon runs under
# callgrind (instruction counts, steady under any load) against a loopback
# sshd and a private Xvfb while COUNT texts (200 bytes, one a second) and
# then COUNT/2 PNGs of 500 KB (one every 2 s) are copied, as in run.sh.
# Prints the instructions per item and callgrind_annotate's inclusive view.
#   bench/darv/profile.sh [build-dir] [count] [out-file]
set -euo pipefail
. "$(dirname "$(readlink -f "$0")")/../../scripts/lib.sh"
B=$(readlink -f "${1:-build}")
COUNT=${2:-20}
OUT=${3:-}
DARV=$B/src/darv/darv
W=$(mktemp -d /tmp/darv-profile-XXXXXX)
if [ -n "${KEEP:-}" ]; then at_exit echo "work directory kept: $W"; else at_exit rm -rf "$W"; fi
mkdir -p "$W/home/.darv"
sshd_setup "$W/sshd" "$W/nas"
sshd_start
xvfb_start
cat > "$W/home/.darv/config.json" <<CONF
{"ssh": {"host": "127.0.0.1", "port": "$SSH_PORT", "user": "$SSH_USER", "key_path": "$SSH_KEY",
         "base_path": "$W/nas/archive"}, "clipboard": {"min_length": 10}}
CONF
python3 "$(dirname "$0")/pngs.py" "$W" 40

# Instructions so far, through callgrind's control channel.
total() {
  callgrind_control -d "$1" "$D" >/dev/null
  callgrind_annotate "$W/cg.out.$(ls "$W" | grep -c '^cg\.out\.' )" 2>/dev/null | awk '/PROGRAM TOTALS/{gsub(",","",$1); print $1; exit}'
}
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
ir() { callgrind_annotate "$1" 2>/dev/null | awk '/PROGRAM TOTALS/{gsub(",","",$1); print $1; exit}'; }
# Dumps are numbered in order: idle, text, image.
mapfile -t dumps < <(ls -v "$W"/cg.out.* 2>/dev/null | grep -v '\.out\.[0-9]*-' || true)
echo "archived: $texts texts, $images images"
for f in "${dumps[@]}"; do
  what=$(awk -F': ' '/^desc: Trigger: /{print $2}' "$f" | sed 's/^Client Request: //')
  echo "dump $(basename "$f") ($what): $(ir "$f") instructions"
done
if [ -n "$OUT" ]; then cp "${dumps[@]}" "$(dirname "$OUT")/" 2>/dev/null || true; fi
for f in "${dumps[@]}"; do
  echo "== $(basename "$f")"
  callgrind_annotate --inclusive=yes "$f" 2>/dev/null | sed -n '1,60p' | grep -v '^-\+$' | tail -n +20 | head -40
done
