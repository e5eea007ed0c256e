#!/usr/bin/env bash
# check-desktop-entry.sh ENTRY METAINFO: an installed desktop entry and its
# metadata as a desktop reads them: both valid, the entry naming the
# application, and its Exec line, started under a private Xvfb, mapping the
# window "Morva" with the entry's class and an icon. Prints a FAIL line per
# fault; exits 1 on any.
set -uo pipefail
entry=$1
metainfo=$2
id=$(basename "$entry" .desktop)
work=$(mktemp -d)
failures=0
host_pid=""
xvfb_pid=""
cleanup() {
  for p in $host_pid $xvfb_pid; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL $*" >&2
  failures=$((failures + 1))
}
# Polls a condition for up to 60 s.
eventually() {
  for _ in $(seq 600); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

desktop-file-validate "$entry" >"$work/validate.log" 2>&1 || fail "desktop-file-validate: $(cat "$work/validate.log")"
appstreamcli validate --no-net "$metainfo" >"$work/appstream.log" 2>&1 ||
  fail "appstreamcli validate: $(cat "$work/appstream.log")"
key() { sed -n "s/^$1=//p" "$entry"; }
[[ $(key Name) == Morva && $(key StartupWMClass) == "$id" && $(key Icon) == "$id" ]] ||
  fail "entry: $(cat "$entry")"
grep -q '<release version="1.9.94"' "$metainfo" || fail "no release 1.9.94 in the metadata"
exec_line=$(key Exec)

# Xvfb takes a free display itself and names it once it listens.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
eventually test -s "$work/display" || fail "Xvfb did not start"
display=$(head -n 1 "$work/display")
export DISPLAY=":$display"
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
# The entry's Exec has no field codes: its words are the command. The
# program's data goes to the work folder; its update check meets a closed
# port on this machine.
read -r -a command <<<"$exec_line"
HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" NO_AT_BRIDGE=1 \
  HTTPS_PROXY=http://127.0.0.1:9 "${command[@]}" >"$work/host.log" 2>&1 &
host_pid=$!
window=""
find_window() {
  window=$(xdotool search --onlyvisible --pid "$host_pid" --name '^Morva$' 2>/dev/null | head -n 1)
  [[ -n $window ]]
}
if eventually find_window; then
  class=$(xprop -id "$window" WM_CLASS)
  [[ $class == "WM_CLASS(STRING) = \"$id\", \"$id\"" ]] || fail "window class: $class"
  xprop -id "$window" _NET_WM_ICON | grep -q "Icon (32 x 32)" || fail "the window has no icon"
else
  fail "no window mapped by '$exec_line'; log: $(cat "$work/host.log")"
fi
kill "$host_pid"
wait "$host_pid"
host_pid=""
exit $((failures > 0))
