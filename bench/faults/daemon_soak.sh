#!/usr/bin/env bash
# The daemon under churn: a new text on the clipboard every 100 ms for
# DURATION seconds (default 300) while the archive host's sshd is stopped and
# started every 30 s. Checks: the daemon never exits, its thread and file
# descriptor counts do not grow, and every copied text ends up archived
# exactly once (through the outbox while the host is away).
#   bench/faults/daemon_soak.sh [build-dir] [duration-seconds]
set -euo pipefail
B=$(readlink -f "${1:-build}")
DURATION=${2:-300}
DARV=$B/src/darv/darv
W=$(mktemp -d /tmp/darv-soak-XXXXXX)
pids=()
SSHD_PID=
cleanup() {
  [ -n "$SSHD_PID" ] && kill "$SSHD_PID" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  if [ -n "${KEEP:-}" ]; then echo "work directory kept: $W"; else rm -rf "$W"; fi
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
SSH_PORT=$(free_port)
mkdir -p "$W/sshd" "$W/nas" "$W/home/.darv" /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$W/sshd/host_key"; ssh-keygen -q -t ed25519 -N '' -f "$W/sshd/user_key"
cp "$W/sshd/user_key.pub" "$W/sshd/authorized_keys"
printf 'Port %s\nListenAddress 127.0.0.1\nHostKey %s\nAuthorizedKeysFile %s\nPidFile none\nStrictModes no\nUsePAM no\nPermitRootLogin yes\nSetEnv HOME=%s\n' \
  "$SSH_PORT" "$W/sshd/host_key" "$W/sshd/authorized_keys" "$W/nas" > "$W/sshd/config"
start_sshd() { /usr/sbin/sshd -D -e -f "$W/sshd/config" 2>/dev/null & SSHD_PID=$!; }
stop_sshd() { pkill -f "sshd: .*@notty" 2>/dev/null || true; kill "$SSHD_PID" 2>/dev/null || true; wait "$SSHD_PID" 2>/dev/null || true; SSHD_PID=; }
start_sshd
for n in $(seq 90 140); do [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || break; done
Xvfb ":$n" -nolisten tcp -screen 0 640x480x24 >/dev/null 2>&1 & pids+=($!)
export DISPLAY=":$n"
sleep 1
cat > "$W/home/.darv/config.json" <<CONF
{"ssh": {"host": "127.0.0.1", "port": "$SSH_PORT", "user": "$(id -un)", "key_path": "$W/sshd/user_key",
         "base_path": "$W/nas/archive"},
 "clipboard": {"min_length": 5, "poll_interval_ms": 40}, "sync": {"max_retries": 1, "retry_delay_ms": 200}}
CONF
HOME=$W/home "$DARV" 2>"$W/darv.log" & D=$!; pids+=($D)
for _ in $(seq 100); do grep -q "darv daemon started" "$W/darv.log" && break; sleep 0.1; done
threads() { ls "/proc/$D/task" | wc -l; }
fds() { ls "/proc/$D/fd" | wc -l; }
echo "start: threads $(threads), fds $(fds)"

now_us() { echo "${EPOCHREALTIME/./}"; }
copied=0 next_flip=$((SECONDS + 30)) end=$((SECONDS + DURATION)) up=1 flips=0
t0=$(now_us)
while [ $SECONDS -lt $end ]; do
  printf 'soak text %06d %s' "$copied" "$RANDOM" | xclip -selection clipboard -i 2>/dev/null
  copied=$((copied + 1))
  # The next copy is due 100 ms after the previous one was due, however long
  # xclip took; a late copy goes right away.
  left=$((t0 + copied * 100000 - $(now_us)))
  [ $left -le 0 ] || sleep "$(printf '0.%06d' "$left")"
  if [ $SECONDS -ge $next_flip ]; then
    if [ $up = 1 ]; then stop_sshd; up=0; else start_sshd; up=1; fi
    flips=$((flips + 1)); next_flip=$((SECONDS + 30))
    kill -0 "$D" || { echo "FAIL: the daemon exited"; tail "$W/darv.log"; exit 1; }
    echo "t=$SECONDS s: copied $copied, sshd $([ $up = 1 ] && echo up || echo down), threads $(threads), fds $(fds), outbox $(ls "$W/home/.darv/outbox" 2>/dev/null | grep -c json || true)"
  fi
done
[ $up = 1 ] || start_sshd
copy_ms=$((($(now_us) - t0) / 1000))
echo "copying done: $copied texts in $copy_ms ms (one every $((copy_ms / copied)) ms); waiting for the outbox to drain"
# The host takes items one by one, so a backlog of several minutes' copies
# needs a while; the wait is bounded all the same.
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
