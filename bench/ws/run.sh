#!/usr/bin/env bash
# Prints the WebSocket benchmark's lines for the build directory given as $1
# (configured with tests on: the harness is built there).
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
cmake --build "$build" --target ws_bench morva-runner-harness -j4 >/dev/null 2>&1 ||
  { echo "ws_bench: build failed" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
# The Node ws peer, pinned by the lock file.
[[ -d "$here/node_modules/ws" ]] || (cd "$here" && npm ci --no-audit --no-fund >/dev/null)
"$build/bin/ws_bench" "$build/bin/morva-runner-harness" "${WS_BENCH_ROUNDS:-20000}" "${WS_BENCH_PIPELINED:-200000}" "${WS_BENCH_TURNS:-3}"
