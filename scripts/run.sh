#!/usr/bin/env bash
# Builds everything, starts a chat server on 127.0.0.1:8040 unless one already
# answers there, and opens the client. The server started here stops when the
# client closes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

address=127.0.0.1:8040
answers() { curl -s -o /dev/null --max-time 2 "http://$address/rooms.txt?random=0"; }

if ! answers; then
  build/bin/quillo-server --listen "$address" >/dev/null 2>build/quillo-server.log &
  server_pid=$!
  trap 'kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 50); do answers && break; sleep 0.1; done
  answers || { echo "The chat server did not start on $address." >&2; exit 1; }
  echo "Started a chat server on $address (process $server_pid)." >&2
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  build/bin/quillo
else
  echo "No display: running the client in a virtual X server (xvfb-run)." >&2
  xvfb-run -a build/bin/quillo
fi
