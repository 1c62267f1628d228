#!/usr/bin/env bash
# Soak run of the quickstart: scripts/run with its demo repositories, the host's report interval
# set to 2 minutes and a check-now every 6 minutes, for SOAK_MINUTES (default 30). Samples the
# resident memory of the server and the agent every minute and counts error lines in their logs.
# Uses data/ and the default port like scripts/run, so stop a running quickstart first.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${SOAK_MINUTES:-30}
out=$(mktemp -d)
setsid scripts/run >"$out/run.out" 2>&1 &
run=$!
trap 'kill -INT -- -$run 2>/dev/null || true; wait $run 2>/dev/null || true' EXIT
for _ in $(seq 1 600); do
  grep -q "Ambervane is running" "$out/run.out" && break
  kill -0 $run 2>/dev/null || { cat "$out/run.out"; exit 1; }
  sleep 1
done
server=$(pgrep -f "^$PWD/build/ambervane-server -config" | head -1)
agent=$(pgrep -f "^$PWD/build/ambervane-agent -config" | head -1)
db=data/ambervane.db
host=$(sed -n 's/^host_name: "\(.*\)"$/\1/p' data/agent.yaml)
sqlite3 "$db" "UPDATE host SET cfg_poll_sec = 120 WHERE name = '${host//\'/\'\'}'"
kib() { awk '$1 == "VmRSS:" {print $2}' "/proc/$1/status"; }
errors() { grep -c 'level=ERROR' "$1" || true; }
reports() { sqlite3 "$db" "SELECT count(*) FROM check_result WHERE kind = 'metadata'"; }

echo "minute server_kib agent_kib metadata_results error_lines"
for m in $(seq 0 "$minutes"); do
  kill -0 "$server" 2>/dev/null && kill -0 "$agent" 2>/dev/null || { echo "a program stopped"; exit 1; }
  echo "$m $(kib "$server") $(kib "$agent") $(reports) $(($(errors data/server.log) + $(errors data/agent.log)))"
  [ $((m % 6)) = 3 ] && sqlite3 "$db" "UPDATE host SET pending_restore_test = 1"
  [ "$m" = "$minutes" ] || sleep 60
done
echo "error and warning lines:"
grep -h 'level=ERROR\|level=WARN' data/server.log data/agent.log || echo "(none)"
