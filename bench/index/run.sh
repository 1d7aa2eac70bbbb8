#!/usr/bin/env bash
# Search latency with text in images: an index filled through the index's
# interface with 100,000 texts (50 B to 5 KB) and 10,000 images with their
# recognised text, then each query as darv search asks it, over everything
# and with --type image: median and p95 per query and over all of them.
#   bench/index/run.sh [build-dir] [texts] [images]
set -euo pipefail
. "$(dirname "$(readlink -f "$0")")/../../scripts/lib.sh"
B=$(readlink -f "${1:-build}")
nice ninja -C "$B" bench_index_search >/dev/null
W=$(mktemp -d /tmp/darv-index-bench-XXXXXX)
at_exit rm -rf "$W"
"$B/bench/index/bench_index_search" "$W/index.db" "${2:-100000}" "${3:-10000}"
echo "index size: $(du -cb "$W"/index.db* | tail -1 | cut -f1 | numfmt --to=iec)"
