#!/usr/bin/env bash
# A throwaway PostgreSQL cluster in a folder of its own, for tests, benchmarks
# and trying several quillo-servers on one machine. It listens on a Unix
# socket inside that folder only (no TCP port), and its one user "quillo"
# logs in with a password kept in DIR/password.
#
#   pgcluster.sh start DIR [--durable]  create (if new) and start; prints the connection string
#   pgcluster.sh stop DIR               stop, keeping the data (start again later)
#   pgcluster.sh remove DIR             stop and delete DIR
#   pgcluster.sh run COMMAND [ARG]...   run COMMAND with a new cluster in a temporary
#                                       folder, removed when COMMAND ends, also on failure
#
# For `run`, COMMAND finds the cluster in QUILLO_TEST_DATABASE (the connection
# string), QUILLO_TEST_PGPASSWORD_FILE and QUILLO_TEST_PGCLUSTER (the folder,
# to stop and start it again); when the PostgreSQL server programs are
# missing, COMMAND runs with QUILLO_TEST_PG_SKIP set to the reason instead.
#
# Without --durable the cluster skips fsync: fine for tests, whose data need
# not survive a crash of the machine; a clean stop still keeps everything.
# Run as root, the cluster runs as "nobody" (PostgreSQL refuses root).
set -euo pipefail

usage() { echo "usage: $0 start|stop|remove DIR [--durable] | run COMMAND [ARG]..." >&2; exit 2; }
[ $# -ge 2 ] || usage
command=$1
dir=$2
durable=0
[ "${3:-}" = "--durable" ] && durable=1

bindir=""
for candidate in /usr/lib/postgresql/*/bin; do
  [ -x "$candidate/initdb" ] && bindir=$candidate
done
missing="the PostgreSQL server programs (/usr/lib/postgresql/*/bin/initdb) are not installed"
if [ -z "$bindir" ]; then
  if [ "$command" = run ]; then
    shift
    QUILLO_TEST_PG_SKIP="$missing" exec "$@"
  fi
  echo "pgcluster: $missing" >&2
  exit 77
fi

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u nobody -- "$@"
  else
    "$@"
  fi
}

# The socket is DIR/.s.PGSQL.5432, so DIR must be short (a Unix socket path
# may not exceed about 100 bytes); no TCP port is opened, so the number
# clashes with nothing.
port=5432
socket_url() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }

start() {
  if [ ! -d "$dir/data" ]; then
    mkdir -p "$dir"
    chmod 700 "$dir"
    if [ "$(id -u)" -eq 0 ]; then
      chown nobody "$dir"
      if ! runuser -u nobody -- test -x "$dir"; then
        echo "pgcluster: $dir must be reachable by the user nobody (a parent folder is closed to it)" >&2
        exit 1
      fi
    fi
    head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$dir/password"
    chmod 644 "$dir/password"
    nosync=(); [ $durable -eq 0 ] && nosync=(--no-sync)
    as_owner "$bindir/initdb" "${nosync[@]}" -D "$dir/data" -U quillo --auth=scram-sha-256 \
      --pwfile="$dir/password" -E UTF8 --no-instructions >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; exit 1; }
    {
      echo "listen_addresses = ''"
      echo "unix_socket_directories = '$dir'"
      echo "port = $port"
      echo "max_connections = 200"
      echo "shared_buffers = 32MB"
      if [ $durable -eq 0 ]; then
        echo "fsync = off"
        echo "full_page_writes = off"
      fi
    } | as_owner tee -a "$dir/data/postgresql.conf" >/dev/null
  fi
  as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/data/server.log" -w -t 60 start >/dev/null ||
    { cat "$dir/data/server.log" >&2; exit 1; }
  local psql=("$bindir/psql" -h "$dir" -p $port -U quillo -d postgres -X -q)
  export PGPASSWORD
  PGPASSWORD=$(cat "$dir/password")
  if [ -z "$("${psql[@]}" -tAc "SELECT 1 FROM pg_database WHERE datname = 'quillo'")" ]; then
    "${psql[@]}" -c "CREATE DATABASE quillo"
  fi
  echo "postgresql://quillo@$(socket_url "$dir"):$port/quillo"
}

stop() {
  [ -f "$dir/data/postmaster.pid" ] || return 0
  as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null
}

run() {
  shift
  dir=$(mktemp -d "${TMPDIR:-/tmp}/quillo-pg-XXXXXX")
  trap 'stop >/dev/null 2>&1 || true; rm -rf "$dir"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  local url
  url=$(start)
  # Should this script be killed outright (SIGKILL skips the trap), a
  # watcher outside its process group still removes the cluster.
  setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; bash "$2" remove "$3"' \
    watcher $$ "$(readlink -f "$0")" "$dir" </dev/null >/dev/null 2>&1 &
  local status=0
  QUILLO_TEST_DATABASE="$url" QUILLO_TEST_PGPASSWORD_FILE="$dir/password" QUILLO_TEST_PGCLUSTER="$dir" \
    "$@" || status=$?
  return $status
}

case $command in
  run) run "$@" ;;
  start) start ;;
  stop) stop ;;
  remove) stop || true; rm -rf "$dir" ;;
  *) usage ;;
esac
