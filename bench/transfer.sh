#!/usr/bin/env bash
# Times a 1 MB download on loopback: GetInetFile (bench/fetch_once) next to
# `curl -s -o`, both as whole processes, alternating, after a warm-up.
# Prints the median of each and their ratio.
# Usage: bash bench/transfer.sh [trials]   (after scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
trials=${1:-31}
work=$(mktemp -d)
head -c 1048576 /dev/urandom >"$work/big.txt"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  server { listen 127.0.0.1:$port; root $work; }
}
CONF
nginx -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
trap 'kill $nginx_pid; wait $nginx_pid 2>/dev/null; rm -rf "$work"' EXIT
sleep 0.5

url="http://127.0.0.1:$port/big.txt"
now() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for _ in 1 2 3; do build/bin/fetch_once "$url" "$work/a"; curl -s -o "$work/b" "$url"; done
: >"$work/ours"; : >"$work/curl"
for _ in $(seq "$trials"); do
  t=$(now); build/bin/fetch_once "$url" "$work/a"; echo $(( ($(now) - t) / 1000 )) >>"$work/ours"
  t=$(now); curl -s -o "$work/b" "$url"; echo $(( ($(now) - t) / 1000 )) >>"$work/curl"
done
cmp -s "$work/a" "$work/big.txt" && cmp -s "$work/b" "$work/big.txt" || { echo "downloads differ" >&2; exit 1; }

ours=$(median <"$work/ours"); theirs=$(median <"$work/curl")
printf '1 MB over loopback, median of %d runs (whole process):\n' "$trials"
printf '  GetInetFile (fetch_once)  %6d us\n  curl -s -o                %6d us\n' "$ours" "$theirs"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "  ratio ours/curl           %6.2f\n", a / b }'
