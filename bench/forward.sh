#!/usr/bin/env bash
# The port forwarder next to direct loopback, HAProxy in TCP mode (with and without splicing),
# nginx stream and socat, all in one run on loopback: one TCP stream (iperf3) with the relay's
# CPU per Gbit/s, added round-trip latency p50, new connections per second, and UDP datagrams
# per second with loss at 1 Gbit/s. QV_FORWARD_THREADS sets the TCP forwarder's threads (default
# 1, which measured best on two cores); the UDP forwarder runs on one.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
build_targets qv_forward_bench qv_forward_probe

SECONDS_PER_RUN=${QV_BENCH_SECONDS:-5}
THREADS=${QV_FORWARD_THREADS:-1}
PROBE=$BIN/bench/qv_forward_probe
ECHO_PORT=$(free_port)
"$PROBE" echo "$ECHO_PORT" &
PIDS+=("$!")

# start_proxy <kind> <target port>: sets PORT and RELAY_PIDS (empty for direct).
start_proxy() {
  local kind=$1 target=$2 dir
  RELAY_PIDS=()
  if [[ $kind == direct ]]; then
    PORT=$target
    return
  fi
  PORT=$(free_port)
  dir=$(mktemp -d "$WORK/$kind.XXXXXX")
  case $kind in
    quorvelin)
      "$BIN/bench/qv_forward_bench" --listen "127.0.0.1:$PORT" --target "$target" --threads "$THREADS" 2>/dev/null &
      RELAY_PIDS+=("$!")
      "$BIN/bench/qv_forward_bench" --listen "127.0.0.1:$PORT" --target "$target" --udp 2>/dev/null &
      RELAY_PIDS+=("$!")
      ;;
    haproxy | haproxy-splice)
      local splice=""
      [[ $kind == haproxy-splice ]] && splice=$'  option splice-request\n  option splice-response'
      cat >"$dir/haproxy.cfg" <<CFG
global
  maxconn 4000
defaults
  mode tcp
  timeout connect 5s
  timeout client 60s
  timeout server 60s
$splice
listen relay
  bind 127.0.0.1:$PORT
  server target 127.0.0.1:$target
CFG
      haproxy -db -f "$dir/haproxy.cfg" >"$dir/log" 2>&1 &
      RELAY_PIDS+=("$!")
      ;;
    nginx)
      mkdir -p "$dir/logs"
      cat >"$dir/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 20000; }
stream {
  server { listen 127.0.0.1:$PORT; proxy_pass 127.0.0.1:$target; }
  server { listen 127.0.0.1:$PORT udp; proxy_pass 127.0.0.1:$target; proxy_timeout 10s; }
}
CONF
      nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log" -g "daemon off;" &
      RELAY_PIDS+=("$!")
      ;;
    socat)
      socat "TCP4-LISTEN:$PORT,bind=127.0.0.1,fork,reuseaddr,nodelay,backlog=1024" "TCP4:127.0.0.1:$target,nodelay" &
      RELAY_PIDS+=("$!")
      socat "UDP4-LISTEN:$PORT,bind=127.0.0.1,fork,reuseaddr" "UDP4:127.0.0.1:$target" &
      RELAY_PIDS+=("$!")
      ;;
  esac
  PIDS+=("${RELAY_PIDS[@]}")
  # a probing connection would upset iperf3's control channel: look for the listener instead
  wait_listener "$PORT" || true
  sleep 0.2
}

# Stops the relays and the children they forked (socat serves each UDP peer from a child that
# would otherwise outlive the run and hold the output open).
stop_proxy() {
  local pid child
  for pid in "${RELAY_PIDS[@]}"; do
    for child in $(ps -o pid= --ppid "$pid"); do kill "$child" 2>/dev/null || true; done
    stop_pid "$pid"
  done
}

# CPU clock ticks used so far by the relay processes, their live children and reaped children.
relay_ticks() {
  local total=0 pid p
  for pid in "${RELAY_PIDS[@]}"; do
    for p in "$pid" $(ps -o pid= --ppid "$pid"); do
      [[ -r /proc/$p/stat ]] || continue
      total=$((total + $(awk '{ print $14 + $15 + $16 + $17 }' "/proc/$p/stat")))
    done
  done
  echo "$total"
}

# json <expression>: evaluates a Python expression over iperf3's JSON report `d`; fails when the
# report is missing or names an error.
json() {
  python3 -c "import json,sys
d=json.load(sys.stdin)
sys.exit('iperf3: ' + d['error']) if 'error' in d else print($1)"
}

# Waits until something listens on TCP <port> on loopback (at most 5 s), without connecting to it.
wait_listener() {
  local i
  for ((i = 0; i < 100; i++)); do
    ss -Hltn "sport = :$1" | grep -q . && return 0
    sleep 0.05
  done
  return 1
}

# run_iperf <kind> <expression> <iperf3 client arguments...>: one iperf3 run through <kind> with a
# fresh server and relay; sets RESULT to the expression's value and TICKS to the relay's CPU ticks.
# On a loaded machine iperf3 now and then loses its control connection ("unable to connect",
# "control socket has closed unexpectedly"): such a run is repeated once.
run_iperf() {
  local kind=$1 expression=$2 attempt value before
  shift 2
  RESULT=""
  TICKS=0
  for attempt in 1 2; do
    IPERF_PORT=$(free_port)
    iperf3 -s -p "$IPERF_PORT" >/dev/null 2>&1 &
    IPERF_PID=$!
    PIDS+=("$IPERF_PID")
    wait_listener "$IPERF_PORT" || true
    start_proxy "$kind" "$IPERF_PORT"
    before=$(relay_ticks)
    value=$(iperf3 -c 127.0.0.1 -p "$PORT" -J "$@" 2>/dev/null | json "$expression") || value=""
    TICKS=$(($(relay_ticks) - before))
    stop_proxy
    stop_pid "$IPERF_PID"
    if [[ -n $value ]]; then
      RESULT=$value
      return 0
    fi
    echo "$kind: iperf3 $* failed (attempt $attempt)" >&2
  done
  return 1
}

measure() {
  local kind=$1 gbps cpu rtt conns udp="- -" udp_rate loss udp_cpu=-
  gbps=0
  run_iperf "$kind" "d['end']['sum_received']['bits_per_second']/1e9" -t "$SECONDS_PER_RUN" && gbps=$RESULT
  # percent of one core per Gbit/s: ticks are 1/100 s
  cpu=$(awk -v t="$TICKS" -v s="$SECONDS_PER_RUN" -v g="$gbps" 'BEGIN { if (t == 0 || g == 0) print "-"; else printf "%.1f", t / s / g }')
  # HAProxy relays no UDP
  if [[ $kind != haproxy* ]] &&
    run_iperf "$kind" \
      "'%.0f %.2f' % ((d['end']['sum']['packets']-d['end']['sum']['lost_packets'])/d['end']['sum']['seconds'], d['end']['sum']['lost_percent'])" \
      -u -b 1G -l 1200 -t "$SECONDS_PER_RUN"; then
    udp=$RESULT
    # the relay's share of one core while it carries the datagrams (ticks are 1/100 s)
    [[ $kind == direct ]] || udp_cpu=$(awk -v t="$TICKS" -v s="$SECONDS_PER_RUN" 'BEGIN { printf "%.0f", t / s }')
  fi
  start_proxy "$kind" "$ECHO_PORT"
  rtt=$("$PROBE" rtt "$PORT" 20000 || echo -)
  conns=$("$PROBE" connect "$PORT" 3 8 | awk '{ print $1 }' || echo -)
  stop_proxy
  read -r udp_rate loss <<<"$udp"
  printf '%s\t%.2f\t%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$gbps" "$cpu" "$rtt" "$conns" "$udp_rate" "$loss" "$udp_cpu"
}

wait_listener "$ECHO_PORT"
results=$WORK/results
for kind in ${QV_FORWARD_KINDS:-direct quorvelin haproxy-splice haproxy nginx socat}; do
  measure "$kind" >>"$results"
done

direct_gbps=$(awk '$1 == "direct" { print $2 }' "$results")
direct_rtt=$(awk '$1 == "direct" { print $4 }' "$results")
direct_loss=$(awk '$1 == "direct" { print $7 }' "$results")
{
  printf 'relay\tTCP Gbit/s\tx direct\t%%core per Gbit/s\tRTT p50 us\tadded us\tconn/s\tUDP dgram/s\tUDP loss %%\tUDP %%core\n'
  awk -v g="$direct_gbps" -v r="$direct_rtt" 'BEGIN { OFS = "\t" }
    { printf "%s\t%s\t%.2fx\t%s\t%s\t%.1f\t%s\t%s\t%s\t%s\n", $1, $2, $2 / g, $3, $4, $4 - r, $5, $6, $7, $8 }' "$results"
} | column -t -s $'\t'

read -r q_gbps q_cpu q_rtt q_conns q_udp q_loss q_udp_cpu < <(awk '$1 == "quorvelin" { print $2, $3, $4, $5, $6, $7, $8 }' "$results")
added=$(awk -v a="$q_rtt" -v b="$direct_rtt" 'BEGIN { printf "%.1f", a - b }')
summary "forwarder TCP stream Gbit/s" "$q_gbps" "$direct_gbps" "$(ratio "$q_gbps" "$direct_gbps")" \
  ">= 0.5x direct: $(at_least "$(awk -v a="$q_gbps" -v b="$direct_gbps" 'BEGIN { print a / b }')" 0.5)"
summary "forwarder %core per Gbit/s" "$q_cpu" "-" "-" "< 9: $(at_most "$q_cpu" 9)"
summary "forwarder added RTT p50 us" "$added" "$direct_rtt" "-" "<= 45: $(at_most "$added" 45)"
summary "forwarder new conn/s" "$q_conns" "-" "-" ">= 10000: $(at_least "$q_conns" 10000)"
summary "forwarder UDP dgram/s at 1G" "$q_udp" "-" "-" ">= 100000: $(at_least "$q_udp" 100000)"
summary "forwarder UDP %core at 1G" "$q_udp_cpu" "-" "-" "under one core: $(at_most "$q_udp_cpu" 100)"
summary "forwarder UDP loss %" "$q_loss" "$direct_loss" "-" \
  "<= direct+1: $(at_most "$q_loss" "$(awk -v d="$direct_loss" 'BEGIN { print d + 1 }')")"
