#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need,
# asking apt only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-qpa-plugins
  libcurl4-openssl-dev
  libmicrohttpd-dev libsqlite3-dev zlib1g-dev
  libbenchmark-dev libgtest-dev
  xvfb xauth xdotool x11-apps imagemagick fonts-dejavu-core
  curl nginx-light wrk python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

echo "Installing: ${missing[*]}" >&2
# nginx is only a benchmark reference: keep apt from starting it as a
# system service listening on every address.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod +x "$policy"
  created_policy=1
fi
remove_policy() { if [ $created_policy -eq 1 ]; then $sudo rm -f "$policy"; fi; }
trap remove_policy EXIT

$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
