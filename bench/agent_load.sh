#!/usr/bin/env bash
# Agent load: starts the server on a free loopback port with a scratch data directory and runs
# bench_agent_load against it, which enrols the hosts into the server's database and plays their
# agents. Arguments go to the tool: e.g. `bench/agent_load.sh -hosts 1000 -duration 30s -search`
# (`-h` lists them). BUILD_DIR picks the build (default build/); NO_BUILD=1 skips building.
# The server and the tool run on separate cores (SERVER_CPUS, default 0; TOOL_CPUS, default the
# rest), so the figures say what the server does on its cores, not what two programs competing
# for the same cores do. TMPDIR picks the disk of the scratch database (/dev/shm: tmpfs).
# NICE (e.g. -10, as root) runs both ahead of other work on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
[ -n "${NO_BUILD:-}" ] || BUILD_DIR=$build scripts/build >/dev/null
case $build in /*) ;; *) build=$PWD/$build ;; esac
ulimit -n "$(ulimit -Hn)"  # a connection per host, on both sides

server_cpus=${SERVER_CPUS:-0}
tool_cpus=${TOOL_CPUS:-1-$(($(nproc) - 1))}
pin_server=() pin_tool=()
if [ "$(nproc)" -ge 2 ] && command -v taskset >/dev/null; then
  pin_server=(taskset -c "$server_cpus") pin_tool=(taskset -c "$tool_cpus")
fi
if [ -n "${NICE:-}" ]; then
  pin_server=(nice -n "$NICE" "${pin_server[@]}") pin_tool=(nice -n "$NICE" "${pin_tool[@]}")
fi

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
mkdir -p "$work/data" "$work/configs"
# Every played agent connects from 127.0.0.1: one address may hold all the connections.
echo "max_connections_per_address: 1000000" >"$work/configs/server.yaml"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$work" && exec "${pin_server[@]}" "$build/ambervane-server" -addr "127.0.0.1:$port") 2>"$work/server.log" &
server=$!
for _ in $(seq 1 100); do grep -q "server listening" "$work/server.log" && break; sleep 0.1; done
pin=$(sed -n 's/.*agent_server_pin="\{0,1\}\([^ "]*\).*/\1/p' "$work/server.log")
if [ -z "$pin" ]; then
  echo "the server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi

status=0
echo "server on CPUs ${server_cpus}, the tool on CPUs ${tool_cpus}; database in $work/data ($(stat -f -c %T "$work"))"
[ ${#pin_server[@]} -gt 0 ] || echo "(one CPU or no taskset: the server and the tool share the cores)"
[ -z "${NICE:-}" ] || echo "both at nice $NICE"
"${pin_tool[@]}" "$build/bench/bench_agent_load" -addr "127.0.0.1:$port" -pin "$pin" \
  -db "$work/data/ambervane.db" -server-pid "$server" "$@" || status=$?
if errors=$(grep -E 'level=(ERROR|WARN)' "$work/server.log" | grep -v 'config not found\|auth is OFF'); then
  echo "server log warnings and errors ($(printf '%s\n' "$errors" | wc -l)), the first ten:"
  printf '%s\n' "$errors" | head -10
fi
exit $status
