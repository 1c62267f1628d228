#!/usr/bin/env bash
# The long fuzz run: every target (or the named ones) for SECONDS_PER_TARGET each (600 unless set), one
# after the other. Prints executions, coverage and corpus size per target; findings are left
# in build-fuzz/findings/ and fail the run.
#   bench/fuzz.sh                 SECONDS_PER_TARGET=60 bench/fuzz.sh records report
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/fuzz "${SECONDS_PER_TARGET:-600}" "$@"
