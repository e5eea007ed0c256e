#!/usr/bin/env bash
# Runs every benchmark: each bench/<name>/run.sh prints its `name: ratio` lines.
set -uo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
for s in "$here"/*/run.sh; do
  echo "== $(basename "$(dirname "$s")")"
  bash "$s" "$(cd "$build" && pwd)" || echo "(failed: $s)"
done
