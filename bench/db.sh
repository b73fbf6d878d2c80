#!/usr/bin/env bash
# The per-request database cost (Google Benchmark, bench/db_bench.cpp): open, settings, one
# session lookup, close; with and without another connection kept open.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

build_targets qv_db_bench
echo "data directory on: $(df --output=fstype "${TMPDIR:-/tmp}" | tail -1)"
"$BIN/bench/qv_db_bench" --benchmark_min_time="${BENCH_MIN_TIME:-2}" "$@" \
  >"$WORK/db.txt"
grep -v '^SUMMARY' "$WORK/db.txt"
while IFS=$'\t' read -r _ measure value base r goal; do
  summary "$measure" "$value" "$base" "$r" "$goal"
done < <(grep '^SUMMARY' "$WORK/db.txt")
