#!/usr/bin/env bash
# Web console throughput and latency beside nginx serving the same bytes as
# static files, on this machine's loopback interface, and the console's
# memory while it passes a large archive file through.
#
#   bench/web/run.sh [build dir] [file MB]   (default: build, 300; needs wrk,
#                                     nginx-light, python3:
#                                     scripts/install-deps --bench; sshd)
#
# Measures: /api/status and /api/history?limit=50 (2001-entry history) with
# wrk, each beside nginx serving the same body, in three rounds that take
# turns so that a change in the machine's load falls on both sides, and
# their share of nginx's rate, the median of the rounds (goals: history at
# least 50 %, status at least 75 %); the load average before and after;
# /api/status
# latency while 500 event streams are open; /api/logs with limit 200 on a
# 1 GB log, checked against tail/grep; the console's resident memory before,
# at its peak during and after a download of a file of [file MB] from a
# private loopback sshd, checked against the file.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/lib.sh"
build=${1:-$here/../../build}
file_mb=${2:-300}
darv=$(cd "$build" && pwd)/src/darv/darv
[ -x "$darv" ] || { echo "no darv binary at $darv (build it first)" >&2; exit 1; }
for tool in wrk nginx python3 curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps --bench" >&2; exit 1; }
done

work=$(mktemp -d /tmp/darv-web-bench.XXXXXX)
at_exit rm -rf "$work"

# State directory: config (archive host unreachable on purpose), a PID
# file, a 2001-entry history and a small log.
home=$work/home
mkdir -p "$home/.darv"
cat > "$home/.darv/config.json" <<JSON
{"ssh": {"host": "127.0.0.1", "port": "1", "user": "nobody", "key_path": "$work/nokey", "base_path": "/srv"}}
JSON
echo 4242 > "$home/.darv/darv.pid"
python3 - "$home/.darv/history.jsonl" <<'PY'
import json, sys
with open(sys.argv[1], "w") as f:
    for i in range(2001):
        f.write(json.dumps({"id": f"20250420183136_{i:08x}", "content": f"clipboard text number {i} " * 8,
                            "type": "text" if i % 4 else "image", "timestamp": "2025-04-20T18:31:36+08:00",
                            "nas_path": f"/srv/2025/04/20/183136_item_{i}.md"}, ensure_ascii=False) + "\n")
PY
for i in $(seq 100); do echo "2025/04/20 18:31:36 [INFO] line $i"; done > "$home/.darv/darv.log"

port=$(free_port)
HOME=$home "$darv" web "127.0.0.1:$port" > "$work/web.out" 2> "$work/web.err" &
started $!
wait_port "$port"

# nginx as packaged (a worker per core, as the console has an event loop per
# core), serving the console's own answers as files. Like the console, it
# keeps a client's connection open for as many requests as it sends.
mkdir -p "$work/nginx/static" "$work/nginx/tmp"
curl -s "http://127.0.0.1:$port/api/status" > "$work/nginx/static/status.json"
curl -s "http://127.0.0.1:$port/api/history?limit=50" > "$work/nginx/static/history.json"
nport=$(free_port)
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  keepalive_requests 1000000000;
  types { application/json json; }
  server {
    listen 127.0.0.1:$nport;
    root $work/nginx/static;
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' &
started $!
wait_port "$nport"

run_wrk() {  # label url [seconds]; prints the line and sets RATE
  local out
  out=$(wrk -t2 -c50 -d"${3:-10}"s --latency "$2")
  RATE=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  printf '%-34s %12s req/s   avg %8s   p99 %8s\n' "$1" "$RATE" \
    "$(awk '/^ +Latency / {print $2; exit}' <<<"$out")" \
    "$(awk '/^ +99%/ {print $2}' <<<"$out")"
}
percent() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", 100 * a / b }'; }
share() {  # label goal% share%...: the median of the shares against the goal
  local label=$1 goal=$2 p
  shift 2
  p=$(printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  printf '%-34s %11s %%   of nginx, median of %s (goal %d %%: %s)\n' "$label" "$p" "$*" "$goal" \
    "$( ((p >= goal)) && echo met || echo NOT met)"
}

echo "== throughput (wrk -t2 -c50, 5 s a run, $(nproc) cores), each beside nginx with the same body"
printf 'bytes: status %s, history?limit=50 %s\n' "$(wc -c <"$work/nginx/static/status.json")" \
  "$(wc -c <"$work/nginx/static/history.json")"
echo "load average before: $(cat /proc/loadavg)"
status_shares=()
history_shares=()
for round in 1 2 3; do
  echo "-- round $round"
  run_wrk "nginx static status.json" "http://127.0.0.1:$nport/status.json" 5
  nginx_status=$RATE
  run_wrk "darv /api/status" "http://127.0.0.1:$port/api/status" 5
  status_shares+=("$(percent "$RATE" "$nginx_status")")
  run_wrk "nginx static history.json" "http://127.0.0.1:$nport/history.json" 5
  nginx_history=$RATE
  run_wrk "darv /api/history?limit=50" "http://127.0.0.1:$port/api/history?limit=50" 5
  history_shares+=("$(percent "$RATE" "$nginx_history")")
done
echo "load average after: $(cat /proc/loadavg)"
share "darv /api/status" 75 "${status_shares[@]}"
share "darv /api/history?limit=50" 50 "${history_shares[@]}"

echo "== /api/status with 500 open event streams (log growing 10 lines/s)"
( for i in $(seq 300); do echo "2025/04/20 18:31:36 [INFO] streamed $i" >> "$home/.darv/darv.log"; sleep 0.1; done ) &
appender=$!
started $appender
python3 "$here/hold_streams.py" "$port" 500 25 > "$work/streams.out" &
holder=$!
started $holder
sleep 3
head -1 "$work/streams.out"
run_wrk "darv /api/status, 500 streams" "http://127.0.0.1:$port/api/status"
wait_pid "$holder" 120 || true
tail -1 "$work/streams.out"
stop_pid "$appender"

echo "== /api/logs?limit=200 on a 1 GB log"
log=$home/.darv/darv.log
python3 - "$log" <<'PY'
import sys
block = "".join(f"2025/04/20 18:31:36 [{'WARN' if i % 7 == 0 else 'INFO'}] message {i} with some payload text\n"
                for i in range(10000))
with open(sys.argv[1], "w") as f:
    written = 0
    while written < 1 << 30:
        f.write(block)
        written += len(block)
    f.write("2025/04/20 18:31:37 [ERROR] the very last line\n")
PY
ls -l "$log" | awk '{printf "log size: %d bytes\n", $5}'
for q in "limit=200" "level=WARN&limit=200"; do
  t=$(curl -s -o "$work/logs.json" -w '%{time_total}' "http://127.0.0.1:$port/api/logs?$q")
  if [ "$q" = "limit=200" ]; then tail -n 200 "$log" > "$work/want.txt"
  else grep -F '[WARN]' "$log" | tail -n 200 > "$work/want.txt"; fi
  python3 - "$work/logs.json" "$work/want.txt" <<'PY' && same=yes || same=NO
import json, sys
got = [e["raw"] for e in json.load(open(sys.argv[1]))]
want = open(sys.argv[2]).read().splitlines()
sys.exit(0 if got == want else 1)
PY
  printf '%-34s %8s s   same as tail/grep: %s\n' "/api/logs?$q" "$t" "$same"
done

echo "== memory while a ${file_mb} MB archive file passes through (private sshd on loopback)"
remote_home=$work/remote
sshd_setup "$work/sshd" "$remote_home"
sshd_start
mkdir -p "$remote_home/archive/2025/04/20"
head -c "$((file_mb << 20))" /dev/urandom > "$remote_home/archive/2025/04/20/big.bin"
home2=$work/home2
mkdir -p "$home2/.darv"
cat > "$home2/.darv/config.json" <<JSON
{"ssh": {"host": "127.0.0.1", "port": "$SSH_PORT", "user": "$SSH_USER", "key_path": "$SSH_KEY",
         "base_path": "$remote_home/archive"}}
JSON
port2=$(free_port)
HOME=$home2 "$darv" web "127.0.0.1:$port2" > "$work/web2.out" 2> "$work/web2.err" &
web2=$!
started $web2
wait_port "$port2"
rss() { awk '/^VmRSS/ {print $2}' "/proc/$web2/status"; }
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$web2/status"; }
curl -s -o /dev/null "http://127.0.0.1:$port2/api/status"
before=$(rss)
t=$(curl -s -o "$work/got.bin" -w '%{time_total}' \
  "http://127.0.0.1:$port2/api/archive/download?path=2025/04/20/big.bin")
cmp -s "$work/got.bin" "$remote_home/archive/2025/04/20/big.bin" && same=yes || same=NO
printf 'download: %s MB in %s s, same bytes: %s\n' "$file_mb" "$t" "$same"
printf 'console RSS: before %s kB, peak %s kB, after %s kB\n' "$before" "$(hwm)" "$(rss)"
rm -f "$work/got.bin"
stop_pid "$web2"
sshd_stop
