#!/usr/bin/env bash
# Projects through the controller: the time from POST /api/projects until the site answers, next
# to the agent-only creation of the same project (resolve, then POST /projects) in the same run;
# the TCP connections the controller opens to the agent per creation; and wrk on GET /api/projects
# listing 50 projects next to nginx serving the same reply. Runs
# inside the test services' network namespace, where the workload port 18742 is free for the agent.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=netns.sh
source "$(dirname "$0")/netns.sh"
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

DURATION=${BENCH_DURATION:-10s}
RUNS=${BENCH_RUNS:-5}
SITE_PORT=32000 # the first project port, free again after each deletion
build_targets quorvelin quorvelin-agent

# The install below must not register the bench controller to start with the session.
export QUORVELIN_LOCAL_TRANSIENT=1
start_controller
token=$(create_owner)
base=http://127.0.0.1:$QV_PORT
TOKEN=$(<"$QV_DATA/agent.key")
AGENT_PORT=18742
start_agent
agent=http://127.0.0.1:$AGENT_PORT
api() { curl -sf -H "Authorization: Bearer $token" -H 'Content-Type: application/json' "$@"; }
engine() { curl -sf -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' "$@"; }
now_ms() { date +%s%3N; }
field() { sed -E "s/.*\"$1\" *: *\"([^\"]*)\".*/\\1/"; }

api -d '{"mode":"desktop","memory":16384,"disk":500,"location":""}' "$base/api/install" >/dev/null
until [[ $(api "$base/api/overview" | field runtime) != installing ]]; do sleep 0.05; done
docker -H "unix://$DOCKER_SOCKET" pull -q nginx:alpine >/dev/null

body='{"name":"bench","key":"static-site","storage":1,"values":{}}'
for ((i = 0; i < RUNS; i++)); do
  start=$(now_ms)
  id=$(api -d "$body" "$base/api/projects" | field id)
  wait_ok "http://127.0.0.1:$SITE_PORT/" >/dev/null
  echo $(($(now_ms) - start)) >>"$WORK/controller.ms"
  api -d '{}' "$base/api/projects/$id/delete" >/dev/null

  start=$(now_ms)
  resolved=$(engine -d "{\"key\":\"static-site\",\"values\":{},\"publicPort\":$SITE_PORT}" "$agent/local/resolve")
  spec="${resolved%\}},\"id\":\"agentonly$i\",\"storageGb\":1,\"ports\":{\"80\":$SITE_PORT}}"
  engine -d "$spec" "$agent/projects" >/dev/null
  wait_ok "http://127.0.0.1:$SITE_PORT/" >/dev/null
  echo $(($(now_ms) - start)) >>"$WORK/agent.ms"
  engine -X DELETE "$agent/projects/agentonly$i" >/dev/null
done
controller_ms=$(median <"$WORK/controller.ms")
agent_ms=$(median <"$WORK/agent.ms")
create_ratio=$(ratio "$controller_ms" "$agent_ms")
printf 'POST /api/projects until the site answers: median %s ms vs agent-only %s ms over %d runs (%s, goal <= 1.10x: %s)\n' \
  "$controller_ms" "$agent_ms" "$RUNS" "$create_ratio" "$(at_most "${create_ratio%x}" 1.10)"

# TCP connections to the agent per project creation: the agent moves to another port and a
# counting relay (socat, one "accepting connection" line per connection) takes the workload port.
stop_pid "$AGENT_PID"
AGENT_PORT=$(free_port)
start_agent
socat -d -d "TCP-LISTEN:18742,bind=127.0.0.1,reuseaddr,fork" "TCP:127.0.0.1:$AGENT_PORT" 2>"$WORK/relay.log" &
RELAY_PID=$!
PIDS+=("$RELAY_PID")
until (exec 3<>/dev/tcp/127.0.0.1/18742) 2>/dev/null; do sleep 0.05; done
sleep 0.2
counted=$(grep -c 'accepting connection' "$WORK/relay.log" || true)
for ((i = 0; i < RUNS; i++)); do
  id=$(api -d "$body" "$base/api/projects" | field id)
  wait_ok "http://127.0.0.1:$SITE_PORT/" >/dev/null
  now=$(grep -c 'accepting connection' "$WORK/relay.log" || true)
  echo $((now - counted)) >>"$WORK/connections"
  api -d '{}' "$base/api/projects/$id/delete" >/dev/null
  counted=$(grep -c 'accepting connection' "$WORK/relay.log" || true)
done
connections=$(median <"$WORK/connections")
printf 'TCP connections to the agent per project creation: median %s (runs: %s; resolve and POST /projects, each after its own identity proof)\n' \
  "$connections" "$(paste -sd' ' "$WORK/connections")"

# 50 listed projects: one created through the controller, 49 copies of its records (the list
# reads only the records, so their containers would change nothing but the machine's load).
id=$(api -d "$body" "$base/api/projects" | field id)
sqlite3 "$QV_DATA/local.sqlite3" <<SQL
PRAGMA foreign_keys=ON;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 49)
INSERT INTO projects(id,user,name,preset,spec,root,memory,storage,status,error)
  SELECT printf('copy-%02d', i),user,name || ' ' || i,preset,spec,root,memory,storage,status,error FROM projects, n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 49)
INSERT INTO ports(port,project,internal,proto,http)
  SELECT 32000 + i,printf('copy-%02d', i),internal,proto,http FROM ports, n WHERE project = '$id';
SQL
api "$base/api/projects" >"$WORK/projects.json"
listed=$(grep -o '"preset"' "$WORK/projects.json" | wc -l)
start_nginx "$WORK/projects.json"
rps() { # <url> [header]
  local url=$1
  shift
  if (($#)); then wrk -t2 -c64 -d"$DURATION" -H "$1" "$url"; else wrk -t2 -c64 -d"$DURATION" "$url"; fi |
    awk '/^Requests\/sec:/ { print $2 }'
}
ng_list=$(rps "http://127.0.0.1:$NGINX_PORT/")
list=$(rps "$base/api/projects" "Authorization: Bearer $token")
list_ratio=$(ratio "$list" "$ng_list")
printf 'GET /api/projects (%d projects, %d bytes) %8.0f req/s vs nginx %8.0f (%s, goal >= 0.15x: %s)\n' \
  "$listed" "$(wc -c <"$WORK/projects.json")" "$list" "$ng_list" "$list_ratio" "$(at_least "${list_ratio%x}" 0.15)"
api -d '{}' "$base/api/projects/$id/delete" >/dev/null

summary "POST /api/projects to serving" "$controller_ms ms" "agent-only $agent_ms ms" "$create_ratio" \
  "<= 1.10x: $(at_most "${create_ratio%x}" 1.10)"
summary "agent connections per project creation" "$connections" "-" "-" "kept alive and reused"
summary "GET /api/projects, 50 projects" "$list req/s" "nginx $ng_list req/s" "$list_ratio" \
  ">= 0.15x: $(at_least "${list_ratio%x}" 0.15)"
