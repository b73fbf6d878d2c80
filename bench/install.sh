#!/usr/bin/env bash
# The install script on an existing engine: its first run (storage, agent image build, agent
# container) and a re-run with the same version, each until the agent answers, next to a plain
# `docker build` + `docker run` of the same build context and base in the same run. Runs in a
# sandbox with an engine of its own (tests/integration/install/engine_sandbox.py); needs root.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

RUNS=${BENCH_RUNS:-3}
build_targets quorvelin-agent
python3 "$BENCH_DIR/install_bench.py" "$BIN/quorvelin-agent" "$RUNS" >"$WORK/times"
# one line per round: plain, first run, re-run
awk '{ printf "%s %.0f ms%s", $1, $2, (NR % 3 ? ", " : "\n") }' "$WORK/times"

plain=$(awk '$1 == "plain" { print $2 }' "$WORK/times" | median)
first=$(awk '$1 == "first" { print $2 }' "$WORK/times" | median)
rerun=$(awk '$1 == "rerun" { print $2 }' "$WORK/times" | median)
printf 'install on an existing engine, median of %d runs (ms), until the agent answers /health\n' "$RUNS"
{
  printf 'measure\tms\tbaseline: docker build + run (ms)\tratio\n'
  printf 'install.sh first run\t%.0f\t%.0f\t%s\n' "$first" "$plain" "$(ratio "$first" "$plain")"
  printf 'install.sh re-run\t%.0f\t%.0f\t%s\n' "$rerun" "$plain" "$(ratio "$rerun" "$plain")"
} | column -t -s $'\t'
summary "install.sh first run (median)" "$(printf '%.0f ms' "$first")" \
  "$(printf 'docker build+run %.0f ms' "$plain")" "$(ratio "$first" "$plain")" "-"
summary "install.sh re-run (median)" "$(printf '%.0f ms' "$rerun")" \
  "$(printf 'docker build+run %.0f ms' "$plain")" "$(ratio "$rerun" "$plain")" "-"
