#!/usr/bin/env bash
# Builds the libFuzzer binary for the message and payload readers with clang.
# Long runs by hand:
#   runner/fuzz/build.sh /tmp/fuzz
#   /tmp/fuzz/protocol_fuzzer -max_total_time=600 -max_len=4096 \
#       -dict=runner/fuzz/protocol.dict /tmp/fuzz/corpus runner/fuzz/corpus
# CI replays runner/fuzz/corpus with a g++ build of the same target instead
# (test protocol_fuzz_replay).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-$root/build-fuzz}
mkdir -p "$out/corpus"
# clang 16 reports __cpp_concepts below what libstdc++ 12 asks of <expected>,
# although it handles what <expected> uses.
clang++-16 -std=c++2b -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Wno-macro-redefined -D__cpp_concepts=202002L \
  -I"$root/runner/include" \
  "$here/protocol_fuzzer.cpp" "$root"/runner/src/protocol/*.cpp "$root/runner/src/util/text.cpp" \
  -lfmt -o "$out/protocol_fuzzer"
echo "built $out/protocol_fuzzer"
