#!/usr/bin/env bash
# The HTTPS edge of a published dashboard on a LAN of namespaces of the benchmark's own, with
# Debian's pebble on the client's side as the CA (the bench build reads the QUORVELIN_TEST_*
# settings): the time from POST /api/network to the client's first trusted answer, and HTTPS
# requests per second (wrk) to the session-checked /api/overview through the whole edge
# (forwarder with its PROXY line, Caddy, dashboard) next to the same Caddy program serving the
# same certificate and routes on the LAN address itself, without the forwarder and the wrapper.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
build_targets quorvelin

RUNS=${QV_BENCH_RUNS:-3}
SECONDS_PER_RUN=${QV_BENCH_SECONDS:-5}
NAME=dash.example.test
HOST=192.168.77.10 PEER=192.168.77.20
HOST_NS=qv-bench-edgeh$$
CLIENT_NS=qv-bench-edgec$$
ip netns add "$HOST_NS"
ip netns add "$CLIENT_NS"
# wrk has no --resolve: the client namespace's own hosts file names the dashboard
mkdir -p "/etc/netns/$CLIENT_NS"
printf '127.0.0.1 localhost\n%s %s\n' "$HOST" "$NAME" >"/etc/netns/$CLIENT_NS/hosts"
trap 'cleanup; rm -rf "/etc/netns/$CLIENT_NS"; ip netns delete "$CLIENT_NS" 2>/dev/null || true; ip netns delete "$HOST_NS" 2>/dev/null || true' EXIT
ip link add "qveh$$" netns "$HOST_NS" type veth peer name "qvec$$" netns "$CLIENT_NS"
ip -n "$HOST_NS" link set lo up
ip -n "$HOST_NS" link set "qveh$$" up
ip -n "$CLIENT_NS" link set lo up
ip -n "$CLIENT_NS" link set "qvec$$" up
ip -n "$HOST_NS" addr add "$HOST/24" dev "qveh$$"
ip -n "$CLIENT_NS" addr add 192.168.77.1/24 dev "qvec$$"
ip -n "$CLIENT_NS" addr add "$PEER/24" dev "qvec$$"
ip -n "$HOST_NS" route add default via 192.168.77.1
# Background processes start as "ip netns exec ... &" itself, so that $! is the process.
in_host() { ip netns exec "$HOST_NS" "$@"; }
in_client() { ip netns exec "$CLIENT_NS" "$@"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# pebble and its DNS (every name is the host) on the client's side; pebble validates at :18443.
P=$WORK/pebble
mkdir -p "$P"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=pebble api CA' \
  -keyout "$P/ca.key" -out "$P/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=pebble -keyout "$P/api.key" \
  -out "$P/api.csr" 2>/dev/null
printf 'subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\n' "$PEER" >"$P/san.ext"
openssl x509 -req -in "$P/api.csr" -CA "$P/ca.pem" -CAkey "$P/ca.key" -CAcreateserial -days 2 \
  -extfile "$P/san.ext" -out "$P/api.pem" 2>/dev/null
cat >"$P/pebble.json" <<JSON
{"pebble": {"listenAddress": "$PEER:14000", "managementListenAddress": "$PEER:15000",
  "certificate": "$P/api.pem", "privateKey": "$P/api.key", "httpPort": 5002, "tlsPort": 18443,
  "ocspResponderURL": "", "externalAccountBindingRequired": false}}
JSON
ip netns exec "$CLIENT_NS" pebble-challtestsrv -defaultIPv4 "$HOST" -defaultIPv6 "" -dns01 "$PEER:8053" -http01 "" \
  -https01 "" -tlsalpn01 "" -management "$PEER:8055" >"$WORK/challtestsrv.log" 2>&1 &
PIDS+=("$!")
ip netns exec "$CLIENT_NS" env PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 pebble -config "$P/pebble.json" \
  -dnsserver "$PEER:8053" >"$WORK/pebble.log" 2>&1 &
PIDS+=("$!")
for ((i = 0; i < 150; i++)); do
  in_client curl -fs --cacert "$P/ca.pem" "https://$PEER:14000/dir" >/dev/null && break
  sleep 0.1
done
in_client curl -fsS --cacert "$P/ca.pem" -o "$P/root.pem" "https://$PEER:15000/roots/0"
cat "$P/ca.pem" "$P/root.pem" >"$P/trust.pem"

# The controller and its owner in the host namespace, told to use pebble.
QV_DATA=$(mktemp -d "$WORK/data.XXXXXX")
QV_PORT=18900
ip netns exec "$HOST_NS" env QUORVELIN_TEST_ACME_DIRECTORY="https://$PEER:14000/dir" QUORVELIN_TEST_TRUST_ROOTS="$P/trust.pem" \
  "$QV" serve --data-dir "$QV_DATA" --port "$QV_PORT" 2>>"$WORK/controller.log" &
PIDS+=("$!")
for ((i = 0; i < 500; i++)); do
  [[ -s $QV_DATA/setup.key ]] && in_host curl -s -o /dev/null "http://127.0.0.1:$QV_PORT/" && break
  sleep 0.02
done
token=$(in_host curl -s -H 'Content-Type: application/json' \
  -d "{\"username\":\"owner\",\"password\":\"benchmark password\",\"token\":\"$(cat "$QV_DATA/setup.key")\"}" \
  "http://127.0.0.1:$QV_PORT/api/account" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')

trusted() { # trusted <port>: a client on the LAN gets a verified answer from https://NAME:<port>/
  [[ $(in_client curl -s --max-time 5 --cacert "$P/root.pem" -o /dev/null -w '%{http_code}' \
    "https://$NAME:$1/") == 200 ]]
}
started=$(now_ms)
reply=$(in_host curl -s -H 'Content-Type: application/json' -H "Authorization: Bearer $token" \
  -d "{\"kind\":\"dashboard\",\"listen\":18443,\"external\":443,\"protocol\":\"tcp\",\"automatic\":false,\"firewall\":false,\"hostname\":\"$NAME\"}" \
  "http://127.0.0.1:$QV_PORT/api/network")
[[ $reply == *'"id"'* ]] || {
  echo "publication failed: $reply" >&2
  exit 1
}
for ((i = 0; i < 600; i++)); do
  trusted 18443 && break
  sleep 0.1
done
trusted 18443 || {
  echo "no trusted answer; see $QV_DATA/tls/https.log" >&2
  exit 1
}
first_trusted_ms=$(($(now_ms) - started))

# The same Caddy, certificate and routes straight on the LAN address (no forwarder, no PROXY line).
python3 - "$QV_DATA/tls" <<'PY'
import json, sys
tls = sys.argv[1]
config = json.load(open(tls + "/caddy.json"))
config["logging"]["logs"]["default"]["writer"]["filename"] = tls + "/direct.log"
http = config["apps"]["http"]
http["https_port"] = 18444
server = http["servers"]["dashboard"]
server["listen"] = ["192.168.77.10:18444"]
del server["listener_wrappers"]
json.dump(config, open(tls + "/direct.json", "w"))
PY
ip netns exec "$HOST_NS" env HOME="$WORK" "$QV_DATA/tls/caddy" run --config "$QV_DATA/tls/direct.json" >"$WORK/direct.log" 2>&1 &
PIDS+=("$!")
for ((i = 0; i < 100; i++)); do
  trusted 18444 && break
  sleep 0.1
done
trusted 18444 || {
  cat "$WORK/direct.log" "$QV_DATA/tls/direct.log" >&2
  exit 1
}

rps() { # rps <port>: wrk's requests per second to the overview, signed in
  in_client wrk -t2 -c32 -d"${SECONDS_PER_RUN}s" -H "Authorization: Bearer $token" \
    "https://$NAME:$1/api/overview" | awk '/^Requests\/sec:/ { print $2 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
edge_runs=() direct_runs=()
for ((r = 0; r < RUNS; r++)); do
  edge_runs+=("$(rps 18443)")
  direct_runs+=("$(rps 18444)")
done
edge=$(printf '%s\n' "${edge_runs[@]}" | median)
direct=$(printf '%s\n' "${direct_runs[@]}" | median)

{
  printf 'measure\tedge\tbaseline\n'
  printf 'apply to first trusted answer ms\t%s\t-\n' "$first_trusted_ms"
  printf 'HTTPS overview requests/s (median of %s)\t%s\t%s (same Caddy, no forwarder or PROXY line)\n' \
    "$RUNS" "$edge" "$direct"
} | column -t -s $'\t'
summary "edge apply to trusted answer ms" "$first_trusted_ms" "-" "-" "reported"
summary "edge HTTPS overview req/s" "$edge" "$direct" "$(ratio "$edge" "$direct")" \
  ">= 0.8x direct Caddy: $(at_least "$(awk -v a="$edge" -v b="$direct" 'BEGIN { print a / b }')" 0.8)"
