# shellcheck shell=bash disable=SC2034 # nginx_port and nginx_pid are for the script that sources this
# Shell benchmarks' private nginx, the harness's (nginx.py), sourced:
#   source tests/harness/nginx.sh
#   private_nginx FOLDER ROOT [--http DIRECTIVES] [--tls CERT KEY]
# serves ROOT on a free loopback port and sets nginx_port and nginx_pid;
# `stop_nginx` (or killing nginx_pid) stops it and waits.
harness_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

private_nginx() {
  local folder=$1
  mkdir -p "$folder"
  PYTHONPATH=$(dirname "$(dirname "$harness_dir")") python3 -m tests.harness.nginx "$@" >"$folder/port" &
  nginx_pid=$!
  until [ -s "$folder/port" ]; do
    kill -0 "$nginx_pid" 2>/dev/null || { echo "nginx did not start" >&2; return 1; }
    sleep 0.05
  done
  nginx_port=$(cat "$folder/port")
}

stop_nginx() {
  if [ -n "${nginx_pid:-}" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
  fi
}
