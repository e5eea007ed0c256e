#!/usr/bin/env bash
# Prints pty_echo_latency_ms (through the runner's connection, beside a bare
# pty), the manager's own echo latency, pty_bulk/raw_pty,
# pty_trickle_events_per_s and the resident memory of 100 idle sessions for
# the build directory given as $1 (configured with tests on: the harness is
# built there).
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
cmake --build "$build" --target pty_bench morva-runner-harness -j4 >/dev/null 2>&1 ||
  { echo "pty_bench: build failed" >&2; exit 1; }
/usr/bin/python3 "$(dirname "$0")/echo_over_connection.py" "$build/bin/morva-runner-harness"
"$build/bin/pty_bench" "${PTY_BENCH_MB:-20}"
