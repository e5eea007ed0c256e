#!/usr/bin/env bash
# Runs every test. Tests that need a display get a private Xvfb started
# here and stopped on exit.
set -euo pipefail
build=${1:-build}
xvfb_pid=""
cleanup() { [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT

if [[ -z "${DISPLAY:-}" || -n "${CI:-}" || -n "${MORVA_OWN_XVFB:-}" ]]; then
  # Xvfb takes the first free display itself and names it once it listens,
  # so two test runs at once cannot pick the same one.
  number_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset +extension RANDR \
    3>"$number_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [[ -s $number_file ]] && break; sleep 0.1; done
  number=$(head -n 1 "$number_file")
  rm -f "$number_file"
  if [[ -z $number ]]; then
    echo "run-tests: Xvfb did not start" >&2
    exit 1
  fi
  export DISPLAY=":$number"
fi

# A test that fails is run once more before it counts: the display and
# process tests share one loaded machine. Failures that repeat still fail.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300 --repeat until-pass:2
