#!/usr/bin/env bash
# The cost of one login over HTTP next to a bare password check in-process, and what happens
# when more logins arrive at once than the two hashes allowed to run together.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

SEQUENTIAL=${BENCH_LOGINS:-9}
CONCURRENT=${BENCH_CONCURRENT_LOGINS:-6}

build_targets quorvelin qv_verify_cost
# A fresh controller: logins are limited per installation, and this run stays far below it.
start_controller
create_owner >/dev/null
body=$WORK/login.json
printf '{"username":"owner","password":"%s"}' "$BENCH_PASSWORD" >"$body"
login_args=(-s -o /dev/null -H 'Content-Type: application/json' --data-binary "@$body")
url=http://127.0.0.1:$QV_PORT/api/login

# Bare checks and logins alternate: load from other work on the machine swings both alike. Each
# bare check, like a login, verifies a stored hash that its process did not just compute.
stored=$("$BIN/bench/qv_verify_cost" --hash)
for ((i = 0; i < SEQUENTIAL; i++)); do
  "$BIN/bench/qv_verify_cost" 1 "$stored" >>"$WORK/bare.txt"
  curl "${login_args[@]}" -w '%{http_code} %{time_total}\n' "$url" >>"$WORK/seq.txt"
done
[[ $(awk '$1 != 200' "$WORK/seq.txt") == "" ]] || { echo "a login failed:" >&2; cat "$WORK/seq.txt" >&2; exit 1; }
bare=$(median <"$WORK/bare.txt")
login=$(awk '{ print $2 * 1000 }' "$WORK/seq.txt" | median)
# The verdict takes each login against the bare check just before it: the machine's speed drifts
# over a run, and a pair shares its moment.
r=$(paste "$WORK/bare.txt" "$WORK/seq.txt" | awk '{ print $3 * 1000 / $1 }' | median)
r=$(printf '%.2fx' "$r")
verdict=$(at_most "${r%x}" 1.1)
printf 'login, median of %d sequential: %.1f ms; bare Argon2id check: %.1f ms; median ratio per pair %s (goal <= 1.1x: %s)\n' \
  "$SEQUENTIAL" "$login" "$bare" "$r" "$verdict"
summary "login (sequential, median)" "$(printf '%.1f ms' "$login")" \
  "$(printf 'bare Argon2id check %.1f ms' "$bare")" "$r" "<= 1.1x: $verdict"

# All at once on separate connections; the two that get a hash slot pass, the rest must be turned
# away at once rather than queued.
outs=()
for ((i = 0; i < CONCURRENT; i++)); do outs+=(-o /dev/null); done
urls=()
for ((i = 0; i < CONCURRENT; i++)); do urls+=("$url"); done
curl --no-progress-meter --parallel --parallel-immediate --parallel-max "$CONCURRENT" -s -H 'Content-Type: application/json' \
  --data-binary "@$body" -w '%{http_code} %{time_total}\n' "${outs[@]}" "${urls[@]}" >"$WORK/par.txt"
echo "$CONCURRENT concurrent logins (status, ms):"
awk '{ printf "  %s %7.1f\n", $1, $2 * 1000 }' "$WORK/par.txt"
statuses=$(awk '{ n[$1]++ } END { for (s in n) printf "%dx%s ", n[s], s }' "$WORK/par.txt")
slow429=$(awk '$1 == 429 { t = $2 * 1000; if (t > m) m = t } END { printf "%.1f\n", m }' "$WORK/par.txt")
n429=$(awk '$1 == 429' "$WORK/par.txt" | wc -l)
verdict=MISSED
((n429 > 0)) && [[ $(at_most "$slow429" 10) == met ]] && verdict=met
echo "  statuses: $statuses; slowest 429: $slow429 ms (goal: some 429, each < 10 ms: $verdict)"
summary "$CONCURRENT concurrent logins" "${statuses% }" "slowest 429 $slow429 ms" "-" \
  "429s within 10 ms: $verdict"
