#!/usr/bin/env bash
# The secret filter's cost per text (goal: under 50 us for 4 KB):
#   bench/secrets/run.sh [build-dir]
set -euo pipefail
B=$(readlink -f "${1:-build}")
bash "$(dirname "$0")/../../scripts/install-deps" --bench
"$B/bench/secrets/secrets_bench" --benchmark_min_time=0.5 --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true
