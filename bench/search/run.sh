#!/usr/bin/env bash
# search_in_files against `rg` (its default threads, every core) and against
# `rg -j1` with both pinned to one core, and find_files against `fdfind -j1`
# (its threads only slow it here), over a corpus of real source text (C
# headers and a Python standard library), copied once to
# /tmp/morva-bench-corpus and warmed before timing.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
corpus=${MORVA_BENCH_CORPUS:-/tmp/morva-bench-corpus}
cmake --build "$build" --target search_bench -j4 >/dev/null
if [[ ! -d $corpus/include ]]; then
  mkdir -p "$corpus"
  cp -a /usr/include "$corpus/include"
  cp -a /usr/lib/python3.11 "$corpus/python3.11" 2>/dev/null || true
fi
# Warm the page cache and the directory cache.
rg -j1 --no-ignore --hidden -c zzzz_never_there "$corpus" >/dev/null || true
"$build/bin/search_bench" "$corpus" "${ROUNDS:-7}"
