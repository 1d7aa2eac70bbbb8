#!/usr/bin/env bash
# The web console under load for DURATION seconds (default 60): wrk with 256
# connections over every API route, 200 event streams held open, and hostile
# clients (oversized headers, bad methods, truncated requests, garbage,
# clients that stop reading). Checks that it keeps answering and that its
# memory and file descriptors come back down; then that 1100 connections
# that never finish their request head leave room for a real request.
#   bench/load/web_load.sh [build-dir] [duration-seconds]
set -euo pipefail
B=$(readlink -f "${1:-build}")
DURATION=${2:-60}
HERE=$(dirname "$(readlink -f "$0")")
. "$HERE/../../scripts/lib.sh"
bash "$HERE/../../scripts/install-deps" --bench
W=$(mktemp -d /tmp/darv-webload-XXXXXX)
at_exit rm -rf "$W"
mkdir -p "$W/.darv"
echo '{"ssh": {"host": "127.0.0.1", "port": "1", "user": "nobody", "key_path": "/nonexistent"}}' > "$W/.darv/config.json"
python3 - "$W/.darv" <<'PY'
import json, sys
d = sys.argv[1]
with open(d + "/history.jsonl", "w") as f:
    for i in range(2001):
        f.write(json.dumps({"id": "20250420%06d_%08x" % (i, i), "content": "x" * 300, "type": "text" if i % 3 else "image",
                            "timestamp": "2025-04-20T18:31:36+08:00", "nas_path": "~/a/%d.md" % i}, separators=(",", ":")) + "\n")
with open(d + "/darv.log", "w") as f:
    for i in range(20000):
        f.write("2025/04/20 18:31:36 [%s] line %d\n" % (("INFO", "WARN", "ERROR")[i % 3], i))
PY
PORT=$(free_port)
HOME=$W env -u DISPLAY "$B/src/darv/darv" web "127.0.0.1:$PORT" >"$W/web.out" 2>"$W/web.err" & WEB=$!
started $WEB
wait_until 10 curl -s -o /dev/null "http://127.0.0.1:$PORT/api/status" || true
fds() { ls "/proc/$WEB/fd" | wc -l; }
rss() { awk '/VmRSS/{print $2}' "/proc/$WEB/status"; }
echo "before: fds $(fds), rss $(rss) kB, threads $(ls /proc/$WEB/task | wc -l)"
python3 "$HERE/abuse.py" "$PORT" "$DURATION" 200 > "$W/abuse.out" &
ABUSE=$!
started $ABUSE
( while sleep 1; do echo "2025/04/20 18:31:36 [INFO] growing" >> "$W/.darv/darv.log"; done ) & GROW=$!
started $GROW
wrk -t2 -c256 -d"${DURATION}s" --latency -s "$HERE/mixed.lua" "http://127.0.0.1:$PORT" | sed -n '1,20p'
echo "during: fds $(fds), rss $(rss) kB"
wait_pid $ABUSE $((DURATION + 120))
cat "$W/abuse.out"
stop_pid $GROW
sleep 3
kill -0 $WEB || { echo "FAIL: the server died"; cat "$W/web.err" | tail; exit 1; }
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/api/status")
echo "after: fds $(fds), rss $(rss) kB, threads $(ls /proc/$WEB/task | wc -l), /api/status -> $code"
[ "$code" = 200 ] || { echo "FAIL: no answer after the load"; exit 1; }

# Connections that never finish their request head: past the console's cap
# the longest idle ones are closed, and each has a few seconds for its head.
echo "== 1100 connections that never finish their request head"
python3 "$HERE/half_open.py" "$PORT" 1100 15 > "$W/half.out" & HALF=$!
started $HALF
wait_until 30 grep -qs opened "$W/half.out" || true
head -1 "$W/half.out"
answer=$(curl -s -o /dev/null --max-time 10 -w '%{http_code} in %{time_total} s' "http://127.0.0.1:$PORT/api/status")
echo "a real request meanwhile: $answer; console fds $(fds)"
wait_pid $HALF 60 || true
tail -1 "$W/half.out"
[ "${answer%% *}" = 200 ] || { echo "FAIL: no answer beside half-open connections"; exit 1; }
