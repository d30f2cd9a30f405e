#!/usr/bin/env bash
# Builds the Debian packages quillo and quillo-server into build-deb/packages/
# and checks them with lintian; exits non-zero when lintian finds an error.
# The build uses Debian's compiler and linker flags, hardening included.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh package

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
QUILLO_BUILD_DIR=build-deb bash scripts/build.sh \
  -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF -DQUILLO_BUILD_BENCHMARKS=OFF \
  "-DCMAKE_CXX_FLAGS=$cppflags $cxxflags -DNDEBUG" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" \
  "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags"

rm -rf build-deb/packages
if ! cpack -G DEB --config build-deb/CPackConfig.cmake -B build-deb/packages >build-deb/cpack.log 2>&1; then
  cat build-deb/cpack.log >&2
  exit 1
fi
debs=(build-deb/packages/*.deb)
lintian --info "${debs[@]}" 2>&1 | grep -v '^running with root privileges' || true
lintian --fail-on error "${debs[@]}" >/dev/null 2>&1 || {
  echo "package.sh: lintian found errors" >&2
  exit 1
}
echo "Packages:"
printf '  %s\n' "${debs[@]}"
echo "Install both with: sudo apt install$(printf ' ./%s' "${debs[@]}")"
