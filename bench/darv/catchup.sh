#!/usr/bin/env bash
# Catch-up after the archive host returns: the daemon runs against a
# loopback sshd, the sshd stops, COUNT texts (default 1000) wait in the
# outbox as the daemon's own records (spread over the last hour, as if
# copied while the host was away), one more is copied live and queued, and
# the sshd starts again. Reports the seconds from the moment the sshd
# answers until the outbox is empty, the CPU time the daemon and the host
# side (sshd and the shells and tools it ran) spent on it, and checks that
# every text is archived exactly once with its history entry. The seconds
# depend on what else runs on the machine; the CPU times much less.
#   bench/darv/catchup.sh [build-dir] [count]
set -euo pipefail
. "$(dirname "$(readlink -f "$0")")/../../scripts/lib.sh"
B=$(readlink -f "${1:-build}")
COUNT=${2:-1000}
DARV=$B/src/darv/darv
darv_bench darv-catchup '"clipboard": {"min_length": 5}, "sync": {"max_retries": 1, "retry_delay_ms": 200}'
HOME=$W/home "$DARV" 2>"$W/darv.log" & D=$!; started $D
wait_until 10 grep -q "darv daemon started" "$W/darv.log"
sshd_stop

# The records as the daemon writes them: capture time, MD5, base64 content.
python3 - "$W/home/.darv/outbox" "$COUNT" <<'PY'
import base64, datetime, hashlib, json, os, sys, uuid
out, count = sys.argv[1], int(sys.argv[2])
os.makedirs(out, mode=0o700, exist_ok=True)
now = datetime.datetime.now().astimezone()
for i in range(count):
    ts = now - datetime.timedelta(seconds=3600 * (count - i) / count)
    text = f"catch-up text {i:05d} {uuid.uuid4().hex} " + "lorem ipsum " * 12
    data = text.encode()
    nanos = int(ts.timestamp()) * 10**9 + ts.microsecond * 1000
    rec = {"version": 1, "type": "text", "source": "clipboard",
           "timestamp": ts.isoformat(timespec="microseconds"),
           "md5": hashlib.md5(data).hexdigest(),
           "content_base64": base64.b64encode(data).decode()}
    name = f"{nanos:020d}_{uuid.uuid4().hex[:8]}.json"
    with open(os.path.join(out, "." + name), "w") as f:
        f.write(json.dumps(rec) + "\n")
    os.rename(os.path.join(out, "." + name), os.path.join(out, name))
PY
printf 'copied while the host is away %s' "$RANDOM" | xclip -selection clipboard -i
wait_until 30 grep -q "Outbox drain paused" "$W/darv.log" || { echo "FAIL: no drain pass"; exit 1; }
outbox() { find "$W/home/.darv/outbox" -maxdepth 1 -name '*.json' | wc -l; }
echo "waiting: $(outbox) texts in the outbox"

now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }
ticks=$(getconf CLK_TCK)
cpu_of() { awk -v t="$ticks" '{printf "%.2f", ($14+$15)/t}' "/proc/$1/stat"; }
# A process's own time and that of its children it has waited for.
cpu_all() { awk -v t="$ticks" '{printf "%.2f", ($14+$15+$16+$17)/t}' "/proc/$1/stat"; }
dcpu0=$(cpu_of "$D")
sshd_start
t0=$(now_ms)
for _ in $(seq 1200); do [ "$(outbox)" = 0 ] && break; sleep 0.1; done
t1=$(now_ms)
left=$(outbox)
archived=$(find "$W/nas/archive" -name '*.md' | wc -l)
distinct=$(find "$W/nas/archive" -name '*.md' -exec grep -h '^content_hash: ' {} + | sort -u | wc -l)
hist=$(wc -l < "$W/home/.darv/history.jsonl")
want=$((COUNT + 1))
echo "drained in $(((t1 - t0) / 1000)).$(printf '%03d' $(((t1 - t0) % 1000))) s after sshd answered;" \
  "archived $archived files ($distinct distinct), history $hist entries, outbox left $left"
grep -o '\[INFO\] Outbox: [0-9]* queued items archived' "$W/darv.log" | sed 's/^/  /' || true
dcpu=$(echo "$(cpu_of "$D") $dcpu0" | awk '{printf "%.2f", $1 - $2}')
rss=$(awk '/VmRSS/{print $2}' "/proc/$D/status")
# With the daemon gone its connection ends, and the sshd has waited for all
# it ran on the daemon's behalf.
stop_pid "$D"
wait_until 10 sh -c "[ -z \"\$(pgrep -P $SSHD_PID)\" ]" || true
echo "cpu: daemon $dcpu s, host side $(cpu_all "$SSHD_PID") s; daemon rss $rss kB"
[ "$left" = 0 ] || { echo "FAIL: $left texts still waiting"; exit 1; }
if [ "$archived" != "$want" ] || [ "$distinct" != "$want" ]; then
  echo "FAIL: want $want texts archived once each"; exit 1
fi
[ "$hist" = "$want" ] || { echo "FAIL: want $want history entries"; exit 1; }
