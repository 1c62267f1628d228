#!/usr/bin/env bash
# Hostile clients against the real server while a host posts its reports: 5,000 connections
# that trickle a request head, stall a request body, or guess the dashboard password; report
# latency before and during, 503s for the agent, and how long the server let each kind hold
# on. See bench/slow_clients.py for the arguments.
#   bench/slow_clients.sh [SLOW] [REPORTS] [MODE] [BASELINE_BINARY]
#   BUILD_DIR=build-asan NO_BUILD=1 CAP=2000 bench/slow_clients.sh 5000 200 body /tmp/old/ambervane-server
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
[ -n "${NO_BUILD:-}" ] || cmake --build "$build_dir" --target ambervane-server >/dev/null
# Each hostile connection is a descriptor here and one in the server.
ulimit -n "$(ulimit -Hn)"
exec /usr/bin/python3 bench/slow_clients.py "$PWD/$build_dir/ambervane-server" "$@"
