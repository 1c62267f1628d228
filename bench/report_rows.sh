#!/usr/bin/env bash
# Stored rows of the same agent load on two servers: each one, in turn, gets HOSTS (300) fresh
# hosts from bench_agent_load — the first cycle of every host (announcement, full report, the
# planner's tasks answered as passing with progress posts, results), PRIME (32) hosts at a time —
# then its database is dumped without what legitimately differs between two runs (row ids,
# times, run ids, message ids) and the two dumps are compared. The exit status is the diff's.
#   bench/report_rows.sh BASELINE_SERVER   (or BASELINE_BINARY=... bench/report_rows.sh)
# BUILD_DIR picks this build (default build/, built first unless NO_BUILD=1); its
# bench_agent_load plays both loads.
set -euo pipefail
cd "$(dirname "$0")/.."
baseline=${1:-${BASELINE_BINARY:-}}
[ -x "$baseline" ] || { echo "usage: $0 BASELINE_SERVER (an earlier ambervane-server)" >&2; exit 2; }
build=${BUILD_DIR:-build}
[ -n "${NO_BUILD:-}" ] || BUILD_DIR=$build scripts/build >/dev/null
case $build in /*) ;; *) build=$PWD/$build ;; esac
hosts=${HOSTS:-300}
prime=${PRIME:-32}
ulimit -n "$(ulimit -Hn)"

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

# The rows of the database at $1, one JSON line each, sorted. Rows point at their host and
# repository by name; times become T and long digit runs (run ids) N.
dump() {
  /usr/bin/python3 - "$1" <<'PY'
import json, re, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
host = dict(db.execute("SELECT id, name FROM host"))
repo = {i: host[h] + "/" + n for i, h, n in db.execute("SELECT id, host_id, name FROM repository")}
drop = {"id", "created_at", "last_seen", "ts", "clock_skew", "acknowledged_at", "message_id",
        "next_try_at", "snapshots_rev"}
times = re.compile(r"\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)?")
digits = re.compile(r"\d{16,}")
def norm(v):
    return digits.sub("N", times.sub("T", v)) if isinstance(v, str) else v
tables = [t for (t,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table' "
                                   "AND name NOT LIKE 'sqlite_%' ORDER BY name")]
for t in tables:
    cur = db.execute(f"SELECT * FROM {t}")
    cols = [c[0] for c in cur.description]
    lines = []
    for row in cur:
        out = {}
        for c, v in zip(cols, row):
            if c in drop or (t == "agent_token" and c == "token_hash"):
                continue
            if c == "host_id":
                v = host.get(v, v)
            elif c == "repo_id":
                v = repo.get(v, v)
            out[c] = norm(v)
        lines.append(t + " " + json.dumps(out, sort_keys=True))
    for line in sorted(lines):
        print(line)
PY
}

# Runs the load against the server program $1 and dumps its database to $2.
play() {
  local dir=$work/$(basename "$2" .rows)
  mkdir -p "$dir/data"
  local port
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  (cd "$dir" && exec "$1" -addr "127.0.0.1:$port") 2>"$dir/server.log" &
  server=$!
  for _ in $(seq 1 100); do grep -q "server listening" "$dir/server.log" && break; sleep 0.1; done
  local pin
  pin=$(sed -n 's/.*agent_server_pin="\{0,1\}\([^ "]*\).*/\1/p' "$dir/server.log")
  [ -n "$pin" ] || { cat "$dir/server.log" >&2; exit 1; }
  # A measured run with reports every 10^6 s sends none: the stored rows are the first cycles'.
  "$build/bench/bench_agent_load" -addr "127.0.0.1:$port" -pin "$pin" -db "$dir/data/ambervane.db" \
    -server-pid "$server" -hosts "$hosts" -prime-concurrency "$prime" -compression 0.001 \
    -duration 1s -commit-time 10ms | grep -E '^(==|  (full|announce|results|progress))'
  kill "$server"
  wait "$server" || true
  server=
  dump "$dir/data/ambervane.db" >"$2"
  echo "$(wc -l <"$2") rows: $(cut -d' ' -f1 "$2" | uniq -c | awk '{printf "%s %s, ", $2, $1}')"
}

echo "== baseline: $baseline"
play "$baseline" "$work/baseline.rows"
echo "== this build: $build/ambervane-server"
play "$build/ambervane-server" "$work/build.rows"
if diff -u "$work/baseline.rows" "$work/build.rows" >"$work/rows.diff"; then
  echo "the stored rows are the same"
else
  echo "the stored rows differ ($(grep -c '^[-+][a-z]' "$work/rows.diff") lines), the first 40:"
  head -40 "$work/rows.diff"
  exit 1
fi
