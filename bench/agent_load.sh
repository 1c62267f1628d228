#!/usr/bin/env bash
# Agent load: starts the server on a free loopback port with a scratch data directory and runs
# bench_agent_load against it, which enrols the hosts into the server's database and plays their
# agents. Arguments go to the tool: e.g. `bench/agent_load.sh -hosts 1000 -duration 30s -search`
# (`-h` lists them). BUILD_DIR picks the build (default build/); NO_BUILD=1 skips building.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
[ -n "${NO_BUILD:-}" ] || BUILD_DIR=$build scripts/build >/dev/null
case $build in /*) ;; *) build=$PWD/$build ;; esac
ulimit -n "$(ulimit -Hn)"  # a connection per host, on both sides

work=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/data"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$work" && exec "$build/ambervane-server" -addr "127.0.0.1:$port") 2>"$work/server.log" &
server=$!
for _ in $(seq 1 100); do grep -q "server listening" "$work/server.log" && break; sleep 0.1; done
pin=$(sed -n 's/.*agent_server_pin="\{0,1\}\([^ "]*\).*/\1/p' "$work/server.log")
if [ -z "$pin" ]; then
  echo "the server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi

status=0
"$build/bench/bench_agent_load" -addr "127.0.0.1:$port" -pin "$pin" \
  -db "$work/data/ambervane.db" -server-pid "$server" "$@" || status=$?
if errors=$(grep -E 'level=(ERROR|WARN)' "$work/server.log" | grep -v 'config not found\|auth is OFF'); then
  echo "server log warnings and errors ($(printf '%s\n' "$errors" | wc -l)), the first ten:"
  printf '%s\n' "$errors" | head -10
fi
exit $status
