#!/usr/bin/env bash
# Poll cost: the server's CPU time per `GET /api/v1/pending` and the polls it answers a second,
# over kept TLS connections (wrk: one thread, 32 connections, one enrolled host), for this
# build's server and a baseline server, taken in turn (A B A B ...) in the same run, so the ratio
# holds on a busy machine. The server runs on CPU 0, wrk on CPU 1.
#   bench/poll_memory.sh BASELINE_SERVER [SECONDS_PER_ROUND]
# ROUNDS (default 3) pairs; BUILD_DIR picks this build (default build/); NO_BUILD=1 skips building.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
[ -n "${NO_BUILD:-}" ] || BUILD_DIR=$build scripts/build >/dev/null
case $build in /*) ;; *) build=$PWD/$build ;; esac
baseline=$(readlink -f "$1")
secs=${2:-5}
rounds=${ROUNDS:-3}
tck=$(getconf CLK_TCK)

work=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# One round: starts the server, enrols a host, lets wrk poll; prints "polls/s cpu_us/poll".
round() {
  local binary=$1 dir
  dir=$(mktemp -d -p "$work")
  mkdir -p "$dir/data"
  local port
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  (cd "$dir" && exec taskset -c 0 "$binary" -addr "127.0.0.1:$port") 2>"$dir/server.log" &
  server=$!
  for _ in $(seq 1 100); do grep -q "server listening" "$dir/server.log" && break; sleep 0.1; done
  local token
  token=$(cd "$dir" && "$binary" -enroll bench-01 2>/dev/null | sed -n 's/^agent token: //p')
  local url="https://127.0.0.1:$port/api/v1/pending"
  taskset -c 1 wrk -t1 -c32 -d1s -H "Authorization: Bearer $token" "$url" >/dev/null  # warm-up
  local before after
  before=$(cpu_ticks "$server")
  taskset -c 1 wrk -t1 -c32 -d"${secs}s" -H "Authorization: Bearer $token" "$url" >"$dir/wrk.txt"
  after=$(cpu_ticks "$server")
  kill "$server"; wait "$server" 2>/dev/null || true; server=
  local polls non2xx
  polls=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$dir/wrk.txt")
  non2xx=$(sed -n 's/^ *Non-2xx or 3xx responses: *//p' "$dir/wrk.txt")
  [ -z "$non2xx" ] || { echo "non-2xx answers: $non2xx" >&2; exit 1; }
  awk -v n="$polls" -v s="$secs" -v t=$((after - before)) -v hz="$tck" \
    'BEGIN {printf "%.0f %.1f\n", n / s, t * 1e6 / hz / n}'
}

echo "A = $build/ambervane-server, B = $baseline; $rounds rounds of ${secs}s each"
printf '%-6s %12s %12s %12s %12s\n' round "A polls/s" "B polls/s" "A cpu us" "B cpu us"
ratios=()
for i in $(seq 1 "$rounds"); do
  read -r a_rate a_cpu < <(round "$build/ambervane-server")
  read -r b_rate b_cpu < <(round "$baseline")
  printf '%-6s %12s %12s %12s %12s\n' "$i" "$a_rate" "$b_rate" "$a_cpu" "$b_cpu"
  ratios+=("$(awk -v a="$a_rate" -v b="$b_rate" -v ac="$a_cpu" -v bc="$b_cpu" 'BEGIN {printf "%.2f %.2f", a / b, bc / ac}')")
done
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
echo "median A/B polls per second: $(printf '%s\n' "${ratios[@]}" | cut -d' ' -f1 | median)x;" \
  "median B/A server CPU per poll: $(printf '%s\n' "${ratios[@]}" | cut -d' ' -f2 | median)x"
