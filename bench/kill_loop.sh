#!/usr/bin/env bash
# The server killed with SIGKILL at random points under report load, KILLS (100) times; then
# the database must pass integrity_check with every acknowledged check-in and none twice.
#   bench/kill_loop.sh [KILLS] [HOSTS]      BUILD_DIR=build-asan bench/kill_loop.sh 20
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
[ -n "${NO_BUILD:-}" ] || cmake --build "$build_dir" --target ambervane-server >/dev/null
exec /usr/bin/python3 bench/kill_loop.py "$PWD/$build_dir/ambervane-server" "$@"
