#!/usr/bin/env bash
# History benchmarks: Recent(20) and Append in-process, and the whole
# `darv history` process against `tail -n 20` on the same 2001-line file.
#   bench/history/run.sh [build-dir]
set -euo pipefail
B=$(readlink -f "${1:-build}")
bash "$(dirname "$0")/../../scripts/install-deps" --bench
"$B/bench/history/history_bench" --benchmark_min_time=1

H=$(mktemp -d /tmp/darv-bench-home-XXXXXX)
trap 'rm -rf "$H"' EXIT
mkdir -p "$H/.darv"
echo '{}' > "$H/.darv/config.json"
python3 - "$H/.darv/history.jsonl" <<'PY'
import json, sys
with open(sys.argv[1], "w") as f:
    for i in range(2001):
        f.write(json.dumps({"id": "20250420%06d_%08x" % (i, i), "content": "x" * 300, "type": "text",
                            "timestamp": "2025-04-20T18:31:36.123+08:00", "nas_path": "~/a/%d.md" % i},
                           separators=(",", ":")) + "\n")
PY
env -u DISPLAY HOME="$H" hyperfine -N --warmup 20 --runs 300 \
  "$B/src/darv/darv history" "tail -n 20 $H/.darv/history.jsonl"
