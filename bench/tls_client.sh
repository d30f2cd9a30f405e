#!/usr/bin/env bash
# A transcript poll over https next to the same poll over plain http, and next
# to bare `curl` fetching the same reply over https, all from one nginx on
# loopback in the same run. Each side runs its polls in one process, each poll
# on a new connection, as the client polls: GetInetFile (bench/fetch_once)
# resumes the TLS session of the poll before, and curl resumes its own
# (`Connection: close` makes every fetch a new connection). The certificate
# comes from a throwaway authority (tests/support/testpki.sh) given to both
# as their CA file. Prints the median of TRIALS trials of POLLS polls each,
# after a warm-up, and the ratios of the medians.
# Usage: bash bench/tls_client.sh [TRIALS [POLLS]]   (after scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh bench
PATH=$PATH:/usr/sbin  # nginx lives there, off an ordinary user's PATH
trials=${1:-11}
polls=${2:-50}
fetch=${FETCH_ONCE:-build/bin/fetch_once}
work=$(mktemp -d)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

bash tests/support/testpki.sh "$work/pki" >/dev/null
mkdir "$work/www"
# A transcript of 200 lines, about 10 KB.
for i in $(seq 200); do printf '<Guest%d> a line of an ordinary chat, number %d\r\n' "$i" "$i"; done >"$work/www/lobby.txt"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
plain=$(free_port)
secure=$(free_port)
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  etag off;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_cache shared:tls:1m;
  ssl_session_tickets on;
  server { listen 127.0.0.1:$plain; root $work/www; }
  server {
    listen 127.0.0.1:$secure ssl;
    ssl_certificate $work/pki/good.pem;
    ssl_certificate_key $work/pki/good.key;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
sleep 0.5

http_url="http://127.0.0.1:$plain/lobby.txt"
https_url="https://127.0.0.1:$secure/lobby.txt"
export QUILLO_CAFILE=$work/pki/ca.pem
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# curl's polls: one process, POLLS new connections, each reply saved into a
# file as the client saves it; prints the median in us.
curl_polls() {
  local args=()
  for _ in $(seq "$polls"); do args+=("$1" -o "$work/c"); done
  curl -s --cacert "$QUILLO_CAFILE" -H 'Connection: close' -w '%{stderr}%{time_total}\n' \
    "${args[@]}" 2>&1 >/dev/null | awk '{ printf "%d\n", $1 * 1e6 }' | median
}

for _ in 1 2 3; do
  "$fetch" "$https_url" "$work/a" 5 >/dev/null
  "$fetch" "$http_url" "$work/a" 5 >/dev/null
  curl_polls "$https_url" >/dev/null
done
: >"$work/ours-https"; : >"$work/ours-http"; : >"$work/curl-https"; : >"$work/curl-http"
for _ in $(seq "$trials"); do
  "$fetch" "$https_url" "$work/a" "$polls" >>"$work/ours-https"
  "$fetch" "$http_url" "$work/b" "$polls" >>"$work/ours-http"
  curl_polls "$https_url" >>"$work/curl-https"
  curl_polls "$http_url" >>"$work/curl-http"
done
cmp -s "$work/a" "$work/www/lobby.txt" && cmp -s "$work/b" "$work/www/lobby.txt" &&
  cmp -s "$work/c" "$work/www/lobby.txt" ||
  { echo "downloads differ" >&2; exit 1; }

m() { median <"$work/$1"; }
printf 'A poll of a 10 KB transcript from nginx over loopback, a new connection each;\n'
printf 'median over %d trials of the median of %d polls in one process\n' "$trials" "$polls"
printf '  %-34s %10s\n' "" "time"
printf '  %-34s %7d us\n' "GetInetFile over https, resumed" "$(m ours-https)"
printf '  %-34s %7d us\n' "GetInetFile over http" "$(m ours-http)"
printf '  %-34s %7d us\n' "curl over https, resumed" "$(m curl-https)"
printf '  %-34s %7d us\n' "curl over http" "$(m curl-http)"
awk -v a="$(m ours-https)" -v b="$(m curl-https)" -v c="$(m ours-http)" -v d="$(m curl-http)" 'BEGIN {
  printf "  %-34s %10.2f   (target 1.3 or less)\n", "https: ours / curl", a / b
  printf "  %-34s %10.2f\n", "ours: https / http", a / c
  printf "  %-34s %10.2f\n", "curl: https / http", b / d
}'
