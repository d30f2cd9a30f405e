#!/usr/bin/env bash
# Builds the client and the server (no tests, no benchmarks), starts a chat
# server on 127.0.0.1:8040 unless one already answers there, and opens the
# client. Closing the window or Ctrl-C stops the server started here and ends
# with status 0.
set -euo pipefail
cd "$(dirname "$0")/.."

headless=0
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || headless=1
if [ $headless -eq 1 ]; then
  bash scripts/install-deps.sh build headless
else
  bash scripts/install-deps.sh build
fi
bash scripts/build.sh -DBUILD_TESTING=OFF -DQUILLO_BUILD_BENCHMARKS=OFF

address=127.0.0.1:8040
answers() { curl -s -o /dev/null --max-time 2 "http://$address/rooms.txt?random=0"; }

# The server and the client run in sessions of their own, so that Ctrl-C in
# this terminal reaches only this script, which then stops them itself: the
# client together with its virtual X server (a client that outlived its X
# server would report the broken connection), then the server.
server_pid=""
client_pid=""
stop_all() {
  trap - INT TERM HUP
  if [ -n "$client_pid" ]; then
    kill -TERM -- "-$client_pid" 2>/dev/null || true
    wait "$client_pid" 2>/dev/null || true
  fi
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap 'stop_all; exit 0' INT TERM HUP
trap stop_all EXIT

if ! answers; then
  setsid build/bin/quillo-server --listen "$address" >/dev/null 2>build/quillo-server.log &
  server_pid=$!
  for _ in $(seq 50); do answers && break; sleep 0.1; done
  if ! answers; then
    echo "The chat server did not start on $address; its log:" >&2
    cat build/quillo-server.log >&2
    exit 1
  fi
  echo "Started a chat server on $address (process $server_pid; log in build/quillo-server.log)." >&2
else
  echo "A chat server already answers on $address: the client talks to it." >&2
fi
echo "The web page: http://$address/ (on loopback only: from another machine, forward the port, as with ssh -L ${address##*:}:$address)." >&2

if [ $headless -eq 0 ]; then
  echo "Close the client's window, or press Ctrl-C here, to stop." >&2
  setsid build/bin/quillo &
else
  echo "No display: running the client in a virtual X server (Xvfb). Press Ctrl-C to stop." >&2
  # Xvfb picks a free display itself; its cookie folder goes when it stops.
  setsid python3 tests/e2e/with_xvfb.py build/bin/quillo &
fi
client_pid=$!
status=0
wait "$client_pid" || status=$?
client_pid=""
exit "$status"
