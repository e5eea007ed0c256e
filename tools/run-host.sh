#!/usr/bin/env bash
# Starts the desktop host; on a machine without a display, inside an Xvfb of
# its own. When the host was built for a service on this machine's loopback
# (http://127.0.0.1:PORT, the build's MORVA_SERVICE_URL), the stand-in
# service is started there first, and whichever of the two ends first takes
# the other with it. Ends with the host's status: Ctrl-C, SIGTERM and SIGHUP
# ask the host to exit, and it ends with 0 after its clean-up; when the
# stand-in service ends first, the host is stopped and the status is not 0.
set -euo pipefail
build=${1:-build}
host="$build/bin/morva-desktop"
web=$(cd "$(dirname "${BASH_SOURCE[0]}")/../frontend/web" && pwd)
if [[ ! -x "$host" ]]; then
  echo "the desktop host is not built yet ($host)" >&2
  exit 1
fi

xvfb_pid=""
host_pid=""
bus_pid=""
standin_pid=""

# Asks a process of ours to end, and makes sure it has after 5 s.
stop() {
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  [[ -n "$host_pid" ]] && stop "$host_pid"
  [[ -n "$standin_pid" ]] && stop "$standin_pid"
  [[ -n "$bus_pid" ]] && kill "$bus_pid" 2>/dev/null
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null
  true
}
trap cleanup EXIT

listening() { (exec 9<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Our stand-in refuses an unsigned runner list with its own text.
is_standin() {
  local reply
  reply=$(timeout 5 bash -c 'exec 9<>"/dev/tcp/127.0.0.1/$0" &&
    printf "GET /morva/api/v1/runners HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" >&9 && cat <&9' "$1" \
    2>/dev/null) || return 1
  [[ $reply == "HTTP/1.1 401 "* && $reply == *'{"error":"not signed in"}'* ]]
}

service=$(sed -n 's/^MORVA_SERVICE_URL:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [[ $service =~ ^http://127\.0\.0\.1:([0-9]+)/?$ ]]; then
  port=${BASH_REMATCH[1]}
  if listening "$port"; then
    if ! is_standin "$port"; then
      echo "port $port is taken by a program that is not the stand-in service;" \
        "stop it, or build for another address: make run MORVA_SERVICE_URL=http://127.0.0.1:PORT" >&2
      exit 1
    fi
    # Someone else's stand-in: used as it is, and left running.
    echo "a stand-in service already listens on $service; using it" \
      "(any e-mail address signs in, with any password unless it was started with --password)" >&2
  else
    if [[ ! -d "$web/node_modules/tsx" || ! -d "$web/node_modules/ws" ]]; then
      echo "the stand-in service's npm packages are missing: build first (make run does)" >&2
      exit 1
    fi
    # In a session of its own, so Ctrl-C reaches the host only and the
    # stand-in outlives the host's clean-up; it is stopped after the host.
    (cd "$web" && exec setsid node --import tsx standin/main.ts --port "$port") &
    standin_pid=$!
    until listening "$port"; do
      if ! kill -0 "$standin_pid" 2>/dev/null; then
        standin_pid=""
        echo "the stand-in service did not start on port $port" >&2
        exit 1
      fi
      sleep 0.1
    done
    echo "sign in with any e-mail address and any password" \
      "(the stand-in keeps its users, runners and chats in memory only)" >&2
  fi
fi

if [[ -z "${DISPLAY:-}" ]]; then
  echo "no display: running the host inside Xvfb (nothing is shown; Ctrl-C stops it)" >&2
  # Xvfb picks a free display and writes its number on fd 1. It runs in a
  # session of its own: Ctrl-C at the terminal must reach the host only, or
  # the host loses its display before it has cleaned up.
  exec 3< <(
    setsid Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp -noreset 2>/dev/null &
    echo "pid $!"
  )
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
fi

# The signal goes on to the host, which exits through its clean-up; the
# script waits for that and ends with the host's status.
forward() { [[ -n "$host_pid" ]] && kill "-$1" "$host_pid" 2>/dev/null || true; }
trap 'forward INT' INT
trap 'forward TERM' TERM
trap 'forward HUP' HUP
"$host" &
host_pid=$!
standin_ended=0
set +e
while true; do
  # Returns when either ends, or early when a signal was forwarded.
  ended=""
  wait -n -p ended "$host_pid" ${standin_pid:+"$standin_pid"}
  status=$?
  # (127 with none named: the host is no longer ours to wait for.)
  if [[ "${ended:-}" == "$host_pid" || ( -z "${ended:-}" && $status == 127 ) ]]; then
    host_pid=""
    break
  fi
  if [[ -n "${ended:-}" && "${ended:-}" == "$standin_pid" ]]; then
    echo "the stand-in service ended (status $status); stopping the host" >&2
    standin_pid=""
    standin_ended=1
    forward TERM
  fi
done
if ((standin_ended && status == 0)); then status=1; fi
exit "$status"
