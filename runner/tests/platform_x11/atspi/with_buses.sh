#!/usr/bin/env bash
# Runs a command under a session bus of its own; the accessibility bus and
# its registry are started on demand through the session bus, in a private
# runtime directory, and end with it.
set -euo pipefail
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR=$runtime
export GSETTINGS_BACKEND=memory
# GTK 3 serves the accessibility bus unless told not to.
unset NO_AT_BRIDGE AT_SPI_BUS_ADDRESS GTK_MODULES
dbus-run-session -- "$@"
