#!/usr/bin/env bash
# Times the desktop host's start-up to the page's load-finished event and
# reads its memory, against a bare web view; under a private Xvfb.
set -euo pipefail
build=$1
bin="$build/bin"
xvfb_pid=""
cleanup() { [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
exec 3< <(Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp -noreset 2>/dev/null & echo "pid $!")
# Xvfb's display number and the pid line may come in either order.
for _ in 1 2; do
  read -r a b <&3
  if [[ "$a" == pid ]]; then xvfb_pid=$b; else number=$a; fi
done
export DISPLAY=":$number"
"$bin/host_bench" "$bin/morva-desktop" "$bin/bare_webview"
