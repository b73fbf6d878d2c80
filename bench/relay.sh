#!/usr/bin/env bash
# quorvelin-relay on loopback with a stand-in installation serving its flows: one TCP stream from
# a public client through the relay to a local service next to the client straight to the
# service (goal at least 0.3x) and next to websockify doing the relay's WebSocket-to-TCP half
# (goal: ahead of it), the same stream the other way, the added round-trip time per message, UDP datagrams per second through
# one flow, and the relay's and the stand-in's memory per flow with 1,000 flows open.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
build_targets quorvelin-relay qv_relay_bench

RELAY=$BIN/quorvelin-relay
DATA=$(mktemp -d "$WORK/relay.XXXXXX")
PORT=$(free_port)
FIRST=$(free_port)
"$RELAY" account add bench --data-dir "$DATA" >/dev/null 2>&1
"$RELAY" serve --data-dir "$DATA" --listen "127.0.0.1:$PORT" --public-bind 127.0.0.1 \
  --ports "$FIRST-$((FIRST + 40))" 2>"$WORK/relay.log" &
RELAY_PID=$!
PIDS+=("$RELAY_PID")
for ((i = 0; i < 500; i++)); do
  grep -q "relay serving" "$WORK/relay.log" && break
  sleep 0.01
done

args=("http://127.0.0.1:$PORT/" "$RELAY" "$DATA" "$RELAY_PID")
# websockify does the relay's WebSocket-to-TCP half: its TCP side dials the public client's
# stand-in, its WebSocket side meets the installation's flow.
WS_PORT=$(free_port)
TARGET=$(free_port)
websockify "127.0.0.1:$WS_PORT" "127.0.0.1:$TARGET" >"$WORK/websockify.log" 2>&1 &
PIDS+=("$!")
for ((i = 0; i < 500; i++)); do
  (exec 3<>"/dev/tcp/127.0.0.1/$WS_PORT") 2>/dev/null && break
  sleep 0.01
done
args+=("$WS_PORT" "$TARGET")
ulimit -n 8192
timeout 300 "$BIN/bench/qv_relay_bench" "${args[@]}" >"$WORK/figures"
cat "$WORK/figures"
figure() { awk -v k="$1" '$1 == k { print $2 }' "$WORK/figures"; }

direct=$(figure tcp_direct_mib_s)
relayed=$(figure tcp_relay_mib_s)
r=$(ratio "$relayed" "$direct")
echo "TCP stream through the relay: $relayed MiB/s, direct $direct MiB/s ($r, goal >= 0.3x)"
summary "relay TCP stream MiB/s" "$relayed" "$direct" "$r" "0.3x $(at_least "${r%x}" 0.3)"
down=$(figure tcp_down_relay_mib_s)
r=$(ratio "$down" "$(figure tcp_down_direct_mib_s)")
echo "the other way, service to public client: $down MiB/s, direct $(figure tcp_down_direct_mib_s) MiB/s ($r)"
summary "relay TCP stream down MiB/s" "$down" "$(figure tcp_down_direct_mib_s)" "$r" "report"
if [[ -n $(figure tcp_websockify_mib_s) ]]; then
  wsk=$(figure tcp_websockify_mib_s)
  r=$(ratio "$relayed" "$wsk")
  echo "next to websockify: $wsk MiB/s ($r, goal > 1x)"
  summary "relay TCP stream vs websockify" "$relayed" "$wsk" "$r" ">1x $(at_least "${r%x}" 1.0)"
fi
added=$(awk -v a="$(figure rtt_relay_us)" -v b="$(figure rtt_direct_us)" 'BEGIN { printf "%.1f", a - b }')
echo "added round trip per message: $added µs (relay $(figure rtt_relay_us), direct $(figure rtt_direct_us))"
summary "relay added RTT µs" "$(figure rtt_relay_us)" "$(figure rtt_direct_us)" "+$added" "report"
r=$(ratio "$(figure udp_relay_dps)" "$(figure udp_direct_dps)")
echo "UDP datagrams per second through one flow: $(figure udp_relay_dps), direct $(figure udp_direct_dps) ($r)"
summary "relay UDP datagrams/s" "$(figure udp_relay_dps)" "$(figure udp_direct_dps)" "$r" "report"
echo "memory per flow (1,000 flows): relay $(figure flow_relay_kib) KiB, stand-in installation $(figure flow_installation_kib) KiB"
summary "relay KiB per flow" "$(figure flow_relay_kib)" "-" "-" "report"
