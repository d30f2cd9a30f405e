#!/usr/bin/env bash
# Installs the Debian packages that a purpose needs, asking apt only when
# something is missing.
#   bash scripts/install-deps.sh [PURPOSE]...   (default: build)
# Purposes:
#   build     build and run the client and the server
#   headless  run the client without a display (a virtual X server)
#   test      build and run every test (includes build and headless)
#   bench     run the benchmarks: nginx and wrk as references
#   package   build the Debian packages and check them with lintian
#   fuzz      build with clang's fuzzer and sanitizer runtimes
# To add packages for a purpose, extend its list; a new purpose is one more
# list and one more line in the case below.
set -euo pipefail

build=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-qpa-plugins libxcb1-dev
  libcurl4-openssl-dev libssl-dev
  libmicrohttpd-dev libgnutls28-dev libsqlite3-dev zlib1g-dev libpq-dev
  curl
)
headless=(xvfb xauth)
test=(
  "${build[@]}" "${headless[@]}"
  libgtest-dev libbenchmark-dev
  xdotool x11-apps x11-utils imagemagick fonts-dejavu-core python3 openbox
  file desktop-file-utils appstream systemd
  postgresql
  openssl tinyproxy
)
bench=("${build[@]}" wrk python3 openssl)
# Any nginx will do; a machine that has one keeps it. The tests start one as
# a real gateway, and as a TLS front for the https end-to-end test.
[ -x /usr/sbin/nginx ] || { bench+=(nginx-light); test+=(nginx-light); }
package=("${build[@]}" file lintian desktop-file-utils appstream systemd)
fuzz=("${build[@]}" clang libclang-rt-14-dev)

wanted=()
for purpose in "${@:-build}"; do
  case $purpose in
    build) wanted+=("${build[@]}") ;;
    headless) wanted+=("${headless[@]}") ;;
    test) wanted+=("${test[@]}") ;;
    bench) wanted+=("${bench[@]}") ;;
    package) wanted+=("${package[@]}") ;;
    fuzz) wanted+=("${fuzz[@]}") ;;
    *) echo "install-deps.sh: unknown purpose \"$purpose\" (build, headless, test, bench, package, fuzz)" >&2
       exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# nginx and tinyproxy are only references and test peers, each started
# privately. Debian's packages start them at once and at every boot (nginx
# with a default site on port 80 of every address, tinyproxy on port 8888):
# keep them from starting while they install, then disable them as services.
services=()
case " ${missing[*]} " in *" nginx-light "*) services+=(nginx) ;; esac
case " ${missing[*]} " in *" tinyproxy "*) services+=(tinyproxy) ;; esac
installs_nginx=0
case " ${services[*]} " in *" nginx "*) installs_nginx=1 ;; esac
policy=/usr/sbin/policy-rc.d
created_policy=0
remove_policy() { if [ $created_policy -eq 1 ]; then $sudo rm -f "$policy"; fi; }
trap remove_policy EXIT
trap 'exit 130' INT TERM HUP
if [ ${#services[@]} -gt 0 ] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Left by quillo scripts/install-deps.sh while it installs services.\nexit 101\n' |
    $sudo tee "$policy" >/dev/null
  $sudo chmod +x "$policy"
  created_policy=1
fi

# PostgreSQL is for the tests, which start throwaway clusters of their own:
# keep Debian's package from creating (and starting) a system cluster.
case " ${missing[*]} " in
  *" postgresql "*)
    $sudo mkdir -p /etc/postgresql-common/createcluster.d
    echo 'create_main_cluster = false' |
      $sudo tee /etc/postgresql-common/createcluster.d/quillo-no-main-cluster.conf >/dev/null ;;
esac

echo "Installing: ${missing[*]}" >&2
$sudo apt-get update
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"

if [ $installs_nginx -eq 1 ]; then
  $sudo update-rc.d nginx disable >/dev/null 2>&1 || true
  # update-rc.d only keeps it from starting at boot; one that started anyway
  # (a policy-rc.d that allowed it) is stopped.
  if [ -r /run/nginx.pid ]; then
    $sudo invoke-rc.d --force nginx stop >/dev/null 2>&1 || $sudo kill "$(cat /run/nginx.pid)" 2>/dev/null || true
  fi
  echo "nginx is installed for the benchmarks only: disabled as a service, not running." >&2
fi
case " ${services[*]} " in
  *" tinyproxy "*)
    $sudo update-rc.d tinyproxy disable >/dev/null 2>&1 || true
    $sudo systemctl disable --now tinyproxy >/dev/null 2>&1 || true
    echo "tinyproxy is installed for the tests only: disabled as a service." >&2 ;;
esac
