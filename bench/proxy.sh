#!/usr/bin/env bash
# The program's relay client on one flow: a controller linked to quorvelin-relay on loopback
# publishes a local iperf3 server through a proxy rule, and one TCP stream runs from a public
# client through the relay's public port, the gateway's flow WebSocket and the controller to the
# server. Printed: the controller's CPU per Gbit/s next to the port forwarder's on the same kind
# of stream in the same run (goal: within 3x, WebSocket framing costs more than splicing), the
# throughput of both, and the relay's own CPU. QV_BENCH_SECONDS sets each stream's length,
# QV_PROXY_ROUNDS the rounds (medians are reported).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
build_targets quorvelin quorvelin-relay qv_forward_bench

SECONDS_PER_RUN=${QV_BENCH_SECONDS:-5}
ROUNDS=${QV_PROXY_ROUNDS:-3}
RELAY=$BIN/quorvelin-relay

# CPU clock ticks (1/100 s) a process and its reaped children have used so far.
ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }

# Waits until something listens on TCP <port> on loopback (at most 10 s) without connecting.
wait_listener() {
  local i
  for ((i = 0; i < 200; i++)); do
    ss -Hltn "sport = :$1" | grep -q . && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}

# py <expression>: evaluates a Python expression over the JSON document on stdin as `d`.
py() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }

# The relay, with one account.
RELAY_DATA=$(mktemp -d "$WORK/relay.XXXXXX")
RELAY_PORT=$(free_port)
FIRST=$(free_port)
"$RELAY" account add bench --data-dir "$RELAY_DATA" >/dev/null
"$RELAY" serve --data-dir "$RELAY_DATA" --listen "127.0.0.1:$RELAY_PORT" --public-bind 127.0.0.1 \
  --ports "$FIRST-$((FIRST + 10))" 2>"$WORK/relay.log" &
RELAY_PID=$!
PIDS+=("$RELAY_PID")
wait_listener "$RELAY_PORT"

# The controller, linked to the account.
export QUORVELIN_PROXY_ORIGIN="http://127.0.0.1:$RELAY_PORT/"
start_controller
TOKEN=$(create_owner)
api() {
  local path=$1 body=${2:-}
  if [[ -n $body ]]; then
    curl -sf -H 'Content-Type: application/json' -H "Authorization: Bearer $TOKEN" -d "$body" \
      "http://127.0.0.1:$QV_PORT$path"
  else
    curl -sf -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$QV_PORT$path"
  fi
}
code=$(api /api/proxy/connection '{"action":"pair","connection":null}' | py "d['code']")
"$RELAY" account pair bench "$code" --data-dir "$RELAY_DATA" >/dev/null
api /api/proxy/refresh '{}' >/dev/null

IPERF_PORT=$(free_port)
iperf3 -s -p "$IPERF_PORT" >/dev/null 2>&1 &
PIDS+=("$!")
wait_listener "$IPERF_PORT"
api /api/proxy "{\"project\":null,\"target\":$IPERF_PORT,\"protocol\":\"tcp\"}" >/dev/null
PUBLIC=""
for ((i = 0; i < 300; i++)); do
  PUBLIC=$(api /api/proxy | py "(d['rules'][0]['status'] or {}).get('port', '')") || PUBLIC=""
  [[ -n $PUBLIC ]] && break
  sleep 0.1
done
[[ -n $PUBLIC ]] || {
  echo "the proxy rule never connected: $(api /api/proxy)" >&2
  cat "$WORK/controller.log" "$WORK/relay.log" >&2
  exit 1
}

# The forwarder in front of the same server, as bench/forward.sh runs it.
FORWARD_PORT=$(free_port)
"$BIN/bench/qv_forward_bench" --listen "127.0.0.1:$FORWARD_PORT" --target "$IPERF_PORT" --threads 1 2>/dev/null &
FORWARD_PID=$!
PIDS+=("$FORWARD_PID")
wait_listener "$FORWARD_PORT"

# stream <port> <pid...>: one iperf3 stream to <port>; prints Gbit/s and the CPU ticks each pid
# used meanwhile. A run iperf3 gives up on (a busy machine now and then) is repeated once.
stream() {
  local port=$1 attempt gbps pid
  shift
  local -a before
  for attempt in 1 2; do
    before=()
    for pid in "$@"; do before+=("$(ticks "$pid")"); done
    gbps=$(iperf3 -c 127.0.0.1 -p "$port" -t "$SECONDS_PER_RUN" -J 2>/dev/null |
      py "d['end']['sum_received']['bits_per_second'] / 1e9 if 'error' not in d else ''") || gbps=""
    if [[ -n $gbps ]]; then
      printf '%s' "$gbps"
      local i=0
      for pid in "$@"; do
        printf ' %s' "$(($(ticks "$pid") - before[i]))"
        i=$((i + 1))
      done
      echo
      return 0
    fi
    echo "iperf3 through port $port failed (attempt $attempt)" >&2
  done
  return 1
}

# percent of one core per Gbit/s from ticks over the run
per_gbit() { awk -v t="$1" -v s="$SECONDS_PER_RUN" -v g="$2" 'BEGIN { if (g == 0) print "n/a"; else printf "%.1f\n", t / s / g }'; }

rounds=$WORK/rounds
for ((round = 1; round <= ROUNDS; round++)); do
  read -r p_gbps p_ticks r_ticks < <(stream "$PUBLIC" "$QV_PID" "$RELAY_PID")
  read -r f_gbps f_ticks < <(stream "$FORWARD_PORT" "$FORWARD_PID")
  read -r d_gbps < <(stream "$IPERF_PORT")
  p_cpu=$(per_gbit "$p_ticks" "$p_gbps")
  f_cpu=$(per_gbit "$f_ticks" "$f_gbps")
  printf '%.2f %s %s %.2f %s %.2f %s\n' "$p_gbps" "$p_cpu" "$(per_gbit "$r_ticks" "$p_gbps")" \
    "$f_gbps" "$f_cpu" "$d_gbps" "$(ratio "$p_cpu" "$f_cpu")" >>"$rounds"
done

col() { awk -v c="$1" '{ sub(/x$/, "", $c); print $c }' "$rounds" | median; }
{
  printf 'round\tvia relay Gbit/s\tprogram %%core/Gbit/s\trelay %%core/Gbit/s\tforwarder Gbit/s\tforwarder %%core/Gbit/s\tdirect Gbit/s\tprogram/forwarder\n'
  awk 'BEGIN { OFS = "\t" } { print NR, $1, $2, $3, $4, $5, $6, $7 }' "$rounds"
  printf 'median\t%s\t%s\t%s\t%s\t%s\t%s\t%sx\n' "$(col 1)" "$(col 2)" "$(col 3)" "$(col 4)" "$(col 5)" "$(col 6)" "$(col 7)"
} | column -t -s $'\t'

# the ratio of each round's pair, measured back to back, is steadier than a ratio of medians
r="$(col 7)x"
echo "relay client CPU per Gbit/s: $(col 2) %core, forwarder $(col 5) %core (median ratio $r, goal <= 3x)"
summary "relay client %core per Gbit/s" "$(col 2)" "$(col 5)" "$r" "<= 3x forwarder: $(at_most "${r%x}" 3)"
summary "relay client TCP stream Gbit/s" "$(col 1)" "$(col 6)" "$(ratio "$(col 1)" "$(col 6)")" "report"
