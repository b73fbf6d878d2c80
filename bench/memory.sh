#!/usr/bin/env bash
# Resident memory of the idle controller after start and after a burst of requests, next to
# nginx (master and workers summed) and, when installed, HAProxy, serving a ~1 KB page.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

BURST=${BENCH_BURST:-3s}
GOAL_KIB=10240
build_targets quorvelin

# The proportional set size (shared pages split among their users), summed like tree_kib.
tree_pss() {
  local total=0 p v
  for p in "$1" $(ps -o pid= --ppid "$1"); do
    v=$(awk '$1 == "Pss:" { print $2 }' "/proc/$p/smaps_rollup")
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

# rss_line <label> <pid>: the resident set, its anonymous / file-backed parts and the PSS.
rss_line() {
  printf '  %-26s VmRSS %6d KiB (anon %6d, file %6d), PSS %6d KiB\n' "$1" "$(tree_kib VmRSS "$2")" \
    "$(tree_kib RssAnon "$2")" "$(tree_kib RssFile "$2")" "$(tree_pss "$2")"
}

burst() {
  wrk -t2 -c64 -d"$BURST" "$@" >/dev/null
}

settle() { sleep 1; }

head -c 1024 /dev/zero | tr '\0' x >"$WORK/page.html"

start_controller
settle
rss_line "controller, idle" "$QV_PID"
qv_start=$(tree_kib VmRSS "$QV_PID")
token=$(create_owner)
curl -s -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"username\":\"owner\",\"password\":\"$BENCH_PASSWORD\"}" "http://127.0.0.1:$QV_PORT/api/login"
burst "http://127.0.0.1:$QV_PORT/"
burst "http://127.0.0.1:$QV_PORT/instance/$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
burst -H "Authorization: Bearer $token" "http://127.0.0.1:$QV_PORT/api/overview"
settle
rss_line "controller, after burst" "$QV_PID"
qv_after=$(tree_kib VmRSS "$QV_PID")

start_nginx "$WORK/page.html"
settle
rss_line "nginx, idle" "$NGINX_PID"
ng_start=$(tree_kib VmRSS "$NGINX_PID")
burst "http://127.0.0.1:$NGINX_PORT/"
settle
rss_line "nginx, after burst" "$NGINX_PID"
ng_after=$(tree_kib VmRSS "$NGINX_PID")

if command -v haproxy >/dev/null; then
  port=$(free_port)
  cat >"$WORK/haproxy.cfg" <<CONF
global
  nbthread 2
defaults
  mode http
  timeout client 10s
  timeout connect 10s
  timeout server 10s
frontend page
  bind 127.0.0.1:$port
  http-request return status 200 content-type text/html file $WORK/page.html
CONF
  haproxy -q -f "$WORK/haproxy.cfg" &
  hp_pid=$!
  PIDS+=("$hp_pid")
  wait_ok "http://127.0.0.1:$port/"
  settle
  rss_line "haproxy, idle" "$hp_pid"
  hp_start=$(tree_kib VmRSS "$hp_pid")
  burst "http://127.0.0.1:$port/"
  settle
  rss_line "haproxy, after burst" "$hp_pid"
  summary "memory, HAProxy (idle / after burst)" "$hp_start / $(tree_kib VmRSS "$hp_pid") KiB" "-" "-" "-"
fi

for when in idle burst; do
  if [[ $when == idle ]]; then qv=$qv_start ng=$ng_start; else qv=$qv_after ng=$ng_after; fi
  verdict=$(at_most "$qv" "$GOAL_KIB")
  printf 'controller %s: %d KiB vs nginx %d KiB, ratio %s (goal < 10 MiB: %s)\n' \
    "$when" "$qv" "$ng" "$(ratio "$qv" "$ng")" "$verdict"
  summary "memory, $when (VmRSS)" "$qv KiB" "nginx $ng KiB" "$(ratio "$qv" "$ng")" "< 10 MiB: $verdict"
done
