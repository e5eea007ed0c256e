#!/usr/bin/env bash
# Starts the desktop host; on a machine without a display, inside Xvfb.
set -euo pipefail
build=${1:-build}
host="$build/bin/morva-desktop"
if [[ ! -x "$host" ]]; then
  echo "the desktop host is not built yet ($host)" >&2
  exit 1
fi
# A client built for a stand-in on loopback gets one, ended with the host.
service=$(sed -n 's/^MORVA_SERVICE_URL:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [[ "$service" =~ ^http://127\.0\.0\.1:([0-9]+)$ ]]; then
  (cd "$(dirname "$0")/../frontend/web" && exec node --import tsx standin/main.ts --port "${BASH_REMATCH[1]}") &
  standin=$!
  trap 'kill "$standin" 2>/dev/null || true' EXIT
fi
if [[ -z "${DISPLAY:-}" ]]; then
  echo "no display: running the host inside Xvfb (nothing is shown; Ctrl-C stops it)" >&2
  xvfb-run -a -s "-screen 0 1920x1080x24" "$host"
else
  "$host"
fi
