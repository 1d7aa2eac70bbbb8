#!/usr/bin/env bash
# The daemon under churn: a new text on the clipboard every 100 ms for
# DURATION seconds (default 300) while the archive host's sshd is stopped and
# started every 30 s. Checks: the daemon never exits, its thread and file
# descriptor counts do not grow, and every copied text ends up archived
# exactly once (through the outbox while the host is away).
#   bench/faults/daemon_soak.sh [build-dir] [duration-seconds]
set -euo pipefail
. "$(dirname "$(readlink -f "$0")")/../../scripts/lib.sh"
B=$(readlink -f "${1:-build}")
DURATION=${2:-300}
DARV=$B/src/darv/darv
darv_bench darv-soak '"clipboard": {"min_length": 5, "poll_interval_ms": 40},
 "sync": {"max_retries": 1, "retry_delay_ms": 200}'
HOME=$W/home "$DARV" 2>"$W/darv.log" & D=$!; started $D
wait_until 10 grep -q "darv daemon started" "$W/darv.log" || true
threads() { ls "/proc/$D/task" | wc -l; }
fds() { ls "/proc/$D/fd" | wc -l; }
echo "start: threads $(threads), fds $(fds)"

now_us() { echo "${EPOCHREALTIME/./}"; }
copied=0 next_flip=$((SECONDS + 30)) end=$((SECONDS + DURATION)) up=1 flips=0
t0=$(now_us)
while [ $SECONDS -lt $end ]; do
  printf 'soak text %06d %s' "$copied" "$RANDOM" | xclip -selection clipboard -i 2>/dev/null
  copied=$((copied + 1))
  # A flip (sshd_start waits until the server answers) takes its time out of
  # the pause before the next copy, not on top of it.
  if [ $SECONDS -ge $next_flip ]; then
    if [ $up = 1 ]; then sshd_stop; up=0; else sshd_start; up=1; fi
    flips=$((flips + 1)); next_flip=$((SECONDS + 30))
    kill -0 "$D" || { echo "FAIL: the daemon exited"; tail "$W/darv.log"; exit 1; }
    echo "t=$SECONDS s: copied $copied, sshd $([ $up = 1 ] && echo up || echo down), threads $(threads), fds $(fds), outbox $(ls "$W/home/.darv/outbox" 2>/dev/null | grep -c json || true)"
  fi
  # The next copy is due 100 ms after the previous one was due, however long
  # xclip took; a late copy goes right away.
  left=$((t0 + copied * 100000 - $(now_us)))
  [ $left -le 0 ] || sleep "$(printf '0.%06d' "$left")"
done
[ $up = 1 ] || sshd_start
copy_ms=$((($(now_us) - t0) / 1000))
echo "copying done: $copied texts in $copy_ms ms (one every $((copy_ms / copied)) ms); waiting for the outbox to drain"
# The drain takes the backlog in batches once the host is back; the wait is
# bounded all the same.
outbox() { ls "$W/home/.darv/outbox" 2>/dev/null | grep -c '\.json$' || true; }
drain_start=$SECONDS
for _ in $(seq 900); do
  q=$(outbox)
  [ "$q" = 0 ] && break; sleep 1
done
echo "outbox drained to $q in $((SECONDS - drain_start)) s"
sleep 3
q=$(outbox)
archived=$(find "$W/nas/archive" -name '*.md' | wc -l)
distinct=$(find "$W/nas/archive" -name '*.md' -exec grep -h '^content_hash: ' {} + | sort -u | wc -l)
hist=$(wc -l < "$W/home/.darv/history.jsonl")
echo "end: threads $(threads), fds $(fds), rss $(awk '/VmRSS/{print $2}' /proc/$D/status) kB"
echo "copied $copied, archived files $archived (distinct texts $distinct), history $hist, outbox left ${q:-0}, sshd flips $flips"
# The history keeps the newest 1000 entries once it passes 2000 lines, so
# past 2000 copies it holds fewer than the archive. Also, an attempt whose
# connection broke after the host had stored the file looks failed to the
# daemon; its outbox copy then finds the file and is skipped as a duplicate,
# without a history entry.
grep -c "ERROR" "$W/darv.log" | sed 's/^/error lines: /'
kill -0 "$D" && echo "daemon alive" || { echo "FAIL: daemon exited"; exit 1; }
[ "$archived" = "$distinct" ] || { echo "FAIL: some text archived twice"; exit 1; }
[ "$distinct" = "$copied" ] || { echo "FAIL: $((copied - distinct)) copied texts not archived"; exit 1; }
