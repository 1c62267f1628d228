#!/usr/bin/env bash
# 5,000 clients that send one byte of a request head a second against the real server, while a
# host posts its reports: report latency before and during, and when the slow ones are closed.
#   bench/slow_clients.sh [SLOW] [REPORTS]      BUILD_DIR=build-asan NO_BUILD=1 bench/slow_clients.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
[ -n "${NO_BUILD:-}" ] || cmake --build "$build_dir" --target ambervane-server >/dev/null
exec /usr/bin/python3 bench/slow_clients.py "$PWD/$build_dir/ambervane-server" "$@"
