#!/usr/bin/env bash
# tools/run-host.sh against a fake build: a CMake cache naming the service
# address and a fake host that records how it was started and ended. The
# stand-in service is the real one.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
script="$here/../run-host.sh"
web="$here/../../frontend/web"
work=$(mktemp -d)
failures=0
run_pid=""
holder=""
# Only what is still running: a pid waited for may belong to another by now.
cleanup() {
  for p in $run_pid $holder; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL [$case_name] $*" >&2
  failures=$((failures + 1))
}
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
listening() { (exec 9<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Polls a condition for up to 30 s.
eventually() {
  for _ in $(seq 300); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

mkdir -p "$work/build/bin"
cat >"$work/build/bin/morva-desktop" <<'PY'
#!/usr/bin/env python3
# Writes "started", and "signal" with the name of the signal that ended it;
# exits at once with $FAKE_HOST_EXIT when that is set.
import os, pathlib, signal, sys
out = pathlib.Path(os.environ["FAKE_HOST_DIR"])
def on_signal(sig, _):
    (out / "signal").write_text(signal.Signals(sig).name)
    sys.exit(0)
for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(s, on_signal)
(out / "started.tmp").write_text(str(os.getpid()))
(out / "started.tmp").rename(out / "started")
if os.environ.get("FAKE_HOST_EXIT"):
    sys.exit(int(os.environ["FAKE_HOST_EXIT"]))
while True:
    signal.pause()
PY
chmod +x "$work/build/bin/morva-desktop"

# Starts the script for a service address, in a process group of its own as
# from a terminal (a background job without one ignores SIGINT); sets
# run_pid and out.
start() {
  out="$work/$case_name"
  mkdir -p "$out"
  echo "MORVA_SERVICE_URL:STRING=$1" >"$work/build/CMakeCache.txt"
  set -m
  DISPLAY=:none FAKE_HOST_DIR="$out" "$script" "$work/build" >"$out/log" 2>&1 &
  run_pid=$!
  set +m
}
started() { [[ -s "$out/started" ]]; }
# Ended, or ended and not yet waited for.
gone() { [[ ! -e /proc/$1 || $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) == Z ]]; }
# Waits for the script's end; sets status.
finish() {
  if ! eventually gone "$run_pid"; then
    fail "the script did not end"
    kill $(pgrep -P "$run_pid") 2>/dev/null
    kill -KILL "$run_pid"
  fi
  wait "$run_pid"
  status=$?
  run_pid=""
}
expect() { # expect STATUS SIGNAL, "-" for none
  [[ $status == "$1" ]] || fail "status $status, expected $1; log: $(cat "$out/log")"
  local got=-
  [[ -f "$out/signal" ]] && got=$(cat "$out/signal")
  [[ $got == "$2" ]] || fail "the host was ended by '${got}', expected '$2'"
}

# The stand-in is started first and ends with the host, whichever way the
# host ends.
while read -r case_name want_status want_signal; do
  port=$(free_port)
  [[ $case_name == exits ]] && export FAKE_HOST_EXIT=3
  start "http://127.0.0.1:$port"
  unset FAKE_HOST_EXIT
  if [[ $case_name != exits ]]; then
    eventually started || fail "the host did not start"
    listening "$port" || fail "the stand-in was not listening once the host ran"
  fi
  case $case_name in
    interrupt) kill -INT "$run_pid" ;;
    hang-up) kill -HUP "$run_pid" ;;
    standin-dies)
      standin=$(pgrep -P "$run_pid" -f 'standin/main\.ts') || fail "no stand-in child"
      kill -KILL $standin
      ;;
  esac
  finish
  expect "$want_status" "$want_signal"
  listening "$port" && fail "the stand-in still listens after the script ended"
  grep -q "any password" "$out/log" || fail "no sign-in details in the log"
done <<'CASES'
interrupt 0 SIGINT
hang-up 0 SIGHUP
exits 3 -
standin-dies 1 SIGTERM
CASES

# A port held by our stand-in is used as it is and left running; one held by
# anything else stops the script before the host starts.
for case_name in reused foreign; do
  port=$(free_port)
  if [[ $case_name == reused ]]; then
    (cd "$web" && exec node --import tsx standin/main.ts --port "$port") >/dev/null 2>&1 &
  else
    python3 -m http.server --bind 127.0.0.1 "$port" >/dev/null 2>&1 &
  fi
  holder=$!
  eventually listening "$port" || fail "the port holder did not start"
  start "http://127.0.0.1:$port"
  if [[ $case_name == reused ]]; then
    eventually started || fail "the host did not start"
    kill -INT "$run_pid"
    finish
    expect 0 SIGINT
    grep -q "already listens" "$out/log" || fail "no word of the reused stand-in: $(cat "$out/log")"
    kill -0 "$holder" 2>/dev/null && listening "$port" || fail "the reused stand-in was stopped"
  else
    finish
    expect 1 -
    started && fail "the host started beside a foreign port holder"
    grep -q "not the stand-in" "$out/log" || fail "no clear failure: $(cat "$out/log")"
  fi
  kill "$holder"
  wait "$holder"
  holder=""
done

# Any other address: the host alone, no stand-in.
case_name=elsewhere
start "https://morva.example.com"
eventually started || fail "the host did not start"
children=$(pgrep -P "$run_pid" | tr '\n' ' ')
[[ $children == "$(cat "$out/started") " ]] || fail "children besides the host: $children"
kill -TERM "$run_pid"
finish
expect 0 SIGTERM

((failures == 0)) && echo "all run-host cases passed"
exit $((failures > 0))
