#!/usr/bin/env bash
# Starts the desktop host; on a machine without a display, inside Xvfb.
set -euo pipefail
build=${1:-build}
host="$build/bin/morva-desktop"
if [[ ! -x "$host" ]]; then
  echo "the desktop host is not built yet ($host)" >&2
  exit 1
fi
if [[ -z "${DISPLAY:-}" ]]; then
  echo "no display: running the host inside Xvfb (nothing is shown; Ctrl-C stops it)" >&2
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$host"
fi
exec "$host"
