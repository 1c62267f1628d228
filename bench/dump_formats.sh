#!/usr/bin/env bash
# Dump inspection of large dumps against the decompressor alone, each pair timed in one hyperfine
# run (alternating), and the inspection's peak memory (/usr/bin/time -v):
#   an SQL dump in zstd            bench_dump_inspect --inspect   vs  zstd -dc > /dev/null
#   the same in xz                                                vs  xz -dc > /dev/null
#   pg_dump -Fc (default zlib)     of a table of MIB of rows      vs  pg_restore -l + cat > /dev/null,
#                                                                 and pg_restore -f /dev/null
#   pg_dump -Fc -Z0 | zstd                                        vs  zstd -dc > /dev/null
# The archives come from a PostgreSQL 15 server started in the scratch directory (as nobody under
# root). MIB (1024) sets the uncompressed size, XZ_MIB (MIB / 4) the xz dump's, as compressing
# a GiB at xz's default level takes long on a small machine; BUILD_DIR (build) holds the
# programs, NO_BUILD=1 skips building them; KEEP=DIR keeps the generated files for another run.
# Goals: at most 1.10 x the decompressor, peak memory under 16 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${MIB:-1024}
bin=$PWD/${BUILD_DIR:-build}/bench/bench_dump_inspect
[ "${NO_BUILD:-}" = 1 ] || cmake --build "${BUILD_DIR:-build}" --target bench_dump_inspect >/dev/null
pg=/usr/lib/postgresql/15/bin
work=${KEEP:-$(mktemp -d)}
mkdir -p "$work"
as_pg() { if [ "$(id -u)" = 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi; }
cleanup() {
  [ -f "$work/pg/data/postmaster.pid" ] && as_pg "$pg/pg_ctl" -D "$work/pg/data" -m immediate stop >/dev/null
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

echo "==> generating ${mib} MiB dumps in $work" >&2
if [ ! -f "$work/dump.sql.zst" ]; then
  "$bin" --write-sql "$work/dump.sql" "$mib"
  zstd -q -T0 -3 --rm "$work/dump.sql" -o "$work/dump.sql.zst"
fi
if [ ! -f "$work/dump.sql.xz" ]; then
  "$bin" --write-sql "$work/small.sql" "${XZ_MIB:-$((mib / 4))}"
  xz -T0 -6 -c "$work/small.sql" >"$work/dump.sql.xz"
  rm "$work/small.sql"
fi
if [ ! -f "$work/orders.dump.zst" ]; then
  rm -rf "$work/pg" && mkdir -p "$work/pg"
  if [ "$(id -u)" = 0 ]; then chmod 711 "$work" && chown nobody "$work/pg"; fi
  as_pg "$pg/initdb" -D "$work/pg/data" -U postgres -A trust --no-sync -E UTF8 --locale=C >/dev/null
  printf "listen_addresses = ''\nunix_socket_directories = '%s'\nfsync = off\n" "$work/pg" \
    >>"$work/pg/data/postgresql.auto.conf"
  as_pg "$pg/pg_ctl" -D "$work/pg/data" -w -l "$work/pg/log" start >/dev/null
  # About 42 bytes of COPY text a row.
  rows=$((mib * 1024 * 1024 / 42))
  "$pg/psql" -h "$work/pg" -U postgres -q -v ON_ERROR_STOP=1 -c "
    CREATE TABLE orders (id bigint, customer text, total numeric(10,2), day date);
    INSERT INTO orders SELECT i, 'customer-' || lpad((i * 7919 % 50000)::text, 5, '0'),
      (i * 31 % 1000000) / 100.0, date '2024-01-01' + (i % 365)::int
    FROM generate_series(1::bigint, $rows) i;"
  "$pg/pg_dump" -h "$work/pg" -U postgres -Fc -f "$work/orders.dump" postgres
  "$pg/pg_dump" -h "$work/pg" -U postgres -Fc -Z0 postgres | zstd -q -T0 -3 >"$work/orders.dump.zst"
  as_pg "$pg/pg_ctl" -D "$work/pg/data" -m fast stop >/dev/null
  rm -rf "$work/pg"
fi
ls -l "$work"/dump.sql.* "$work"/orders.*

compare() {  # compare FILE BASELINE: inspection vs the baseline, then the inspection's memory
  local file=$1 baseline=$2
  echo
  echo "==> $(basename "$file"): inspection against $baseline"
  hyperfine -N -w 1 -r "${RUNS:-5}" -i "$bin --inspect $file" "sh -c '$baseline'"
  /usr/bin/time -v "$bin" --inspect "$file" 2>&1 | grep -E 'format=|Maximum resident'
}
compare "$work/dump.sql.zst" "zstd -dc $work/dump.sql.zst >/dev/null"
compare "$work/dump.sql.xz" "xz -dc $work/dump.sql.xz >/dev/null"
compare "$work/orders.dump" "$pg/pg_restore -l $work/orders.dump >/dev/null && cat $work/orders.dump >/dev/null"
# The inspection inflates every chunk of the compressed archive, which listing it does not: the
# fair yardstick is pg_restore writing the whole script, which inflates them too.
compare "$work/orders.dump" "$pg/pg_restore -f /dev/null $work/orders.dump"
compare "$work/orders.dump.zst" "zstd -dc $work/orders.dump.zst >/dev/null"
