#!/usr/bin/env bash
# Archiving through the ssh client against a private loopback sshd, beside
# shell baselines doing the same three remote steps per item (duplicate
# search, mkdir -p, write): a new ssh process per command, OpenSSH
# ControlMaster multiplexing with one "ssh -S" per command, and the floor:
# one long-lived remote sh that the steps of every item are streamed into.
# All in one run, so that the figures share the machine's load.
#
# Usage: bench/ssh/bench.sh [build-dir] [items] [workers] [old-build-dir]
#   build-dir: a configured tree with the tests and benchmarks (default
#   build); the script builds its program there (ninja bench_ssh_archive).
#   old-build-dir: optionally a tree of other (earlier) code whose
#   bench_ssh_archive runs too, for a before/after comparison; it is built
#   there the same way.
#   Run as a user sshd accepts for login (root in CI).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
. "$src/scripts/lib.sh"
build=$(cd "${1:-$src/build}" && pwd)
items=${2:-200}
workers=${3:-8}
old=${4:-}
work=$(mktemp -d)
at_exit rm -rf "$work"

ninja -C "$build" bench_ssh_archive >/dev/null
bin=$build/bench/ssh/bench_ssh_archive
if [ -n "$old" ]; then ninja -C "$old" bench_ssh_archive >/dev/null; fi

# A server for the baselines: the program keeps it up until its input closes.
coproc SERVER { "$bin" --sshd-info; }
server=$SERVER_PID
started "$server"
read -r -t 30 port user key home <&"${SERVER[0]}"
opts=(-i "$key" -p "$port" -o BatchMode=yes -o StrictHostKeyChecking=no
      -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -F /dev/null)
text=$(head -c 300 /dev/zero | tr '\0' 'x')

# median FILE: the middle of the numbers in FILE, one a line.
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

run_items() {  # $1: label, rest: the ssh command prefix
  local label=$1; shift
  local start end i dir=$home/base-$RANDOM/2024/05/01
  start=$(date +%s.%N)
  for ((i = 0; i < items; i++)); do
    "$@" "grep -rl 'content_hash: $i' '$dir' 2>/dev/null | head -1" >/dev/null
    "$@" "mkdir -p '$dir'"
    printf '%s %d' "$text" "$i" | "$@" "cat > '$dir/item_$i.md'"
  done
  end=$(date +%s.%N)
  awk -v n="$items" -v s="$start" -v e="$end" -v l="$label" \
    'BEGIN { printf "%-28s %6.1f items/s   latency ms: mean %.2f\n", l, n / (e - s), (e - s) * 1000 / n }'
}

# The floor: one ssh session running sh, fed the three steps of each item
# and a line that it echoes back when they are done; an item's latency runs
# from sending its steps to reading that line.
run_shell_floor() {
  local dir=$home/floor-$RANDOM/2024/05/01 i t0 t1 line start end
  local lat=$work/floor.ms
  : >"$lat"
  coproc FLOOR { ssh "${opts[@]}" "$user@127.0.0.1" sh; }
  local floor_pid=$FLOOR_PID
  started "$floor_pid"
  start=${EPOCHREALTIME//[.,]/}
  for ((i = 0; i < items; i++)); do
    t0=${EPOCHREALTIME//[.,]/}
    printf '%s\n' \
      "grep -rl 'content_hash: $i' '$dir' 2>/dev/null | head -1 >/dev/null" \
      "mkdir -p '$dir'" \
      "cat > '$dir/item_$i.md' <<'DARV_ITEM_END'" "$text $i" "DARV_ITEM_END" \
      "echo done $i" >&"${FLOOR[1]}"
    read -r -t 30 line <&"${FLOOR[0]}"
    [ "$line" = "done $i" ] || { echo "floor: unexpected reply: $line" >&2; return 1; }
    t1=${EPOCHREALTIME//[.,]/}
    echo "$(((t1 - t0) / 1000)).$(((t1 - t0) % 1000 / 100))" >>"$lat"
  done
  end=${EPOCHREALTIME//[.,]/}
  exec {FLOOR[1]}>&-
  wait_pid "$floor_pid" 10 || true
  awk -v n="$items" -v us="$((end - start))" -v p50="$(median "$lat")" \
    'BEGIN { printf "%-28s %6.1f items/s   latency ms: p50 %.2f\n", "long-lived sh (floor)", n * 1e6 / us, p50 }'
}

run_items "ssh per command" ssh "${opts[@]}" "$user@127.0.0.1"

sock=$work/cm.sock
ssh "${opts[@]}" -M -S "$sock" -o ControlPersist=no -N "$user@127.0.0.1" &
master=$!
started "$master"
master_up() { ssh -S "$sock" -O check -F /dev/null "$user@127.0.0.1" 2>/dev/null; }
wait_until 10 master_up
run_items "ControlMaster, ssh -S" ssh -S "$sock" -o LogLevel=ERROR -F /dev/null "$user@127.0.0.1"
ssh -S "$sock" -O exit -F /dev/null "$user@127.0.0.1" 2>/dev/null || true
wait_pid "$master" 10 || true

run_shell_floor | tee "$work/floor.txt"

exec {SERVER[1]}>&-
wait_pid "$server" 30 || true

if [ -n "$old" ]; then
  echo "-- $old:"
  # Its single items' line, whichever name that build gives it ("client,
  # sequential" in builds older than the kept shell).
  "$old/bench/ssh/bench_ssh_archive" "$items" "$workers" |
    sed -E -n 's/^client, (SyncItem|sequential) +/old client, SyncItem         /p' |
    tee "$work/old.txt"
  echo "-- $build:"
fi
"$bin" "$items" "$workers" | tee "$work/new.txt"

# The median latencies over the floor's.
p50() { sed -n "s/^$1 .*p50 \([0-9.]*\).*/\1/p" "$2"; }
floor=$(p50 'long-lived sh (floor)' "$work/floor.txt")
ratio() { awk -v l="$1" -v v="$2" -v f="$floor" 'BEGIN { printf "%-28s p50 %.2f x the floor\n", l, v / f }'; }
ratio "client, SyncItem" "$(p50 'client, SyncItem' "$work/new.txt")"
ratio "client, three operations" "$(p50 'client, three operations' "$work/new.txt")"
[ -z "$old" ] || ratio "old client, SyncItem" "$(p50 'old client, SyncItem' "$work/old.txt")"
