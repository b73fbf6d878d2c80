#!/usr/bin/env bash
# Publications on a LAN of namespaces of the benchmark's own (the controller's side holds
# 192.168.77.10, a client on the same link): POST /api/network until the client's first answer
# next to a forwarder started alone on the same kind of socket, and one TCP stream (iperf3) from
# the client through a publication next to the client straight to the service over the same veth.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
build_targets quorvelin qv_publish_probe

RUNS=${QV_BENCH_RUNS:-20}
SECONDS_PER_RUN=${QV_BENCH_SECONDS:-5}
HOST_NS=qv-bench-pubh$$
CLIENT_NS=qv-bench-pubc$$
ip netns add "$HOST_NS"
ip netns add "$CLIENT_NS"
trap 'cleanup; ip netns delete "$CLIENT_NS" 2>/dev/null || true; ip netns delete "$HOST_NS" 2>/dev/null || true' EXIT
ip link add "qvbh$$" netns "$HOST_NS" type veth peer name "qvbc$$" netns "$CLIENT_NS"
ip -n "$HOST_NS" link set lo up
ip -n "$HOST_NS" link set "qvbh$$" up
ip -n "$CLIENT_NS" link set lo up
ip -n "$CLIENT_NS" link set "qvbc$$" up
ip -n "$HOST_NS" addr add 192.168.77.10/24 dev "qvbh$$"
ip -n "$CLIENT_NS" addr add 192.168.77.1/24 dev "qvbc$$"
ip -n "$CLIENT_NS" addr add 192.168.77.20/24 dev "qvbc$$"
ip -n "$HOST_NS" route add default via 192.168.77.1
in_host() { nsenter --net="/var/run/netns/$HOST_NS" "$@"; }
# In the background, recorded for the cleanup: nsenter runs the program itself, so its pid is
# the program's.
start_in_host() {
  nsenter --net="/var/run/netns/$HOST_NS" "$@" &
  PIDS+=("$!")
}

# The controller, its owner and a TCP echo service, all in the controller's namespace.
QV_DATA=$(mktemp -d "$WORK/data.XXXXXX")
QV_PORT=18900
start_in_host "$QV" serve --data-dir "$QV_DATA" --port "$QV_PORT" 2>>"$WORK/controller.log"
for ((i = 0; i < 500; i++)); do
  [[ -s $QV_DATA/setup.key ]] && in_host curl -s -o /dev/null "http://127.0.0.1:$QV_PORT/" && break
  sleep 0.02
done
token=$(in_host curl -s -H 'Content-Type: application/json' \
  -d "{\"username\":\"owner\",\"password\":\"benchmark password\",\"token\":\"$(cat "$QV_DATA/setup.key")\"}" \
  "http://127.0.0.1:$QV_PORT/api/account" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
ECHO_PORT=18901
start_in_host socat "TCP4-LISTEN:$ECHO_PORT,bind=127.0.0.1,reuseaddr,fork" EXEC:cat
sleep 0.3

forwarder_ms=$(in_host "$BIN/bench/qv_publish_probe" forwarder "$ECHO_PORT" 19000 "$RUNS" "$CLIENT_NS")
apply_ms=$(in_host "$BIN/bench/qv_publish_probe" apply "$QV_PORT" "$token" "$ECHO_PORT" 19100 "$RUNS" "$CLIENT_NS")
added_ms=$(awk -v a="$apply_ms" -v b="$forwarder_ms" 'BEGIN { printf "%.2f", a - b }')

# iperf3 -J's received rate in Gbit/s from the client namespace to <address>:<port>.
stream() {
  ip netns exec "$CLIENT_NS" iperf3 -c "$1" -p "$2" -t "$SECONDS_PER_RUN" -J |
    python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["end"]["sum_received"]["bits_per_second"]/1e9)'
}
start_in_host iperf3 -s -p 18902 >/dev/null 2>&1
sleep 0.3
straight=$(stream 192.168.77.10 18902)
publication=$(in_host curl -s -H 'Content-Type: application/json' -H "Authorization: Bearer $token" \
  -d '{"kind":"service","target":18902,"listen":19200,"external":19200,"protocol":"tcp","automatic":false,"firewall":false}' \
  "http://127.0.0.1:$QV_PORT/api/network")
[[ $publication == *'"id"'* ]] || {
  echo "publication failed: $publication" >&2
  exit 1
}
published=$(stream 192.168.77.10 19200)

{
  printf 'measure\tpublication\tbaseline\n'
  printf 'request to first LAN answer ms (median of %s)\t%s\t%s (forwarder alone)\n' "$RUNS" "$apply_ms" "$forwarder_ms"
  printf 'one TCP stream Gbit/s\t%.2f\t%.2f (straight to the service)\n' "$published" "$straight"
} | column -t -s $'\t'
summary "publication apply added ms" "$added_ms" "$forwarder_ms" "-" "< 20: $(at_most "$added_ms" 20)"
summary "publication TCP stream Gbit/s" "$published" "$straight" "$(ratio "$published" "$straight")" \
  ">= 0.8x straight: $(at_least "$(awk -v a="$published" -v b="$straight" 'BEGIN { print a / b }')" 0.8)"
