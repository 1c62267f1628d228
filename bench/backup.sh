#!/usr/bin/env bash
# ambervane-server -backup of a database of SIZE_MB (1024) MiB, against the sqlite3 shell's own
# .backup of the same file in the same run (the same online backup, without the check, the sync
# and the rename); then the same backup while the database takes writes from a concurrent
# enrolment loop, to show the copy does not wait for the writers.
#   bench/backup.sh            SIZE_MB=256 bench/backup.sh            TMPDIR=/dev/shm bench/backup.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
[ -n "${NO_BUILD:-}" ] || cmake --build "$build_dir" --target ambervane-server >/dev/null
server=$PWD/$build_dir/ambervane-server
size_mb=${SIZE_MB:-1024}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
db=$work/ambervane.db
printf 'db_path: %s\n' "$db" >"$work/server.yaml"

# The server's own schema, then snapshot lists of 64 KiB each (random, so nothing compresses)
# under enough repositories to reach the size.
"$server" -config "$work/server.yaml" -enroll bench-host >/dev/null 2>&1
lists=$((size_mb * 16))
sqlite3 "$db" >/dev/null <<SQL
PRAGMA journal_mode = WAL;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $lists)
INSERT INTO repository (host_id, name) SELECT 1, 'repo-' || i FROM n;
INSERT INTO repository_snapshots (repo_id, snapshots_json)
  SELECT id, hex(randomblob(32768)) FROM repository;
PRAGMA wal_checkpoint(TRUNCATE);
SQL
echo "database: $(du -m "$db" | cut -f1) MiB in $work ($(df -h --output=source,fstype "$work" | tail -1))"

farm-bench -n 3 --timeout 1200 --vs "sqlite3 $db '.backup $work/shell-copy.db'" -- \
  "$server" -config "$work/server.yaml" -backup "$work/backup.db"

echo "while enrolments write to the database:"
(while :; do "$server" -config "$work/server.yaml" -enroll "load-$RANDOM" >/dev/null 2>&1; done) &
load=$!
farm-bench -n 3 --timeout 1200 -- "$server" -config "$work/server.yaml" -backup "$work/backup.db"
kill "$load"
wait "$load" 2>/dev/null || true
echo "integrity of the last copy: $(sqlite3 "$work/backup.db" 'PRAGMA integrity_check;')"
