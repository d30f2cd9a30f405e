#!/usr/bin/env bash
# Makes a throwaway certificate authority and server certificates signed by
# it, for tests and benchmarks on loopback:
#   bash scripts/testcerts.sh DIR NAME...
# writes DIR/ca.pem and, for each NAME, DIR/NAME.pem and DIR/NAME.key: an
# ECDSA P-256 certificate with the common name NAME, for localhost and
# 127.0.0.1, valid for two days. Keys are readable by their owner only.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: testcerts.sh DIR NAME..." >&2; exit 2; }
dir=$1
shift
mkdir -p "$dir"
umask 077
newkey=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
openssl req -x509 "${newkey[@]}" -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
  -subj "/CN=Quillo throwaway test CA" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$dir/server.ext"
for name in "$@"; do
  openssl req "${newkey[@]}" -keyout "$dir/$name.key" -out "$dir/$name.csr" -subj "/CN=$name" 2>/dev/null
  openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 2 -extfile "$dir/server.ext" -out "$dir/$name.pem" 2>/dev/null
  rm -f "$dir/$name.csr"
done
chmod 644 "$dir"/*.pem
