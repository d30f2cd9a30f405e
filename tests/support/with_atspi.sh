#!/usr/bin/env bash
# Runs a command with an accessibility bus (AT-SPI) on the session bus, as a
# desktop with a screen reader has one, so that Qt's bridge to it comes up
# and Qt sends its accessibility events. Run it inside a session bus of the
# test's own (dbus-run-session), where nothing else owns the bus's name.
#   with_atspi.sh COMMAND [ARG]...
set -euo pipefail
launcher_program=/usr/libexec/at-spi-bus-launcher
[ -x "$launcher_program" ] || { echo "with_atspi.sh: at-spi2-core is not installed (scripts/install-deps.sh test)" >&2; exit 1; }
"$launcher_program" --launch-immediately &
launcher=$!
trap 'kill "$launcher" 2>/dev/null || true; wait "$launcher" 2>/dev/null || true' EXIT
for _ in $(seq 200); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
       string:org.a11y.Bus 2>/dev/null | grep -q true; then
    break
  fi
  sleep 0.05
done
"$@"
