#!/usr/bin/env bash
# Agent memory: resident size after start-up and between cycles with three configured
# repositories, and the peak during a restore test of a 256 MiB file; `restic snapshots`'s own
# peak beside it for scale. Server and agent on loopback, real restic repositories.
# NO_BUILD=1 skips building (the programs of build/ as they are).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${NO_BUILD:-}" ] || scripts/build >/dev/null
bin=$PWD/build
work=$(mktemp -d)
trap 'kill $agent $server 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"
mkdir -p data src/small
echo bench-secret >pw && chmod 600 pw
head -c 65536 /dev/urandom >src/small/a.bin
head -c 268435456 /dev/urandom >src/big.bin
for r in r1 r2 r3; do
  RESTIC_PASSWORD_FILE=pw restic init -q -r "$r" >/dev/null
  RESTIC_PASSWORD_FILE=pw restic backup -q -r "$r" "$work/src/small" >/dev/null
done
# Absolute paths, so that the snapshot's files are where the live ones are and the restore test
# compares them.
RESTIC_PASSWORD_FILE=pw restic backup -q -r r3 "$work/src/big.bin" >/dev/null

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$bin/ambervane-server" -addr "127.0.0.1:$port" 2>server.log &
server=$!
for _ in $(seq 1 100); do grep -q "server listening" server.log && break; sleep 0.1; done
pin=$(sed -n 's/.*agent_server_pin="\{0,1\}\([^ "]*\).*/\1/p' server.log)
token=$("$bin/ambervane-server" -enroll bench-01 2>/dev/null | sed -n 's/agent token: //p')
{
  echo "server_url: https://127.0.0.1:$port"
  echo "server_pin: \"$pin\""
  echo "token: $token"
  echo "host_name: bench-01"
  echo "auto_discover: false"
  echo "repos:"
  for r in r1 r2 r3; do printf '  - name: %s\n    repo: %s\n    password_file: %s\n' "$r" "$work/$r" "$work/pw"; done
} >agent.yaml

kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
results() { sqlite3 data/ambervane.db "SELECT count(*) FROM check_result WHERE kind = '$1'"; }

"$bin/ambervane-agent" -config agent.yaml 2>agent.log &
agent=$!
sleep 2
echo "agent RSS after start-up: $(kib $agent VmRSS) KiB"
for _ in $(seq 1 600); do [ "$(results metadata)" -ge 3 ] && break; sleep 0.1; done
sleep 2
echo "agent RSS between cycles (3 repositories reported): $(kib $agent VmRSS) KiB (peak so far $(kib $agent VmHWM) KiB)"

sqlite3 data/ambervane.db "UPDATE host SET cfg_restore_path = '$work/src/big.bin', pending_restore_test = 1"
before=$(results restore_test)
for _ in $(seq 1 3000); do [ "$(results restore_test)" -ge $((before + 3)) ] && break; sleep 0.1; done
echo "agent peak RSS through a restore test of a 256 MiB file (compared with the live file): $(kib $agent VmHWM) KiB"
sqlite3 data/ambervane.db "SELECT substr(detail, 1, 100), live FROM check_result WHERE kind = 'restore_test' ORDER BY id DESC LIMIT 3"

/usr/bin/time -f "%M" -o restic.mem env RESTIC_PASSWORD_FILE=pw restic -q -r r3 snapshots >/dev/null
echo "for scale, restic snapshots' own peak RSS: $(cat restic.mem) KiB"
