#!/usr/bin/env bash
# Archive throughput through the ssh client against a private loopback sshd,
# beside two shell baselines doing the same three remote commands per item
# (duplicate search, mkdir -p, write): a new ssh process per command, and
# OpenSSH ControlMaster multiplexing with one "ssh -S" per command.
#
# Usage: bench/ssh/bench.sh [build-dir] [items] [workers]
#   build-dir: a configured tree with the tests and benchmarks (default
#   build); the script builds its program there (ninja bench_ssh_archive).
#   Run as a user sshd accepts for login (root in CI).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
. "$src/scripts/lib.sh"
build=$(cd "${1:-$src/build}" && pwd)
items=${2:-200}
workers=${3:-8}
work=$(mktemp -d)
at_exit rm -rf "$work"

ninja -C "$build" bench_ssh_archive >/dev/null
bin=$build/bench/ssh/bench_ssh_archive

# A server for the baselines: the program keeps it up until its input closes.
coproc SERVER { "$bin" --sshd-info; }
server=$SERVER_PID
started "$server"
read -r -t 30 port user key home <&"${SERVER[0]}"
opts=(-i "$key" -p "$port" -o BatchMode=yes -o StrictHostKeyChecking=no
      -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -F /dev/null)
text=$(head -c 300 /dev/zero | tr '\0' 'x')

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

exec {SERVER[1]}>&-
wait_pid "$server" 30 || true

"$bin" "$items" "$workers"
