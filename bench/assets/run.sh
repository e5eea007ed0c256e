#!/usr/bin/env bash
# Prints `asset_get/memcpy: R` for the build directory given as $1.
set -euo pipefail
build=${1:?build directory}
"$build/bin/morva_bench_assets"
