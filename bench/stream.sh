#!/usr/bin/env bash
# The statistics relay: N projects, each watched by V dashboards through the controller, from an
# engine stand-in on the workload port that sends S samples per second per stream. Figures: the
# controller's CPU per project per minute (its one upstream, the fan-out to V sockets and the
# periodic session checks), next to the stand-in's own CPU for producing the same streams; and
# the number of upstream streams the stand-in served (one per project when sharing works).
# Runs inside the test services' network namespace, where the workload port is ours alone.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=netns.sh
source "$(dirname "$0")/netns.sh"
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
build_targets quorvelin qv_stream_probe

PROJECTS=${QV_STREAM_PROJECTS:-50}
VIEWERS=${QV_STREAM_VIEWERS:-2}
RATE=${QV_STREAM_RATE:-1}
WINDOW=${QV_BENCH_SECONDS:-30}
WARMUP=3
PROBE=$BIN/bench/qv_stream_probe

# CPU clock ticks (user + system) a process has used so far.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ms_per_project_minute() { # <ticks> <seconds>
  awk -v t="$1" -v s="$2" -v n="$PROJECTS" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.1f\n", t * 1000 / hz / n * 60 / s }'
}

start_controller
token=$(create_owner)
for ((i = 0; i < PROJECTS; i++)); do echo "bench$i"; done >"$WORK/projects"
{
  echo "BEGIN;"
  while read -r id; do
    echo "INSERT INTO projects(id,user,name,preset,spec,root,memory,storage,status)" \
      "SELECT '$id',id,'$id','custom',x'7b7d','/srv',128,1024,'running' FROM users WHERE role='owner';"
  done <"$WORK/projects"
  echo "COMMIT;"
} | sqlite3 "$QV_DATA/local.sqlite3"

"$PROBE" engine "$QV_DATA/agent.key" "$RATE" >"$WORK/engine.out" 2>>"$WORK/engine.log" &
ENGINE_PID=$!
PIDS+=("$ENGINE_PID")
for ((i = 0; i < 200; i++)); do
  (exec 3<>/dev/tcp/127.0.0.1/18742) 2>/dev/null && break
  sleep 0.05
done

"$PROBE" viewers "$QV_PORT" "$token" "$WORK/projects" "$VIEWERS" $((WARMUP + WINDOW + 2)) >"$WORK/viewers.out" &
VIEWERS_PID=$!
sleep "$WARMUP"
qv0=$(cpu_ticks "$QV_PID")
en0=$(cpu_ticks "$ENGINE_PID")
sleep "$WINDOW"
qv1=$(cpu_ticks "$QV_PID")
en1=$(cpu_ticks "$ENGINE_PID")
wait "$VIEWERS_PID"
stop_pid "$ENGINE_PID"
samples=$(<"$WORK/viewers.out")
upstreams=$(<"$WORK/engine.out")

controller=$(ms_per_project_minute $((qv1 - qv0)) "$WINDOW")
engine=$(ms_per_project_minute $((en1 - en0)) "$WINDOW")
printf '%d projects x %d viewers, %s samples/s: controller %s ms CPU per project per minute, ' \
  "$PROJECTS" "$VIEWERS" "$RATE" "$controller"
printf 'engine stand-in %s (%s); %d upstream streams; %d samples received\n' \
  "$engine" "$(ratio "$controller" "$engine")" "$upstreams" "$samples"
summary "stats relay CPU ms/project/min" "$controller" "$engine" "$(ratio "$controller" "$engine")" \
  "$upstreams upstreams for $PROJECTS projects: $( ((upstreams == PROJECTS)) && echo met || echo MISSED)"
