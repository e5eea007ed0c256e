#!/usr/bin/env bash
# Executor::exec of `true` against a bare posix_spawn + waitpid of `sh -c true`.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
cmake --build "$build" --target exec_bench -j4 >/dev/null
"$build/bin/exec_bench" "${ROUNDS:-15}"
