# Shared by the bench/*.sh scripts (sourced, not run): building, starting and stopping the
# controller and nginx on free loopback ports, and the SUMMARY lines bench/run collects.
# shellcheck shell=bash

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$BENCH_DIR/.." && pwd)
BIN=${QV_BENCH_BIN:-$ROOT/build/bench} # another build only to try a script out
QV=$BIN/quorvelin
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench.XXXXXX")
# nginx workers run as nobody when started by root: they need to pass through to their page
chmod 711 "$WORK"
PIDS=()

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Builds the given bench-flavour targets unless bench/run already did.
build_targets() {
  [[ ${QV_BENCH_BUILT:-0} == 1 ]] && return 0
  "$ROOT/scripts/build" bench "$@" >"$WORK/build.log" 2>&1 || {
    cat "$WORK/build.log" >&2
    return 1
  }
}

# A loopback port nothing listens on right now, below the ephemeral range (32768 and up) so that
# no client connection of a running benchmark holds it.
free_port() {
  local port
  while :; do
    port=$((10000 + RANDOM % 22000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

# Waits until GET <url> answers 200 (at most 20 s).
wait_ok() {
  local url=$1 i
  for ((i = 0; i < 2000; i++)); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "$url") == 200 ]] && return 0
    sleep 0.01
  done
  echo "no answer from $url" >&2
  return 1
}

# Starts the controller on a fresh data directory; sets QV_PID, QV_PORT, QV_DATA.
start_controller() {
  QV_DATA=$(mktemp -d "$WORK/data.XXXXXX")
  QV_PORT=$(free_port)
  "$QV" serve --data-dir "$QV_DATA" --port "$QV_PORT" 2>>"$WORK/controller.log" &
  QV_PID=$!
  PIDS+=("$QV_PID")
  wait_ok "http://127.0.0.1:$QV_PORT/" || {
    cat "$WORK/controller.log" >&2
    return 1
  }
}

stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Writes nginx's prefix with a config serving <file> as /index.html on <port>; prints the prefix.
nginx_prefix() {
  local file=$1 port=$2 prefix
  prefix=$(mktemp -d "$WORK/nginx.XXXXXX")
  mkdir -p "$prefix/html" "$prefix/logs" "$prefix/tmp"
  cp "$file" "$prefix/html/index.html"
  chmod -R a+rX "$prefix"
  cat >"$prefix/nginx.conf" <<CONF
worker_processes auto;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $prefix/tmp/body;
  proxy_temp_path $prefix/tmp/proxy;
  fastcgi_temp_path $prefix/tmp/fastcgi;
  uwsgi_temp_path $prefix/tmp/uwsgi;
  scgi_temp_path $prefix/tmp/scgi;
  default_type text/html;
  server {
    listen 127.0.0.1:$port;
    root $prefix/html;
    index index.html;
  }
}
CONF
  echo "$prefix"
}

# Starts nginx serving <file> on a free port; sets NGINX_PID, NGINX_PORT.
start_nginx() {
  local prefix
  NGINX_PORT=$(free_port)
  prefix=$(nginx_prefix "$1" "$NGINX_PORT")
  nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/logs/error.log" -g "daemon off;" &
  NGINX_PID=$!
  PIDS+=("$NGINX_PID")
  wait_ok "http://127.0.0.1:$NGINX_PORT/" || {
    cat "$prefix/logs/error.log" >&2
    return 1
  }
}

# Creates the owner account on the running controller; prints the session token.
create_owner() {
  local key reply
  key=$(<"$QV_DATA/setup.key")
  reply=$(curl -sf -H 'Content-Type: application/json' \
    -d "{\"username\":\"owner\",\"password\":\"$BENCH_PASSWORD\",\"token\":\"$key\"}" \
    "http://127.0.0.1:$QV_PORT/api/account")
  sed -E 's/.*"token" *: *"([0-9a-f]{64})".*/\1/' <<<"$reply"
}
BENCH_PASSWORD="correct horse battery staple"

# KiB of one field of /proc/<pid>/status, summed over the process and its children.
tree_kib() {
  local field=$1 pid=$2 total=0 p v
  for p in "$pid" $(ps -o pid= --ppid "$pid"); do
    v=$(awk -v f="$field:" '$1 == f { print $2 }' "/proc/$p/status")
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

# Prints the median of the numbers on stdin.
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# ratio <value> <baseline>: value / baseline with two decimals.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2fx\n", a / b }'
}

# at_least <value> <limit> / at_most <value> <limit>: "met" or "MISSED".
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { print (a >= b) ? "met" : "MISSED" }'; }
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b) ? "met" : "MISSED" }'; }

# summary <measure> <value> <baseline> <ratio> <goal and verdict>: one row of bench/run's table,
# kept only when bench/run asks for it.
summary() {
  local IFS=$'\t'
  echo "$*" >>"${QV_BENCH_SUMMARY:-/dev/null}"
}

# Starts the agent (bench flavour) on AGENT_PORT or a free port with state under WORK; sets AGENT_PID,
# AGENT_PORT and TOKEN. Runs inside the test services' network namespace.
start_agent() {
  AGENT_PORT=${AGENT_PORT:-$(free_port)}
  TOKEN=${TOKEN:-$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')}
  env AGENT_TOKEN="$TOKEN" AGENT_PORT="$AGENT_PORT" QUORVELIN_EDITION=local PUBLIC_BIND_IP=127.0.0.1 \
    WORKLOAD_NETWORK=qv-bench-workloads AGENT_STATE_DIR="$WORK/state" BACKUPS_DIR="$WORK/backups" \
    WORKLOAD_STORAGE_ROOT="$WORK/storage" "$BIN/quorvelin-agent" >>"$WORK/agent.log" 2>&1 &
  AGENT_PID=$!
  PIDS+=("$AGENT_PID")
  wait_ok "http://127.0.0.1:$AGENT_PORT/health" || {
    cat "$WORK/agent.log" >&2
    return 1
  }
}
