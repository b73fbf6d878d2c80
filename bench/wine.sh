#!/usr/bin/env bash
# The Windows edition's controller under Wine next to the Linux build in the same run: wrk on
# GET / and on the session-checked overview. A figure to watch, not a goal.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

DURATION=${BENCH_DURATION:-10s}
WRK=(wrk -t2 -c64 -d"$DURATION")
WIN_BUILD=$ROOT/build/windows
# Debian's wine64 package keeps the 64-bit loader off PATH
WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)

build_targets quorvelin
# The controller protects its data directory through whoami and icacls and asks wsl for the
# overview: Wine's own whoami gives no usable SID, so the tests' stand-ins are first on WINEPATH.
QV_WINDOWS_AGENT=none "$ROOT/scripts/build" windows quorvelin fake_whoami fake_icacls fake_wsl \
  >"$WORK/windows-build.log" 2>&1 || {
  cat "$WORK/windows-build.log" >&2
  exit 1
}

# rps <url> [header]
rps() {
  local url=$1
  shift
  if (($#)); then "${WRK[@]}" -H "$1" "$url"; else "${WRK[@]}" "$url"; fi | awk '/^Requests\/sec:/ { print $2 }'
}

# The Linux controller (bench build), then the same data directory layout under Wine.
start_controller
linux_port=$QV_PORT
linux_token=$(create_owner)

FAKES=$WIN_BUILD/tests/windows/fakes
export WINEPREFIX=$WIN_BUILD/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPATH="Z:${FAKES//\//\\}"
unset DISPLAY
[[ -f $WINEPREFIX/system.reg ]] || "$WINE" wineboot -i >/dev/null 2>&1
stop_wine() { wineserver -k 2>/dev/null || true; }
trap 'stop_wine; cleanup' EXIT
QV_DATA=$(mktemp -d "$WORK/wine-data.XXXXXX")
QV_PORT=$(free_port)
"$WINE" "$WIN_BUILD/quorvelin.exe" serve --data-dir "Z:${QV_DATA//\//\\}" --port "$QV_PORT" 2>>"$WORK/wine.log" &
PIDS+=("$!")
wait_ok "http://127.0.0.1:$QV_PORT/" || {
  cat "$WORK/wine.log" >&2
  exit 1
}
wine_port=$QV_PORT
wine_token=$(create_owner)

echo "wrk -t2 -c64 -d$DURATION; $(nproc) cores"
printf '%-30s %12s %12s %8s\n' target linux_req/s wine_req/s wine/linux
row() {
  local label=$1 path=$2 linux_header=${3:-} wine_header=${4:-} l w r
  l=$(rps "http://127.0.0.1:$linux_port$path" ${linux_header:+"$linux_header"})
  w=$(rps "http://127.0.0.1:$wine_port$path" ${wine_header:+"$wine_header"})
  r=$(ratio "$w" "$l")
  printf '%-30s %12.0f %12.0f %8s\n' "$label" "$l" "$w" "$r"
  summary "wine $label" "$(printf '%.0f req/s' "$w")" "$(printf 'linux %.0f req/s' "$l")" "$r" "none (a figure to watch)"
}
row "GET /" /
row "GET /api/overview (token)" /api/overview "Authorization: Bearer $linux_token" "Authorization: Bearer $wine_token"
