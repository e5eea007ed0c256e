#!/usr/bin/env bash
# Prints ws_roundtrip/raw_tcp and ws_pipelined_msgs_per_s for the build
# directory given as $1 (configured with tests on: the harness is built there).
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
cmake --build "$build" --target ws_bench morva-runner-harness -j4 >/dev/null 2>&1 ||
  { echo "ws_bench: build failed" >&2; exit 1; }
"$build/bin/ws_bench" "$build/bin/morva-runner-harness" "${WS_BENCH_ROUNDS:-20000}" "${WS_BENCH_PIPELINED:-200000}"
