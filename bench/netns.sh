# Sourced first by the agent benchmarks: runs the benchmark again inside the test services'
# network namespace, where the agent finds its Docker engine. (Sourced without arguments, so
# "$@" is the benchmark's own.)
# shellcheck shell=bash
if [[ ${QV_IN_TEST_NETNS:-0} != 1 ]]; then
  qv_root=$(cd "$(dirname "$0")/.." && pwd)
  "$qv_root/scripts/test-services" start >/dev/null
  exec "$qv_root/scripts/test-services" run env QV_IN_TEST_NETNS=1 "$0" "$@"
fi
