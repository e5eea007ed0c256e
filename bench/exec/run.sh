#!/usr/bin/env bash
# Executor::exec of `true` against a bare posix_spawn + waitpid of `sh -c true`;
# Executor::read_file against a plain open/read/close; and, where strace is
# installed, the system calls one read_file makes.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
cmake --build "$build" --target exec_bench -j4 >/dev/null
"$build/bin/exec_bench" "${ROUNDS:-15}"
if command -v strace >/dev/null; then
  n=20000
  out=$(mktemp)
  strace -f -c -o "$out" "$build/bin/exec_bench" --read-only "$n"
  awk -v n="$n" '$NF == "total" { printf "read_file_syscalls_per_call: %.2f\n", $4 / n }' "$out"
  rm -f "$out"
fi
