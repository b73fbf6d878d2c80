#!/usr/bin/env bash
# Time from starting the controller (fresh data directory each run) until its first proof
# answer, next to nginx until its first answer. Runs alternate so drift hits both alike.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

RUNS=${BENCH_RUNS:-10}
build_targets quorvelin qv_first_answer
poll=$BIN/bench/qv_first_answer
proof=/instance/$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
head -c 1024 /dev/zero | tr '\0' x >"$WORK/page.html"

for ((i = 0; i < RUNS; i++)); do
  port=$(free_port)
  data=$(mktemp -d "$WORK/data.XXXXXX")
  "$poll" "$port" "$proof" -- "$QV" serve --data-dir "$data" --port "$port" >>"$WORK/qv.txt"
  port=$(free_port)
  prefix=$(nginx_prefix "$WORK/page.html" "$port")
  "$poll" "$port" / -- nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/logs/error.log" \
    -g "daemon off;" >>"$WORK/nginx.txt"
done

qv=$(median <"$WORK/qv.txt")
ng=$(median <"$WORK/nginx.txt")
r=$(ratio "$qv" "$ng")
printf 'start until first answer, median of %d (ms): controller %.1f (min %.1f, max %.1f), nginx %.1f (min %.1f, max %.1f), ratio %s\n' \
  "$RUNS" "$qv" "$(sort -g "$WORK/qv.txt" | head -1)" "$(sort -g "$WORK/qv.txt" | tail -1)" \
  "$ng" "$(sort -g "$WORK/nginx.txt" | head -1)" "$(sort -g "$WORK/nginx.txt" | tail -1)" "$r"
summary "startup to first proof (median)" "$(printf '%.1f ms' "$qv")" "$(printf 'nginx %.1f ms' "$ng")" "$r" "-"
