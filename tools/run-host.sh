#!/usr/bin/env bash
# Starts the desktop host; on a machine without a display, inside an Xvfb of
# its own. Ends with the host's status: Ctrl-C, SIGTERM and SIGHUP ask the
# host to exit, and it ends with 0 after its clean-up.
set -euo pipefail
build=${1:-build}
host="$build/bin/morva-desktop"
if [[ ! -x "$host" ]]; then
  echo "the desktop host is not built yet ($host)" >&2
  exit 1
fi
if [[ -n "${DISPLAY:-}" ]]; then
  exec "$host"
fi

echo "no display: running the host inside Xvfb (nothing is shown; Ctrl-C stops it)" >&2
xvfb_pid=""
host_pid=""
bus_pid=""
cleanup() {
  [[ -n "$bus_pid" ]] && kill "$bus_pid" 2>/dev/null
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null
  true
}
trap cleanup EXIT
# Xvfb picks a free display and writes its number on fd 1. It runs in a
# session of its own: Ctrl-C at the terminal must reach the host only, or
# the host loses its display before it has cleaned up.
exec 3< <(setsid Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp -noreset 2>/dev/null &
  echo "pid $!")
number=""
for _ in 1 2; do
  read -r a b <&3
  if [[ "$a" == pid ]]; then xvfb_pid=$b; else number=$a; fi
done
exec 3<&-
if [[ -z "$number" ]]; then
  echo "Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$number"
# A session bus of our own, or the toolkit starts one that outlives us.
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && command -v dbus-launch >/dev/null; then
  eval "$(dbus-launch --sh-syntax)"
  bus_pid=${DBUS_SESSION_BUS_PID:-}
fi

# The signal goes on to the host, which exits through its clean-up; the
# script waits for that and ends with the host's status.
forward() { [[ -n "$host_pid" ]] && kill "-$1" "$host_pid" 2>/dev/null || true; }
trap 'forward INT' INT
trap 'forward TERM' TERM
trap 'forward HUP' HUP
"$host" &
host_pid=$!
while kill -0 "$host_pid" 2>/dev/null; do
  wait "$host_pid" || true
done
set +e
wait "$host_pid"
status=$?
exit "$status"
