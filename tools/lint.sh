#!/usr/bin/env bash
# tools/lint.sh [build-dir]: the format check, then clang-tidy with the
# checks of .clang-tidy over the project's own sources in the build's
# compile_commands.json. Both always run; exits 1 if either finds anything.
# LINT_JOBS sets the parallelism (default: all cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
cd "$root"
build=$(cd "${1:-build}" && pwd -P)
jobs=${LINT_JOBS:-$(nproc)}
# Versions format differently: the style was set with 14.
clang_format=${CLANG_FORMAT:-clang-format-14}
# 16 is the first that parses the code: 14 fails on libstdc++ 12's
# <expected> (conditionally trivial destructors), 15 on lambdas that capture
# structured bindings and on aggregates built with parentheses.
clang_tidy=${CLANG_TIDY:-clang-tidy-16}
out=$build/lint
rm -rf "$out"
mkdir -p "$out/tidy"
status=0

# ---- format: the tracked C++ files, nothing generated or fetched ----
mapfile -d '' sources < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc' \
  ':!:**/node_modules/**' ':!:**/generated/**' ':!:**/*_generated/**')
echo "lint: $clang_format over ${#sources[@]} files"
printf '%s\0' "${sources[@]}" | xargs -0 -r -n 32 "$clang_format" --dry-run -Werror \
  2>"$out/format.log" || true
mapfile -t unformatted < <(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' \
  "$out/format.log" | sort -u)
if [[ ${#unformatted[@]} -gt 0 ]]; then
  echo "lint: ${#unformatted[@]} files are not formatted ($clang_format -i FILE formats one):"
  printf '  %s\n' "${unformatted[@]}"
  status=1
elif [[ -s $out/format.log ]]; then
  cat "$out/format.log"
  status=1
fi

# ---- clang-tidy ----
db=$build/compile_commands.json
if [[ ! -f $db ]]; then
  echo "lint: no $db: configure first (make configure)" >&2
  exit 1
fi
# A .clang-tidy that cannot be read falls back to the default checks without
# failing: refuse it here.
if ! config=$("$clang_tidy" --verify-config 2>&1) || [[ $config != "No config errors detected." ]]; then
  echo "lint: .clang-tidy is not valid:" >&2
  echo "$config" >&2
  exit 1
fi

# Sources include generated headers (application context, asset tables):
# make those, and nothing else, if the build has not yet.
if [[ -f $build/build.ninja ]]; then
  mapfile -t headers < <(ninja -C "$build" -t targets all |
    sed -n 's/^\([^/][^:]*\.hpp\|[^/][^:]*\.h\): CUSTOM_COMMAND$/\1/p')
  if [[ ${#headers[@]} -gt 0 ]] && ! ninja -C "$build" "${headers[@]}" >"$out/generate.log" 2>&1; then
    cat "$out/generate.log" >&2
    exit 1
  fi
elif ! cmake --build "$build" -j "$jobs" >"$out/generate.log" 2>&1; then
  cat "$out/generate.log" >&2
  exit 1
fi

# The tracked sources, each once (some are built into several test
# binaries), with g++'s commands made clang's: c++23 is spelled c++2b, and
# g++-only options go.
git ls-files -z -- '*.cpp' '*.cc' | python3 -c '
import json, shlex, sys
root, src, dst = sys.argv[1:4]
tracked = {f"{root}/{p}" for p in sys.stdin.read().split("\0") if p}
gcc_only = {"-fcoroutines", "-Wno-mismatched-new-delete"}
std = {"-std=c++23": "-std=c++2b", "-std=gnu++23": "-std=gnu++2b"}
entries = {}
for e in json.load(open(src)):
    if e["file"] not in tracked or e["file"] in entries:
        continue
    args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
    args = [std.get(a, a) for a in args if a not in gcc_only]
    entries[e["file"]] = {"directory": e["directory"], "file": e["file"], "arguments": args}
with open(dst, "w") as f:
    json.dump(list(entries.values()), f, indent=1)
with open(dst + ".units", "w") as f:
    f.writelines(name + "\n" for name in entries)
' "$root" "$db" "$out/compile_commands.json"
mapfile -t units <"$out/compile_commands.json.units"

# Findings in headers count in the project's own folders only: not in the
# build's generated headers, not in system ones.
dirs=$(printf '%s\n' "${sources[@]}" | grep / | cut -d/ -f1 | sort -u | paste -sd'|')
header_filter="^$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$root")/($dirs)/"

echo "lint: $clang_tidy over ${#units[@]} translation units, $jobs at a time"
start=$SECONDS
# libstdc++ 12 gates <expected> on __cpp_concepts >= 202002, which clang 16
# reports as 201907 although it handles all <expected> uses. Boost 1.81's
# constrained ssl_stream async_teardown is ambiguous to clang 16; later
# Boost releases declare it with a plain parameter, as here.
printf '%s\n' "${units[@]}" | xargs -r -P "$jobs" -I{} sh -c '
  log="$4/tidy/$(printf %s "$1" | md5sum | cut -c1-16).log"
  "$2" -p "$4" --quiet --header-filter="$3" \
    --extra-arg=-Wno-macro-redefined --extra-arg=-D__cpp_concepts=202002L \
    --extra-arg=-DBOOST_BEAST_ASYNC_TPARAM1=typename \
    "$1" >"$log" 2>&1 || printf "%s\n" "$1" >"$log.failed"' _ {} "$clang_tidy" "$header_filter" "$out"
echo "lint: clang-tidy took $((SECONDS - start)) s"

shopt -s nullglob
failed=("$out"/tidy/*.failed)
if [[ ${#failed[@]} -gt 0 ]]; then
  status=1
  # A header's finding shows in every unit that includes it: list it once.
  grep -h -E '^/[^ ]+:[0-9]+:[0-9]+: (warning|error): ' "$out"/tidy/*.log | sed "s|^$root/||" |
    sort -u >"$out/findings.txt" || true
  echo "lint: clang-tidy failed on ${#failed[@]} translation units, $(wc -l <"$out/findings.txt") findings:"
  sed 's/^/  /' "$out/findings.txt"
  for f in "${failed[@]}"; do
    # A unit that failed without a diagnostic (a crash) shows its own output.
    if ! grep -q -E ': (warning|error): ' "${f%.failed}"; then
      echo "lint: clang-tidy failed on $(cat "$f"):"
      tail -20 "${f%.failed}"
    fi
  done
  echo "lint: the whole output is in $out/tidy"
fi

[[ $status -eq 0 ]] && echo "lint: clean"
exit "$status"
