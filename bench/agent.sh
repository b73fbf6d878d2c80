#!/usr/bin/env bash
# The project agent: idle resident memory; wrk on GET /health and an authenticated
# GET /local/catalog next to nginx serving the same bytes; the time from POST /projects to a
# ready static site next to `docker run -d` of the same image plus a port probe; and resident
# memory with 20 running projects. Runs inside the test services' network namespace, where the
# agent finds its Docker engine.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=netns.sh
source "$(dirname "$0")/netns.sh"
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

DURATION=${BENCH_DURATION:-10s}
GOAL_KIB=10240
build_targets quorvelin-agent

# rps <url> [header]: requests per second over DURATION.
rps() {
  local url=$1
  shift
  if (($#)); then wrk -t2 -c64 -d"$DURATION" -H "$1" "$url"; else wrk -t2 -c64 -d"$DURATION" "$url"; fi |
    awk '/^Requests\/sec:/ { print $2 }'
}

start_agent
sleep 1
idle=$(tree_kib VmRSS "$AGENT_PID")
idle_anon=$(tree_kib RssAnon "$AGENT_PID")
auth="Authorization: Bearer $TOKEN"
curl -sf "http://127.0.0.1:$AGENT_PORT/health" >"$WORK/health.json"
curl -sf -H "$auth" "http://127.0.0.1:$AGENT_PORT/local/catalog" >"$WORK/catalog.json"

start_nginx "$WORK/health.json"
ng_health=$(rps "http://127.0.0.1:$NGINX_PORT/")
health=$(rps "http://127.0.0.1:$AGENT_PORT/health")
stop_pid "$NGINX_PID"
start_nginx "$WORK/catalog.json"
ng_catalog=$(rps "http://127.0.0.1:$NGINX_PORT/")
catalog=$(rps "http://127.0.0.1:$AGENT_PORT/local/catalog" "$auth")
sleep 1
after=$(tree_kib VmRSS "$AGENT_PID")

printf 'agent idle VmRSS %d KiB (anonymous %d KiB; goal < 10 MiB: %s), after the bursts %d KiB\n' \
  "$idle" "$idle_anon" "$(at_most "$idle" "$GOAL_KIB")" "$after"
printf 'GET /health          %8.0f req/s vs nginx %8.0f (%s)\n' "$health" "$ng_health" "$(ratio "$health" "$ng_health")"
printf 'GET /local/catalog   %8.0f req/s vs nginx %8.0f (%s), %d bytes\n' "$catalog" "$ng_catalog" \
  "$(ratio "$catalog" "$ng_catalog")" "$(wc -c <"$WORK/catalog.json")"
DOCKER=(docker -H "unix://$DOCKER_SOCKET")
now_ms() { date +%s%3N; }
# Waits until 127.0.0.1:<port> serves HTTP 200 on /.
wait_port() { wait_ok "http://127.0.0.1:$1/" >/dev/null; }
project_body() { # <id> <public port>
  printf '{"id":"%s","image":"nginx:alpine","httpPort":80,"cpuLimit":0.5,"memLimitMb":64,' "$1"
  printf '"volumePath":"/usr/share/nginx/html","ports":{"80":%d}}' "$2"
}
runs=${BENCH_RUNS:-5}
"${DOCKER[@]}" pull -q nginx:alpine >/dev/null
for ((i = 0; i < runs; i++)); do
  port=$(free_port)
  start=$(now_ms)
  "${DOCKER[@]}" run -d --name "qv-bench-plain-$i" -p "127.0.0.1:$port:80" nginx:alpine >/dev/null
  wait_port "$port"
  echo $(($(now_ms) - start)) >>"$WORK/plain.ms"
  "${DOCKER[@]}" rm -f "qv-bench-plain-$i" >/dev/null

  # The same with the steps a project adds: a pull that asks the registry, and its own network.
  port=$(free_port)
  start=$(now_ms)
  "${DOCKER[@]}" pull -q nginx:alpine >/dev/null
  "${DOCKER[@]}" network create "qv-bench-net-$i" >/dev/null
  "${DOCKER[@]}" run -d --name "qv-bench-plain-$i" --network "qv-bench-net-$i" -p "127.0.0.1:$port:80" \
    nginx:alpine >/dev/null
  wait_port "$port"
  echo $(($(now_ms) - start)) >>"$WORK/steps.ms"
  "${DOCKER[@]}" rm -f "qv-bench-plain-$i" >/dev/null
  "${DOCKER[@]}" network rm "qv-bench-net-$i" >/dev/null

  port=$(free_port)
  start=$(now_ms)
  curl -sf -H "$auth" -H 'Content-Type: application/json' -d "$(project_body "bench$i" "$port")" \
    "http://127.0.0.1:$AGENT_PORT/projects" >/dev/null
  wait_port "$port"
  echo $(($(now_ms) - start)) >>"$WORK/serving.ms"
  until curl -sf -H "$auth" "http://127.0.0.1:$AGENT_PORT/projects/bench$i/state" | grep -q '"ready":true'; do
    sleep 0.02
  done
  echo $(($(now_ms) - start)) >>"$WORK/agent.ms"
  curl -sf -X DELETE -H "$auth" "http://127.0.0.1:$AGENT_PORT/projects/bench$i" >/dev/null
done
plain_ms=$(median <"$WORK/plain.ms")
agent_ms=$(median <"$WORK/agent.ms")
serving_ms=$(median <"$WORK/serving.ms")
ready_ratio=$(ratio "$agent_ms" "$plain_ms")
serving_ratio=$(ratio "$serving_ms" "$plain_ms")
# `ready` also needs 3 s since the container started (no health check), so it cannot come sooner.
printf 'POST /projects to ready: median %s ms vs docker run -d + probe %s ms (%s, goal <= 1.3x: %s; ready waits 3 s by rule)\n' \
  "$agent_ms" "$plain_ms" "$ready_ratio" "$(at_most "${ready_ratio%x}" 1.3)"
steps_ms=$(median <"$WORK/steps.ms")
printf 'POST /projects to the site answering: median %s ms (%s); docker pull + network create + run + probe %s ms (%s)\n' \
  "$serving_ms" "$serving_ratio" "$steps_ms" "$(ratio "$serving_ms" "$steps_ms")"

for ((i = 0; i < 20; i++)); do
  curl -sf -H "$auth" -H 'Content-Type: application/json' -d "$(project_body "many$i" "$(free_port)")" \
    "http://127.0.0.1:$AGENT_PORT/projects" >/dev/null
done
curl -sf -H "$auth" "http://127.0.0.1:$AGENT_PORT/host/containers" >/dev/null
sleep 1
with20=$(tree_kib VmRSS "$AGENT_PID")
printf 'agent VmRSS with 20 running projects %d KiB (goal < 20 MiB: %s)\n' "$with20" "$(at_most "$with20" 20480)"
for ((i = 0; i < 20; i++)); do
  curl -sf -X DELETE -H "$auth" "http://127.0.0.1:$AGENT_PORT/projects/many$i" >/dev/null
done

summary "agent POST /projects to ready" "$agent_ms ms" "docker run + probe $plain_ms ms" "$ready_ratio" \
  "<= 1.3x: $(at_most "${ready_ratio%x}" 1.3)"
summary "agent POST /projects to serving" "$serving_ms ms" "docker run + probe $plain_ms ms" "$serving_ratio" \
  "<= 1.3x: $(at_most "${serving_ratio%x}" 1.3)"
summary "agent memory, 20 projects" "$with20 KiB" "-" "-" "< 20 MiB: $(at_most "$with20" 20480)"
summary "agent memory, idle (VmRSS)" "$idle KiB" "-" "-" "< 10 MiB: $(at_most "$idle" "$GOAL_KIB")"
summary "agent GET /health" "$health req/s" "nginx $ng_health req/s" "$(ratio "$health" "$ng_health")" "-"
summary "agent GET /local/catalog (token)" "$catalog req/s" "nginx $ng_catalog req/s" \
  "$(ratio "$catalog" "$ng_catalog")" "-"
