#!/usr/bin/env bash
# One damaged repository beside a healthy one on the same host: after a check-now, how long
# until the healthy repository's verdicts (restore tests, dump) are stored, and until the run
# is over. The damaged repository's data packs are cut in half, so restic retries each read of
# them for the better part of a minute; it is listed first in agent.yaml. Real server, agent
# and restic on loopback. BUILD_DIR (build) holds the programs; NO_BUILD=1 skips the build.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/${BUILD_DIR:-build}
[ "${NO_BUILD:-}" = 1 ] || BUILD_DIR=${BUILD_DIR:-build} scripts/build >/dev/null
work=$(mktemp -d)
agent= server=
trap 'kill $agent $server 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"
mkdir -p data bad good/db
echo bench-secret >pw && chmod 600 pw
export RESTIC_PASSWORD_FILE=$work/pw RESTIC_CACHE_DIR=$work/cache
restic init -q -r damaged >/dev/null
restic init -q -r healthy >/dev/null
{
  printf -- '--\n-- PostgreSQL database dump\n--\n\nSET statement_timeout = 0;\n'
  for i in $(seq 1 200); do echo "INSERT INTO orders VALUES ($i, 'order $i');"; done
  printf -- '\n--\n-- PostgreSQL database dump complete\n--\n\n'
} >good/db/app.sql
echo hello >good/notes.txt
for n in 1 2; do
  head -c 400000 /dev/urandom >"bad/data$n.bin"  # random bytes do not compress: data packs
  restic backup -q -r damaged bad >/dev/null
  restic backup -q -r healthy good >/dev/null
done
for pack in $(find damaged/data -type f -size +100k); do
  chmod u+w "$pack"
  truncate -s $(($(stat -c %s "$pack") / 2)) "$pack"
done

"$bin/ambervane-server" -addr 127.0.0.1:0 2>server.log &
server=$!
for _ in $(seq 1 100); do grep -q "server listening" server.log && break; sleep 0.1; done
port=$(sed -n 's/.* port=\([0-9]*\).*/\1/p' server.log)
pin=$(sed -n 's/.*agent_server_pin="\{0,1\}\([^ "]*\).*/\1/p' server.log)
token=$("$bin/ambervane-server" -enroll bench-damaged 2>/dev/null | sed -n 's/agent token: //p')
{
  echo "server_url: https://127.0.0.1:$port"
  echo "server_pin: \"$pin\""
  echo "token: $token"
  echo "host_name: bench-damaged"
  echo "auto_discover: false"
  echo "repos:"
  for r in damaged healthy; do
    printf '  - name: %s\n    repo: %s\n    password_file: %s\n    env: ["RESTIC_CACHE_DIR=%s"]\n' \
      "$r" "$work/$r" "$work/pw" "$work/cache"
  done
} >agent.yaml
sqlite3 data/ambervane.db "UPDATE host SET pending_restore_test = 1"

q() { sqlite3 -cmd '.timeout 5000' data/ambervane.db "$1"; }
restores() {
  q "SELECT count(*) FROM check_result c JOIN repository r ON r.id = c.repo_id
     WHERE c.kind = 'restore_test' AND r.name = '$1'"
}
dumps() { q "SELECT coalesce((SELECT json_array_length(dumps_json) FROM repository WHERE name = 'healthy'), 0)"; }
over() { q "SELECT brain_json IS NOT NULL AND json_extract(brain_json, '$.run') IS NULL FROM host"; }

start=$(date +%s.%N)
"$bin/ambervane-agent" -config agent.yaml 2>agent.log &
agent=$!
since() { awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
healthy_restores= healthy_dump= all=
for _ in $(seq 1 6000); do
  [ -n "$healthy_restores" ] || { [ "$(restores healthy)" -ge 2 ] && healthy_restores=$(since); }
  [ -n "$healthy_dump" ] || { [ "$(dumps)" -ge 1 ] && healthy_dump=$(since); }
  [ -n "$all" ] || { [ "$(restores damaged)" -ge 2 ] && [ "$(over)" = 1 ] && all=$(since); }
  [ -n "$healthy_restores" ] && [ -n "$healthy_dump" ] && [ -n "$all" ] && break
  sleep 0.2
done
echo "from the agent's start with a check-now waiting (seconds):"
echo "  healthy repository's restore tests stored: ${healthy_restores:-never}"
echo "  healthy repository's dump verdict stored:  ${healthy_dump:-never}"
echo "  run over, damaged repository's reads judged too: ${all:-never}"
q "SELECT r.name, c.kind, c.status, c.duration_ms FROM check_result c JOIN repository r ON r.id = c.repo_id
   WHERE c.kind IN ('lock', 'integrity', 'restore_test') ORDER BY c.id"
q "SELECT name, dumps_json FROM repository"
