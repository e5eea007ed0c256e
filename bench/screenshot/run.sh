#!/usr/bin/env bash
# Screenshot pipeline against Pillow and vips on the same 2880x1800 screen-like
# image, in one run, then the whole "screenshot" action on a 2880x1800 Xvfb.
# Prints `name: ratio` lines (lower is better) and the action time in ms.
set -euo pipefail
build=${1:?build dir}
bench="$build/bin/screenshot_bench"
runs=${RUNS:-9}
tmp=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

"$bench" gen "$tmp/screen.raw"

read -r ours_ms ours_bytes < <("$bench" pipeline "$runs")
read -r pil_ms pil_bytes < <(/usr/bin/python3 "$(dirname "$0")/pillow_pipeline.py" \
  "$tmp/screen.raw" 2880 1800 1356 848 "$runs")

# vips: its own in-process time for the pipeline ("done in Ns" of
# --vips-progress: lanczos3 resize and PNG save with its defaults, on all its
# threads, after the raw image is loaded), median of the runs; the command's
# wall time, which adds process start-up, is shown as a note.
vips rawload "$tmp/screen.raw" "$tmp/screen.v" 2880 1800 4 >/dev/null
vips_times=()
vips_cmd_times=()
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  done_in=$(vips resize "$tmp/screen.v" "$tmp/vips.png" 0.4708333333 --vscale 0.4711111111 \
    --kernel lanczos3 --vips-progress 2>&1 | grep -o 'done in [0-9.]*s' | tail -1 | tr -dc '0-9.')
  end=$(date +%s%N)
  vips_times+=("$(awk -v s="$done_in" 'BEGIN {printf "%.3f", s * 1000}')")
  vips_cmd_times+=("$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", (b - a) / 1e6}')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
vips_ms=$(median "${vips_times[@]}")
vips_cmd_ms=$(median "${vips_cmd_times[@]}")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
echo "screenshot_pipeline/pillow: $(ratio "$ours_ms" "$pil_ms")"
echo "screenshot_pipeline/vips: $(ratio "$ours_ms" "$vips_ms")"
echo "screenshot_png_bytes/pillow: $(ratio "$ours_bytes" "$pil_bytes")"
echo "# ours ${ours_ms} ms ${ours_bytes} B; pillow ${pil_ms} ms ${pil_bytes} B;" \
  "vips ${vips_ms} ms in-process, ${vips_cmd_ms} ms as a command; load $(cut -d' ' -f1 /proc/loadavg)" >&2

# The whole action on a screen of the same size.
for n in $(seq 81 99); do
  [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
  Xvfb ":$n" -screen 0 2880x1800x24 -nolisten tcp -noreset +extension RANDR >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do DISPLAY=":$n" xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  action_ms=$(DISPLAY=":$n" "$bench" action "$runs")
  echo "screenshot_action_2880x1800_ms: $action_ms"
  # Again with a GTK window in front, its focused entry read over the
  # accessibility bus (target: at most 100 ms).
  probe="$build/bin/morva_atspi_probe"
  if [[ -x "$probe" ]]; then
    with_buses="$(dirname "$0")/../../runner/tests/platform_x11/atspi/with_buses.sh"
    atspi_ms=$(DISPLAY=":$n" "$with_buses" "$bench" action "$runs" "$probe" 2>/dev/null)
    echo "screenshot_action_2880x1800_atspi_ms: $atspi_ms"
  fi
  break
done
