#!/usr/bin/env bash
# Agent backups and imports: a backup of a volume holding 256 MiB of mixed files (half random
# media-like files, half small text files) next to `docker run` of busybox `tar c | gzip -6` on
# the same volume; a 1 GiB tar imported as a chunked stream and eight zip uploads at once, each
# next to `docker cp -` of the same bytes into containers of the same engine, with the agent's
# peak resident memory. Runs inside the test services' network namespace.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=netns.sh
source "$(dirname "$0")/netns.sh"
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

build_targets quorvelin-agent
DOCKER=(docker -H "unix://$DOCKER_SOCKET")
RUNS=${BENCH_RUNS:-3}
ID=benchfiles
VOLUME=qv-vol-$ID
now_ms() { date +%s%3N; }
api() { # <method> <path> [curl args...]
  local method=$1 path=$2
  shift 2
  curl -sf -X "$method" -H "Authorization: Bearer $TOKEN" "$@" "http://127.0.0.1:$AGENT_PORT$path"
}

start_agent
api POST /projects -H 'Content-Type: application/json' \
  -d "{\"id\":\"$ID\",\"image\":\"busybox:stable\",\"cpuLimit\":1,\"memLimitMb\":64,\"volumePath\":\"/data\",\"startStopped\":true,\"command\":[\"sleep\",\"1000000\"]}" >/dev/null
# shellcheck disable=SC2016 # the script runs in the container's shell
"${DOCKER[@]}" run --rm -v "$VOLUME:/vol" busybox:stable sh -c '
  cd /vol
  for i in $(seq 1 32); do head -c 4194304 /dev/urandom > media$i.bin; done
  for d in $(seq 1 32); do
    mkdir -p src/d$d
    for f in $(seq 1 64); do seq $((d * f)) 1000000 | head -c 65536 > src/d$d/f$f.txt; done
  done'

for ((i = 0; i < RUNS; i++)); do
  start=$(now_ms)
  "${DOCKER[@]}" run --rm -v "$VOLUME:/vol:ro" busybox:stable sh -c 'tar c -C / vol | gzip -6' >"$WORK/plain.tar.gz"
  echo $(($(now_ms) - start)) >>"$WORK/plain.ms"
  start=$(now_ms)
  api POST "/projects/$ID/backups" -H 'Content-Type: application/json' -d "{\"backupId\":\"b$i\"}" >/dev/null
  echo $(($(now_ms) - start)) >>"$WORK/backup.ms"
  backup_bytes=$(stat -c %s "$WORK/backups/$ID/b$i.tar.gz")
  api DELETE "/projects/$ID/backups/b$i" >/dev/null
done
plain_ms=$(median <"$WORK/plain.ms")
backup_ms=$(median <"$WORK/backup.ms")
# Throughput ratio: the same bytes, so baseline time over our time.
backup_ratio=$(ratio "$plain_ms" "$backup_ms")
printf 'backup of 256 MiB: median %s ms (%s bytes) vs busybox tar | gzip -6 %s ms (%s bytes): throughput %s (goal >= 0.9x: %s)\n' \
  "$backup_ms" "$backup_bytes" "$plain_ms" "$(stat -c %s "$WORK/plain.tar.gz")" "$backup_ratio" \
  "$(at_least "${backup_ratio%x}" 0.9)"

# docker cp - of a tar into a stopped container with a fresh volume at /vol; prints the ms taken.
docker_cp_ms() { # <tar> <name>
  local tar=$1 name=$2 start ms
  "${DOCKER[@]}" volume create "$name" >/dev/null
  "${DOCKER[@]}" create --name "$name" -v "$name:/vol" busybox:stable true >/dev/null
  start=$(now_ms)
  "${DOCKER[@]}" cp - "$name:/" <"$tar"
  ms=$(($(now_ms) - start))
  "${DOCKER[@]}" rm -f "$name" >/dev/null
  "${DOCKER[@]}" volume rm "$name" >/dev/null
  echo "$ms"
}
# MB/s (10^6 bytes) of <bytes> in <ms>.
mb_per_s() { awk -v b="$1" -v ms="$2" 'BEGIN { printf "%.0f\n", (ms > 0) ? b / ms / 1000 : 0 }'; }

# A fresh agent, so its peak resident memory is the imports' alone. Each run imports the same
# tar into a new project's empty volume, as `docker cp -` copies it into a new container's, so
# both read it from the page cache and neither replaces data (replacing journals the old data
# first: the last run imports once more over its own files).
api DELETE "/projects/$ID" >/dev/null
stop_pid "$AGENT_PID"
start_agent
sleep 1
before=$(tree_kib VmRSS "$AGENT_PID")
mkdir -p "$WORK/import/vol"
for i in 1 2 3 4; do head -c 268435456 /dev/urandom >"$WORK/import/vol/part$i.bin"; done
tar c -C "$WORK/import" vol >"$WORK/import.tar"
rm -rf "$WORK/import"
import_bytes=$(stat -c %s "$WORK/import.tar")
import_once() { # <project id>: prints the ms taken
  local start
  start=$(now_ms)
  api POST "/projects/$1/volume/import?storageGb=2" -T - -H 'Expect:' -H 'Content-Type: application/x-tar' \
    <"$WORK/import.tar" >/dev/null
  echo $(($(now_ms) - start))
}
for ((i = 0; i < RUNS; i++)); do
  docker_cp_ms "$WORK/import.tar" "qv-bench-cp-$i" >>"$WORK/cp.ms"
  api POST /projects -H 'Content-Type: application/json' \
    -d "{\"id\":\"$ID-i$i\",\"image\":\"busybox:stable\",\"cpuLimit\":1,\"memLimitMb\":64,\"volumePath\":\"/data\",\"startStopped\":true,\"command\":[\"sleep\",\"1000000\"]}" >/dev/null
  import_once "$ID-i$i" >>"$WORK/import.ms"
  if ((i == RUNS - 1)); then replace_ms=$(import_once "$ID-i$i"); fi
  api DELETE "/projects/$ID-i$i" >/dev/null
done
peak=$(tree_kib VmHWM "$AGENT_PID")
growth=$((peak - before))
import_ms=$(median <"$WORK/import.ms")
cp_ms=$(median <"$WORK/cp.ms")
import_ratio=$(ratio "$cp_ms" "$import_ms")
printf 'import of 1 GiB: median %s ms (%s MB/s) vs docker cp - %s ms (%s MB/s): throughput %s (goal >= 0.5x: %s)\n' \
  "$import_ms" "$(mb_per_s "$import_bytes" "$import_ms")" "$cp_ms" "$(mb_per_s "$import_bytes" "$cp_ms")" \
  "$import_ratio" "$(at_least "${import_ratio%x}" 0.5)"
printf 'import of 1 GiB over 1 GiB of older files (journaled first): %s ms\n' "$replace_ms"
printf 'import memory: VmRSS before %d KiB, peak %d KiB, growth %d KiB (goal < 32 MiB: %s)\n' \
  "$before" "$peak" "$growth" "$(at_most "$growth" 32768)"
rm -f "$WORK/import.tar"

# Eight zip uploads of 90 MiB at once, one per project: each is held in a file, not in memory.
# The baseline copies the same files as a tar into eight containers at once with `docker cp -`;
# each run times both, and the medians are compared.
stop_pid "$AGENT_PID"
start_agent
mkdir -p "$WORK/zip"
for i in 1 2; do head -c 47185920 /dev/urandom >"$WORK/zip/part$i.bin"; done
(cd "$WORK/zip" && zip -q -0 "$WORK/upload.zip" part1.bin part2.bin)
tar c -C "$WORK" zip >"$WORK/upload.tar"
zip_bytes=$((8 * $(stat -c %s "$WORK/upload.zip")))
sleep 1
before=$(tree_kib VmRSS "$AGENT_PID")
for ((r = 0; r < RUNS; r++)); do
  start=$(now_ms)
  copies=()
  for i in $(seq 1 8); do
    docker_cp_ms "$WORK/upload.tar" "qv-bench-zcp-$i" >/dev/null &
    copies+=($!)
  done
  for pid in "${copies[@]}"; do wait "$pid"; done
  echo $(($(now_ms) - start)) >>"$WORK/zcp.ms"
  for i in $(seq 1 8); do
    api POST /projects -H 'Content-Type: application/json' \
      -d "{\"id\":\"$ID-z$r-$i\",\"image\":\"busybox:stable\",\"cpuLimit\":1,\"memLimitMb\":64,\"volumePath\":\"/data\",\"startStopped\":true,\"command\":[\"sleep\",\"1000000\"]}" >/dev/null
  done
  start=$(now_ms)
  uploads=()
  for i in $(seq 1 8); do
    api POST "/projects/$ID-z$r-$i/files?path=/data" --data-binary "@$WORK/upload.zip" -H 'Expect:' \
      -H 'Content-Type: application/zip' >/dev/null &
    uploads+=($!)
  done
  for pid in "${uploads[@]}"; do wait "$pid"; done
  echo $(($(now_ms) - start)) >>"$WORK/zip.ms"
  for i in $(seq 1 8); do api DELETE "/projects/$ID-z$r-$i" >/dev/null; done
done
zip_growth=$(($(tree_kib VmHWM "$AGENT_PID") - before))
zip_ms=$(median <"$WORK/zip.ms")
zip_cp_ms=$(median <"$WORK/zcp.ms")
zip_ratio=$(ratio "$zip_cp_ms" "$zip_ms")
printf '8 parallel zip uploads of 90 MiB: median %s ms (%s MB/s) vs 8 parallel docker cp - %s ms (%s MB/s): throughput %s (goal >= 0.5x: %s)\n' \
  "$zip_ms" "$(mb_per_s "$zip_bytes" "$zip_ms")" "$zip_cp_ms" "$(mb_per_s "$zip_bytes" "$zip_cp_ms")" \
  "$zip_ratio" "$(at_least "${zip_ratio%x}" 0.5)"
printf 'zip upload memory: peak growth %d KiB (goal < 64 MiB: %s)\n' "$zip_growth" "$(at_most "$zip_growth" 65536)"

summary "agent backup of 256 MiB" "$backup_ms ms" "busybox tar|gzip -6 $plain_ms ms" "$backup_ratio" \
  ">= 0.9x: $(at_least "${backup_ratio%x}" 0.9)"
summary "agent 1 GiB import" "$import_ms ms" "docker cp - $cp_ms ms" "$import_ratio" \
  ">= 0.5x: $(at_least "${import_ratio%x}" 0.5)"
summary "agent 1 GiB import, memory growth" "$growth KiB" "-" "-" "< 32 MiB: $(at_most "$growth" 32768)"
summary "agent 8 x 90 MiB zip uploads" "$zip_ms ms" "docker cp - $zip_cp_ms ms" "$zip_ratio" \
  ">= 0.5x: $(at_least "${zip_ratio%x}" 0.5)"
summary "agent 8 x 90 MiB zip uploads, memory growth" "$zip_growth KiB" "-" "-" \
  "< 64 MiB: $(at_most "$zip_growth" 65536)"
