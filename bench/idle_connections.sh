#!/usr/bin/env bash
# Server memory per idle agent connection: CONNECTIONS (30,000) kept TLS connections, each
# answered one authenticated poll and then left idle, as agents hold theirs between polls.
# Prints the server's resident size before and with them, and the growth per connection; with
# BASELINE_BINARY (an earlier server build) that one is measured first in the same run.
# Loopback only; the connections come from 127.0.0.2 and up, PER_ADDRESS (1,000) from each, so
# that neither the per-address cap nor the local port range limits them. The number is capped
# by the descriptors one process may open (the hard limit, less a reserve), and says so.
# NO_BUILD=1 skips building.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${NO_BUILD:-}" ] || { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
  cmake --build build --target ambervane-server >/dev/null; }
ulimit -n "$(ulimit -Hn)"
want=${CONNECTIONS:-30000}
per_address=${PER_ADDRESS:-1000}
per_client=8000  # connections per client process, well within its descriptors
cap=$(($(ulimit -Hn) - 512))
count=$((want < cap ? want : cap))
[ "$count" -lt "$want" ] && echo "descriptor hard limit $(ulimit -Hn): $count connections instead of $want"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# measure LABEL BINARY
measure() {
  local label=$1 binary=$2 dir="$work/$1" port server token
  mkdir -p "$dir/data"
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  (cd "$dir" && exec "$binary" -addr "127.0.0.1:$port") 2>"$dir/server.log" &
  server=$!
  pids+=("$server")
  for _ in $(seq 1 100); do grep -q "server listening" "$dir/server.log" && break; sleep 0.1; done
  token=$(cd "$dir" && "$binary" -enroll idle-bench 2>/dev/null | sed -n 's/agent token: //p')
  # A few polls first, so that what every connection shares (caches, threads' arenas) is paid.
  /usr/bin/python3 bench/idle_clients.py "$port" "$token" 20 0 20 once >/dev/null
  sleep 1
  local before after opened=0 started=0 clients=() outputs=()
  before=$(rss "$server")
  local start=$SECONDS
  while [ "$started" -lt "$count" ]; do
    local n=$((count - started < per_client ? count - started : per_client))
    outputs+=("$dir/client.$started")
    /usr/bin/python3 bench/idle_clients.py "$port" "$token" "$n" $((started / per_address)) \
      "$per_address" </dev/null >"${outputs[-1]}" 2>&1 &
    clients+=("$!")
    pids+=("$!")
    started=$((started + n))
  done
  for f in "${outputs[@]}"; do
    for _ in $(seq 1 1200); do grep -q ready "$f" && break; ! grep -q . "$f" || break; sleep 0.5; done
    grep -q ready "$f" || { echo "$label: a client failed: $(cat "$f")"; exit 1; }
    opened=$((opened + $(awk '/ready/ {print $2}' "$f")))
  done
  local took=$((SECONDS - start))
  sleep 2
  after=$(rss "$server")
  echo "$label: server RSS $before KiB before, $after KiB with $opened idle agent connections" \
    "(opened in ${took} s): $(((after - before) * 1024 / opened)) bytes" \
    "= $(awk -v a="$after" -v b="$before" -v n="$opened" 'BEGIN {printf "%.1f", (a - b) / n}') KiB per connection"
  kill "$server" "${clients[@]}" 2>/dev/null || true
  wait "$server" "${clients[@]}" 2>/dev/null || true
}

[ -z "${BASELINE_BINARY:-}" ] || measure baseline "$(realpath "$BASELINE_BINARY")"
measure current "$PWD/build/ambervane-server"
