#!/usr/bin/env bash
# Router mappings against miniupnpd in a home network of namespaces (the router tests' own
# topology): the time to map through UPnP IGD and through PCP next to `upnpc -a` for the same
# mapping on the same router (goal: no slower), and a UPnP renewal next to a bare AddPortMapping
# by `upnpc` with the gateway's address given (no search).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
build_targets qv_router_bench

RUNS=${QV_BENCH_RUNS:-10}
TOPOLOGY=$ROOT/tests/integration/router/topology.sh
NET=qv-bench-rtr$$
ROUTER_DIR=$WORK/router
mkdir -p "$ROUTER_DIR"
trap 'cleanup_router' EXIT
cleanup_router() {
  "$TOPOLOGY" stop "$NET" "$ROUTER_DIR" || true
  "$TOPOLOGY" down "$NET" || true
  cleanup
}
"$TOPOLOGY" up "$NET"
in_lan() { ip netns exec "$NET-lan" "$@"; }
BENCH=$BIN/bench/qv_router_bench
URL=http://10.77.1.1:2869/rootDesc.xml

# ms <command...>: the command's wall time in milliseconds
ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", (b - a) / 1e6 }'
}

"$TOPOLOGY" router "$NET" "$ROUTER_DIR" yes both
upnp_map=$(in_lan "$BENCH" map "$RUNS" 18090 | median)
upnpc_map=$(for ((i = 0; i < RUNS; i++)); do
  ms in_lan upnpc -e bench -a 10.77.1.2 18443 18090 tcp 180
  in_lan upnpc -u "$URL" -d 18090 tcp >/dev/null 2>&1
done | median)
upnp_renew=$(in_lan "$BENCH" renew "$RUNS" 18090 | median)
upnpc_add=$(for ((i = 0; i < RUNS; i++)); do
  ms in_lan upnpc -u "$URL" -e bench -a 10.77.1.2 18443 18090 tcp 180
done | median)
in_lan upnpc -u "$URL" -d 18090 tcp >/dev/null 2>&1 || true

"$TOPOLOGY" router "$NET" "$ROUTER_DIR" no both
pcp_map=$(in_lan "$BENCH" map "$RUNS" 18091 | median)

echo "UPnP map (search, ownership check, AddPortMapping, GetExternalIPAddress): $upnp_map ms"
echo "upnpc -a (search, AddPortMapping):                                       $upnpc_map ms"
echo "PCP map without UPnP (search, probe, MAP):                               $pcp_map ms"
echo "UPnP renewal (ownership check, AddPortMapping, GetExternalIPAddress):    $upnp_renew ms"
echo "upnpc -u -a (AddPortMapping, no search):                                 $upnpc_add ms"
summary "router UPnP map ms" "$upnp_map" "$upnpc_map" "$(ratio "$upnp_map" "$upnpc_map")" \
  "<= upnpc -a: $(at_most "$upnp_map" "$upnpc_map")"
summary "router PCP map ms" "$pcp_map" "$upnpc_map" "$(ratio "$pcp_map" "$upnpc_map")" \
  "<= upnpc -a: $(at_most "$pcp_map" "$upnpc_map")"
summary "router UPnP renewal ms" "$upnp_renew" "$upnpc_add" "$(ratio "$upnp_renew" "$upnpc_add")" "-"
