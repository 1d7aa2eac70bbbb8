#!/usr/bin/env bash
# The cost of writing each item ahead into the outbox, median of 9 runs:
#   bench/outbox/run.sh [build-dir] [dir on the state directory's file system]
set -euo pipefail
B=$(readlink -f "${1:-build}")
bash "$(dirname "$0")/../../scripts/install-deps" --bench
DARV_BENCH_DIR=${2:-${HOME:-/tmp}} "$B/bench/outbox/outbox_bench" --benchmark_min_time=0.5
