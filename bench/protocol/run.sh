#!/usr/bin/env bash
# Prints our message reader's time over nlohmann::json::parse of the same
# 1 KiB text, and the same for the whole request-to-response path.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
cmake --build "$build" --target protocol_bench -j4 >/dev/null
"$build/bin/protocol_bench" --benchmark_format=csv --benchmark_repetitions=7 \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 2>/dev/null |
  awk -F, '
    $1 ~ /_median"?$/ { name = $1; gsub(/"/, "", name); sub(/_median$/, "", name); t[name] = $4 }
    END {
      printf "request_read/nlohmann_parse: %.2f\n", t["request_read"] / t["nlohmann_parse"]
      printf "request_cycle/nlohmann_cycle: %.2f\n", t["request_cycle"] / t["nlohmann_cycle"]
    }'
