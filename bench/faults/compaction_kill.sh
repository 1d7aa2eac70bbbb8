#!/usr/bin/env bash
# SIGKILL during history compaction. Each round pre-fills 2000 entries, starts
# one append (which writes line 2001 and compacts to the newest 1000) and
# kills it at a random moment. Afterwards the file must hold either the old
# content (with or without line 2001) or the compacted newest 1000, never
# fewer than the newest 1000 valid entries.
#   bench/faults/compaction_kill.sh [build-dir] [rounds]
set -euo pipefail
B=$(readlink -f "${1:-build}")
ROUNDS=${2:-200}
W=$(mktemp -d /tmp/darv-kill-XXXXXX)
trap 'rm -rf "$W"' EXIT
python3 - "$W/base.jsonl" <<'PY'
import json, sys
with open(sys.argv[1], "w") as f:
    for i in range(2000):
        f.write(json.dumps({"id": "e%04d" % i, "content": "c" * 200, "type": "text",
                            "timestamp": "2025-04-20T18:31:36+08:00", "nas_path": ""}, separators=(",", ":")) + "\n")
PY
old=0 compacted=0 appended=0
for r in $(seq "$ROUNDS"); do
  cp "$W/base.jsonl" "$W/h.jsonl"
  "$B/bench/history/history_append" "$W/h.jsonl" "round $r" 2>/dev/null & pid=$!
  sleep "$(awk -v r=$RANDOM 'BEGIN{printf "%.3f", (r % 40) / 1000}')"
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  verdict=$(python3 - "$W/h.jsonl" <<'PY'
import json, sys
ids = []
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    try:
        ids.append(json.loads(line)["id"])
    except Exception:
        pass
want_tail = ["e%04d" % i for i in range(1001, 2000)]  # the newest 999 pre-filled entries
if len(ids) == 2000 and ids[-1] == "e1999":
    print("old")
elif len(ids) == 2001 and ids[:2000] == ["e%04d" % i for i in range(2000)]:
    print("appended")
elif len(ids) == 1000 and ids[:999] == want_tail:
    print("compacted")
else:
    print("BAD %d entries" % len(ids))
PY
)
  case $verdict in
    old) old=$((old+1)) ;; appended) appended=$((appended+1)) ;; compacted) compacted=$((compacted+1)) ;;
    *) echo "round $r: $verdict"; exit 1 ;;
  esac
done
echo "rounds $ROUNDS: old content $old, appended but not compacted $appended, compacted $compacted; no round lost entries"
