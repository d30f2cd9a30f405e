#!/usr/bin/env bash
# Installs the Debian packages that a purpose needs, asking apt only when
# something is missing.
#   bash scripts/install-deps.sh [PURPOSE]...   (default: build)
# Purposes:
#   build     build and run the client and the server
#   headless  run the client without a display (a virtual X server)
#   test      build and run every test (includes build and headless)
#   test-build  only what building the tests and benchmarks needs (the part
#             of test that scripts/test.sh installs before it compiles)
#   bench     run the benchmarks: nginx and wrk as references
#   package   build the Debian packages and check them with lintian
#   fuzz      build with clang's fuzzer and sanitizer runtimes
#   deploy    boot the packages under systemd in a container, run servers behind nginx
# To add packages for a purpose, extend its list; a new purpose is one more
# list and one more line in the case below.
set -euo pipefail

build=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-qpa-plugins libxcb1-dev libfontconfig-dev
  libcurl4-openssl-dev libssl-dev
  qtkeychain-qt6-dev libsecret-1-0
  libmicrohttpd-dev libgnutls28-dev libsqlite3-dev zlib1g-dev libpq-dev libcrypt-dev
  # The trust store that https is checked against, by the client and curl.
  curl ca-certificates
)
headless=(xvfb python3)
test_build=("${build[@]}" libgtest-dev libbenchmark-dev python3)
test=(
  "${test_build[@]}" "${headless[@]}"
  xdotool x11-apps x11-utils imagemagick fonts-dejavu-core python3 openbox
  dbus dunst at-spi2-core
  file desktop-file-utils appstream systemd
  postgresql
  openssl tinyproxy
  dbus gnome-keyring libsecret-tools iproute2
  systemd-container debootstrap
  chromium chromium-driver python3-selenium
)
# Any nginx will do; a machine that has one keeps it. The https end-to-end
# and deployment tests put one in front of the server, as the benchmarks do.
nginx=()
[ -x /usr/sbin/nginx ] || nginx=(nginx-light)
test+=("${nginx[@]}")
# The delivery benchmark runs two servers on a throwaway PostgreSQL cluster.
bench=("${build[@]}" "${headless[@]}" wrk python3 openssl postgresql "${nginx[@]}")
package=("${build[@]}" file lintian desktop-file-utils appstream systemd)
deploy=("${package[@]}" systemd-container debootstrap postgresql python3 openssl "${nginx[@]}")
fuzz=("${build[@]}" clang libclang-rt-14-dev)

wanted=()
for purpose in "${@:-build}"; do
  case $purpose in
    build) wanted+=("${build[@]}") ;;
    headless) wanted+=("${headless[@]}") ;;
    test) wanted+=("${test[@]}") ;;
    test-build) wanted+=("${test_build[@]}") ;;
    bench) wanted+=("${bench[@]}") ;;
    package) wanted+=("${package[@]}") ;;
    fuzz) wanted+=("${fuzz[@]}") ;;
    deploy) wanted+=("${deploy[@]}") ;;
    *) echo "install-deps.sh: unknown purpose \"$purpose\" (build, headless, test, test-build, bench, package, fuzz, deploy)" >&2
       exit 2 ;;
  esac
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# Takes a unit (nginx.service, dbus.socket) or a SysV script's name (nginx).
disable_service() {
  local unit=$1
  [[ $unit == *.* ]] || unit=$unit.service
  # Both ways a Debian machine starts a service at boot: systemd's links and
  # the SysV runlevel links.
  $sudo deb-systemd-helper disable "$unit" >/dev/null 2>&1 || true
  $sudo update-rc.d "${unit%.service}" disable >/dev/null 2>&1 || true
}

# A PostgreSQL that these scripts installed earlier (they leave this file)
# and that an older version left enabled at boot is disabled now.
no_main_cluster=/etc/postgresql-common/createcluster.d/quillo-no-main-cluster.conf
if [ -f "$no_main_cluster" ] && ls /etc/rc[2-5].d/S*postgresql >/dev/null 2>&1; then
  disable_service postgresql
fi
# So is the sysstat that came with it.
if [ -f "$no_main_cluster" ] && [ -e /etc/systemd/system/multi-user.target.wants/sysstat.service ]; then
  disable_service sysstat
fi

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# Every service that the install brings is kept from starting while it
# installs (policy-rc.d) and disabled at boot afterwards: the tests and
# benchmarks start private copies of their own (nginx, PostgreSQL,
# tinyproxy, dbus...), and nothing else is wanted running.
boot_links() {
  find /etc/systemd/system -mindepth 2 -maxdepth 2 \( -path '*.wants/*' -o -path '*.requires/*' \) \
    -type l -printf '%f\n' 2>/dev/null | sed 's/\.service$//'
  find /etc/rc2.d /etc/rc3.d /etc/rc4.d /etc/rc5.d -name 'S*' -printf '%f\n' 2>/dev/null | sed 's/^S[0-9]*//'
}
declare -A enabled_before=()
for unit in $(boot_links); do enabled_before[$unit]=1; done

policy=/usr/sbin/policy-rc.d
created_policy=0
remove_policy() { if [ $created_policy -eq 1 ]; then $sudo rm -f "$policy"; fi; }
trap remove_policy EXIT
trap 'exit 130' INT TERM HUP
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Left by quillo scripts/install-deps.sh while it installs packages.\nexit 101\n' |
    $sudo tee "$policy" >/dev/null
  $sudo chmod +x "$policy"
  created_policy=1
fi

# PostgreSQL is for the tests, which start throwaway clusters of their own:
# keep Debian's package from creating (and starting) a system cluster.
case " ${missing[*]} " in
  *" postgresql "*)
    $sudo mkdir -p "$(dirname "$no_main_cluster")"
    echo 'create_main_cluster = false' | $sudo tee "$no_main_cluster" >/dev/null ;;
esac

# Only what each package depends on: recommended packages bring services
# (avahi-daemon, through chromium's printing dialog; sysstat, through
# PostgreSQL) and hundreds of megabytes that no test uses.
echo "Installing: ${missing[*]}" >&2
apt_options=()
if [ -n "${CI:-}" ]; then
  # A CI machine is thrown away after its run: dpkg need not flush every
  # file it unpacks to disk, and the manual pages' index, rebuilt after each
  # batch that brings pages, is never read there. Both cost minutes on a
  # fresh machine; a developer's machine keeps Debian's defaults.
  apt_options=(-o Dpkg::Options::=--force-unsafe-io)
  echo 'man-db man-db/auto-update boolean false' | $sudo debconf-set-selections
fi
$sudo apt-get update
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${apt_options[@]}" "${missing[@]}"

for unit in $(boot_links | sort -u); do
  [ -z "${enabled_before[$unit]:-}" ] || continue
  disable_service "$unit"
  # Disabling only keeps it from starting at boot; one that started anyway (a
  # policy-rc.d of the machine's own that allowed it) is stopped.
  if [ -d /run/systemd/system ]; then
    $sudo systemctl stop "$unit" >/dev/null 2>&1 || true
  else
    $sudo invoke-rc.d --force "$unit" stop >/dev/null 2>&1 || true
  fi
  echo "$unit came with these packages, for the tests and benchmarks only: disabled at boot, not running." >&2
done
