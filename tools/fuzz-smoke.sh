#!/usr/bin/env bash
# Runs each fuzz target of a fuzz build (make fuzz) for a few seconds from
# its seeds: a target that no longer starts, or crashes on its seeds or soon
# after, fails the run. The input that broke a target is kept in
# BUILD/fuzz/artifacts/NAME/.
#   tools/fuzz-smoke.sh [BUILD [SECONDS]]
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-5}
list="$build/fuzz/targets.txt"
[[ -s $list ]] || { echo "no fuzz targets in $build (run make fuzz)" >&2; exit 2; }
# Symbolized stacks when a crash report is printed.
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]] && command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
while read -r name seeds; do
  artifacts="$build/fuzz/artifacts/$name"
  mkdir -p "$work/$name" "$artifacts"
  # New inputs go to the scratch folder first named; the seeds stay as they are.
  if "$build/fuzz/${name}_fuzzer" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/" "$work/$name" "$seeds" >"$work/$name.log" 2>&1; then
    echo "fuzz $name: ok ($(ls "$seeds" | wc -l) seeds)"
    passed=$((passed + 1))
  else
    echo "fuzz $name: FAILED"
    tail -n 40 "$work/$name.log"
    failed=$((failed + 1))
  fi
done <"$list"
echo "fuzz: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
