#!/usr/bin/env bash
# The loopback bridge's throughput: iperf3 TCP and UDP through the program's side and the bridge
# service (Python), next to direct loopback and HAProxy in TCP mode, in one run. Runs in a private
# network namespace so that the bridge port 18745 and the project port are free: iperf3 serves on
# 127.0.0.1:<port> (the workload host's side), the program's side listens on 127.0.0.2:<port>
# (standing for Windows' loopback) and HAProxy on 127.0.0.3:<port>. The CPU each side of the
# bridge uses per Gbit/s shows which one limits it.
set -euo pipefail
if [[ ${QV_BRIDGE_NETNS:-0} != 1 ]]; then
  exec unshare --net env QV_BRIDGE_NETNS=1 "$0" "$@"
fi
ip link set lo up
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
build_targets qv_bridge_bench

SECONDS_PER_RUN=${QV_BENCH_SECONDS:-5}
PORT=32100
KEY=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
mkdir -p "$WORK/creds"
echo "$KEY" >"$WORK/creds/bridge.key"

CREDENTIALS_DIRECTORY=$WORK/creds python3 "$ROOT/apps/local/install/udp_bridge.py" &
SERVICE_PID=$!
PIDS+=("$SERVICE_PID")
"$BIN/bench/qv_bridge_bench" --listen 127.0.0.2 --port "$PORT" --key "$KEY" &
PROGRAM_PID=$!
PIDS+=("$PROGRAM_PID")
cat >"$WORK/haproxy.cfg" <<CFG
global
  maxconn 4000
defaults
  mode tcp
  timeout connect 5s
  timeout client 60s
  timeout server 60s
listen relay
  bind 127.0.0.3:$PORT
  server target 127.0.0.1:$PORT
CFG
haproxy -db -f "$WORK/haproxy.cfg" >"$WORK/haproxy.log" 2>&1 &
HAPROXY_PID=$!
PIDS+=("$HAPROXY_PID")
iperf3 -s -B 127.0.0.1 -p "$PORT" >/dev/null 2>&1 &
PIDS+=("$!")

wait_listener() {
  local i
  for ((i = 0; i < 100; i++)); do
    ss -Hltn "src $1 and sport = :$2" | grep -q . && return 0
    sleep 0.05
  done
  echo "nothing listens on $1:$2" >&2
  return 1
}
# Python starts slowly on a busy machine
for ((i = 0; i < 200; i++)); do
  ss -Hltn "src 127.0.0.1 and sport = :18745" | grep -q . && break
  sleep 0.1
done
wait_listener 127.0.0.1 18745
wait_listener 127.0.0.1 "$PORT"
wait_listener 127.0.0.2 "$PORT"
wait_listener 127.0.0.3 "$PORT"

# CPU clock ticks (1/100 s) the process has used so far, all its threads included.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

json() {
  python3 -c "import json,sys
d=json.load(sys.stdin)
sys.exit('iperf3: ' + d['error']) if 'error' in d else print($1)"
}

# measure <kind> <address> <expression> <iperf3 arguments...>: prints the expression's value and
# the program's and the service's CPU in percent of one core. Through the bridge iperf3 now and
# then loses its final results exchange ("unable to receive results"): such a run is repeated.
measure() {
  local kind=$1 address=$2 expression=$3 attempt value p0 s0
  shift 3
  for attempt in 1 2 3 4; do
    p0=$(ticks "$PROGRAM_PID")
    s0=$(ticks "$SERVICE_PID")
    if value=$(iperf3 -c "$address" -p "$PORT" -J -t "$SECONDS_PER_RUN" "$@" 2>/dev/null | json "$expression"); then
      printf '%s %s %s\n' "$value" \
        "$(awk -v t=$(($(ticks "$PROGRAM_PID") - p0)) -v s="$SECONDS_PER_RUN" 'BEGIN { printf "%.0f", t / s }')" \
        "$(awk -v t=$(($(ticks "$SERVICE_PID") - s0)) -v s="$SECONDS_PER_RUN" 'BEGIN { printf "%.0f", t / s }')"
      return 0
    fi
    echo "$kind: iperf3 $* failed (attempt $attempt)" >&2
    sleep 1
  done
  echo "0 0 0"
}

TCP="d['end']['sum_received']['bits_per_second']/1e9"
UDP="'%.0f %.2f' % ((d['end']['sum']['packets']-d['end']['sum']['lost_packets'])/d['end']['sum']['seconds'], d['end']['sum']['lost_percent'])"
read -r direct_gbps _ _ < <(measure direct 127.0.0.1 "$TCP")
read -r bridge_gbps bridge_program bridge_service < <(measure bridge 127.0.0.2 "$TCP")
read -r haproxy_gbps _ _ < <(measure haproxy 127.0.0.3 "$TCP")
read -r direct_dgrams direct_loss _ _ < <(measure direct 127.0.0.1 "$UDP" -u -b 1G -l 1200)
read -r bridge_dgrams bridge_loss udp_program udp_service < <(measure bridge 127.0.0.2 "$UDP" -u -b 1G -l 1200)

{
  printf 'path\tTCP Gbit/s\tx direct\tprogram %%core\tservice %%core\tUDP dgram/s\tUDP loss %%\tprogram %%core\tservice %%core\n'
  printf 'direct\t%.2f\t1.00x\t-\t-\t%s\t%s\t-\t-\n' "$direct_gbps" "$direct_dgrams" "$direct_loss"
  printf 'bridge\t%.2f\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$bridge_gbps" "$(ratio "$bridge_gbps" "$direct_gbps")" \
    "$bridge_program" "$bridge_service" "$bridge_dgrams" "$bridge_loss" "$udp_program" "$udp_service"
  printf 'haproxy\t%.2f\t%s\t-\t-\t-\t-\t-\t-\n' "$haproxy_gbps" "$(ratio "$haproxy_gbps" "$direct_gbps")"
} | column -t -s $'\t'

# The side that burns more CPU for the same bytes is the one that limits the bridge.
limiter() {
  awk -v p="$1" -v s="$2" 'BEGIN {
    if (p == 0 && s == 0) print "unknown";
    else if (s >= p) printf "service (%.1fx the program side'"'"'s CPU)\n", (p == 0 ? s : s / p);
    else printf "program side (%.1fx the service'"'"'s CPU)\n", (s == 0 ? p : p / s) }'
}
echo "TCP limited by: $(limiter "$bridge_program" "$bridge_service")"
echo "UDP limited by: $(limiter "$udp_program" "$udp_service")"

summary "bridge TCP Gbit/s" "$bridge_gbps" "$direct_gbps" "$(ratio "$bridge_gbps" "$direct_gbps")" \
  "vs HAProxy $(ratio "$bridge_gbps" "$haproxy_gbps")"
summary "bridge TCP %core program/service" "$bridge_program/$bridge_service" "-" "-" \
  "program side not the limit: $(at_most "$bridge_program" "$bridge_service")"
summary "bridge UDP dgram/s at 1G" "$bridge_dgrams" "$direct_dgrams" "$(ratio "$bridge_dgrams" "$direct_dgrams")" \
  "loss $bridge_loss% (direct $direct_loss%)"
summary "bridge UDP %core program/service" "$udp_program/$udp_service" "-" "-" \
  "program side not the limit: $(at_most "$udp_program" "$udp_service")"
