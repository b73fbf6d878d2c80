#!/usr/bin/env bash
# Dashboard HTTP throughput and p99 latency with wrk, next to nginx serving the same page from
# another loopback port in the same run.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

DURATION=${BENCH_DURATION:-10s}
WRK=(wrk -t2 -c64 -d"$DURATION" --latency)

# wrk's latency ("850.00us", "3.21ms", "1.02s") in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000
    printf "%.2f\n", n }'
}

# run_wrk <label> <url> [header]: prints "<req/s> <p99 ms> <non-2xx count>".
run_wrk() {
  local label=$1 url=$2 out rps p99 bad
  shift 2
  out=$WORK/wrk-${label//[^a-z0-9]/_}.txt
  if (($#)); then "${WRK[@]}" -H "$1" "$url" >"$out"; else "${WRK[@]}" "$url" >"$out"; fi
  rps=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
  p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' "$out")")
  bad=$(awk '/Non-2xx or 3xx responses:/ { print $5 }' "$out")
  echo "$rps $p99 ${bad:-0}"
}

build_targets quorvelin
start_controller
token=$(create_owner)
proof=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
curl -sf "http://127.0.0.1:$QV_PORT/" >"$WORK/page.html"
start_nginx "$WORK/page.html"
base=http://127.0.0.1:$QV_PORT
anon_status=$(curl -s -o /dev/null -w '%{http_code}' "$base/api/overview")

echo "wrk -t2 -c64 -d$DURATION --latency; page $(wc -c <"$WORK/page.html") bytes; $(nproc) cores"
read -r ng_rps ng_p99 _ < <(run_wrk nginx "http://127.0.0.1:$NGINX_PORT/")
printf '%-34s %10s %9s %8s %9s  %s\n' target req/s p99_ms non2xx vs_nginx goal
printf '%-34s %10.0f %9.2f %8s %9s  %s\n' "nginx GET / (baseline)" "$ng_rps" "$ng_p99" 0 1.00x -

# target <label> <min ratio> <max p99 ms or -> <url> [header]
target() {
  local label=$1 min=$2 maxp99=$3 url=$4 rps p99 bad r goal verdict
  shift 4
  read -r rps p99 bad < <(run_wrk "$label" "$url" "$@")
  r=$(ratio "$rps" "$ng_rps")
  goal=">= ${min}x nginx"
  verdict=$(at_least "${r%x}" "$min")
  [[ $min == - ]] && goal="none" && verdict="-"
  if [[ $maxp99 != - ]]; then
    goal+=", p99 < $maxp99 ms"
    [[ $(at_most "$p99" "$maxp99") == met ]] || verdict=MISSED
  fi
  printf '%-34s %10.0f %9.2f %8s %9s  %s: %s\n' "$label" "$rps" "$p99" "$bad" "$r" "$goal" "$verdict"
  summary "http $label" "$(printf '%.0f req/s, p99 %.2f ms' "$rps" "$p99")" \
    "$(printf 'nginx %.0f req/s, p99 %.2f ms' "$ng_rps" "$ng_p99")" "$r" "$goal: $verdict"
}

target "GET /" 0.8 10 "$base/"
target "GET /instance/<64 hex>" 0.8 10 "$base/instance/$proof"
target "GET /api/overview (token)" 0.2 25 "$base/api/overview" "Authorization: Bearer $token"
target "GET /api/overview (no token, $anon_status)" - - "$base/api/overview"
