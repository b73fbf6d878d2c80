#!/usr/bin/env bash
# The engine broker next to the engine's own socket, in the same run: GET /containers/json on one
# kept-alive connection (with a plain socat relay for what any hop adds), a create-start-remove
# cycle of a project-shaped container (goal for both: the broker adds under 10 %), and a streamed
# archive PUT with the broker's peak memory against the archive's size. Runs inside the test
# services' network namespace, with their engine.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=netns.sh
source "$(dirname "$0")/netns.sh"
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

LISTS=${BENCH_LISTS:-2000}
CYCLES=${BENCH_CYCLES:-15}
ARCHIVE_MIB=${BENCH_ARCHIVE_MIB:-512}
build_targets quorvelin-agent

ENGINE=$DOCKER_SOCKET
BROKER=$WORK/control.sock
DOCKER_SOCKET=$ENGINE BROKER_SOCKET=$BROKER PUBLIC_BIND_IP=127.0.0.1 CONTAINER_STORAGE_SIZE=none \
  WORKLOAD_STORAGE_ROOT=$WORK/storage "$BIN/quorvelin-agent" broker >>"$WORK/broker.log" 2>&1 &
BROKER_PID=$!
PIDS+=("$BROKER_PID")
for ((i = 0; i < 400; i++)); do
  [[ -S $BROKER ]] && break
  sleep 0.05
done
[[ -S $BROKER ]] || { cat "$WORK/broker.log" >&2; exit 1; }

# api <socket> <method> <target> [body]: the reply's status code.
api() {
  local socket=$1 method=$2 target=$3
  shift 3
  curl -s -o /dev/null -w '%{http_code}' --unix-socket "$socket" -X "$method" -H 'Content-Type: application/json' \
    "$@" "http://engine$target"
}
now_ns() { date +%s%N; }

api "$ENGINE" POST '/images/create?fromImage=busybox&tag=stable' >/dev/null
# Ten managed containers, so the list has something to filter.
for ((i = 0; i < 10; i++)); do
  api "$ENGINE" DELETE "/containers/qv-benchlist$i?force=1" >/dev/null
  api "$ENGINE" POST "/containers/create?name=qv-benchlist$i" \
    -d "{\"Image\":\"busybox:stable\",\"Cmd\":[\"true\"],\"Labels\":{\"quorvelin.project\":\"benchlist$i\"}}" >/dev/null
done

# list_rate <socket>: GET /containers/json per second over LISTS requests on one connection.
list_rate() {
  local urls=() start end i
  for ((i = 0; i < LISTS; i++)); do urls+=("http://engine/containers/json?all=1"); done
  start=$(now_ns)
  curl -sf --unix-socket "$1" "${urls[@]}" >/dev/null
  end=$(now_ns)
  awk -v n="$LISTS" -v ns="$((end - start))" 'BEGIN { printf "%.0f\n", n / (ns / 1e9) }'
}
# A plain byte relay between the same two sockets: the least any hop adds.
rm -f "$WORK/relay.sock"
socat "UNIX-LISTEN:$WORK/relay.sock,fork" "UNIX-CONNECT:$ENGINE" &
PIDS+=("$!")
for ((i = 0; i < 200; i++)); do
  [[ -S $WORK/relay.sock ]] && break
  sleep 0.05
done
list_rate "$BROKER" >/dev/null # warm both paths once
direct_list=$(list_rate "$ENGINE")
broker_list=$(list_rate "$BROKER")
relay_list=$(list_rate "$WORK/relay.sock")

# The body as the broker sends it on, so both paths give the engine the same work.
BODY='{"Image":"busybox:stable","Cmd":["sleep","600"],"Labels":{"quorvelin.project":"benchcycle"},
"HostConfig":{"NetworkMode":"none","Memory":134217728,"MemorySwap":134217728,"NanoCpus":1000000000,
"PidsLimit":256,"RestartPolicy":{"Name":"unless-stopped"},"SecurityOpt":["no-new-privileges"],
"LogConfig":{"Type":"json-file","Config":{"max-size":"10m","max-file":"3"}}}}'
# cycle_ms <socket>: one create, start and forced removal of qv-benchcycle, in milliseconds.
cycle_ms() {
  local start end codes
  start=$(now_ns)
  codes=$(api "$1" POST '/containers/create?name=qv-benchcycle' -d "$BODY")
  codes+=" $(api "$1" POST /containers/qv-benchcycle/start)"
  codes+=" $(api "$1" DELETE '/containers/qv-benchcycle?force=1&v=1')"
  end=$(now_ns)
  [[ $codes == "201 204 204" ]] || { echo "cycle through $1 answered $codes" >&2; exit 1; }
  awk -v ns="$((end - start))" 'BEGIN { printf "%.1f\n", ns / 1e6 }'
}
api "$ENGINE" DELETE '/containers/qv-benchcycle?force=1' >/dev/null
: >"$WORK/direct.ms"
: >"$WORK/broker.ms"
for ((i = 0; i < CYCLES; i++)); do # interleaved, so a busy moment weighs on both
  cycle_ms "$ENGINE" >>"$WORK/direct.ms"
  cycle_ms "$BROKER" >>"$WORK/broker.ms"
done
direct_cycle=$(median <"$WORK/direct.ms")
broker_cycle=$(median <"$WORK/broker.ms")

# The archive: one file of zeros inside a container's tmpfs, so no disk is written.
api "$ENGINE" DELETE '/containers/qv-benchtar?force=1' >/dev/null
api "$ENGINE" POST '/containers/create?name=qv-benchtar' -d "{\"Image\":\"busybox:stable\",\"Cmd\":[\"sleep\",\"600\"],
  \"Labels\":{\"quorvelin.project\":\"benchtar\"},\"HostConfig\":{\"Tmpfs\":{\"/scratch\":\"size=$((ARCHIVE_MIB + 64))m\"}}}" >/dev/null
api "$ENGINE" POST /containers/qv-benchtar/start >/dev/null
mkdir -p "$WORK/tar"
truncate -s "${ARCHIVE_MIB}M" "$WORK/tar/big.bin"
# put_s <socket>: seconds for the archive's PUT.
put_s() {
  local start end code
  start=$(now_ns)
  code=$(tar -C "$WORK/tar" -cf - big.bin |
    curl -s -o /dev/null -w '%{http_code}' --unix-socket "$1" -T - -H 'Content-Type: application/x-tar' \
      'http://engine/containers/qv-benchtar/archive?path=/scratch')
  end=$(now_ns)
  [[ $code == 200 ]] || { echo "archive PUT through $1 answered $code" >&2; exit 1; }
  awk -v ns="$((end - start))" 'BEGIN { printf "%.2f\n", ns / 1e9 }'
}
peak_before=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$BROKER_PID/status")
direct_put=$(put_s "$ENGINE")
broker_put=$(put_s "$BROKER")
peak_after=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$BROKER_PID/status")
grown=$((peak_after - peak_before))
archive_kib=$((ARCHIVE_MIB * 1024))

for ((i = 0; i < 10; i++)); do api "$ENGINE" DELETE "/containers/qv-benchlist$i?force=1" >/dev/null; done
api "$ENGINE" DELETE '/containers/qv-benchtar?force=1' >/dev/null

list_ratio=$(ratio "$direct_list" "$broker_list")
cycle_ratio=$(ratio "$broker_cycle" "$direct_cycle")
list_goal=$(at_most "$(awk -v a="$direct_list" -v b="$broker_list" 'BEGIN { print a / b }')" 1.10)
cycle_goal=$(at_most "$(awk -v a="$broker_cycle" -v b="$direct_cycle" 'BEGIN { print a / b }')" 1.10)
printf 'GET /containers/json   broker %7.0f req/s vs engine %7.0f req/s: time per request %s (goal < 1.10x: %s); socat relay %s\n' \
  "$broker_list" "$direct_list" "$list_ratio" "$list_goal" "$(ratio "$direct_list" "$relay_list")"
printf 'create-start-remove    broker %7.1f ms vs engine %7.1f ms (median of %d): %s (goal < 1.10x: %s)\n' \
  "$broker_cycle" "$direct_cycle" "$CYCLES" "$cycle_ratio" "$cycle_goal"
# The kernel's resident counters are approximate to a few hundred KiB either way.
printf 'archive PUT %d MiB     broker %.2f s vs engine %.2f s (%s); broker peak memory %d KiB before, %d KiB after (%+d KiB, %s of the archive)\n' \
  "$ARCHIVE_MIB" "$broker_put" "$direct_put" "$(ratio "$broker_put" "$direct_put")" "$peak_before" "$peak_after" \
  "$grown" "$(awk -v a="$grown" -v b="$archive_kib" 'BEGIN { printf "%.4f", a / b }')"
summary "broker GET /containers/json (time/request)" "${broker_list}/s" "${direct_list}/s" "$list_ratio" "<1.10x $list_goal"
summary "broker create-start-remove" "${broker_cycle}ms" "${direct_cycle}ms" "$cycle_ratio" "<1.10x $cycle_goal"
summary "broker archive PUT peak memory growth" "${grown}KiB" "${archive_kib}KiB" \
  "$(ratio "$grown" "$archive_kib")" "bounded"
