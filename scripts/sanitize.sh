#!/usr/bin/env bash
# Builds with a sanitizer and runs the tests there; exits non-zero on any
# report or failing test.
#   bash scripts/sanitize.sh asan   # every test, AddressSanitizer + UBSan, in build-asan/
#   bash scripts/sanitize.sh tsan   # the server's tests, ThreadSanitizer, in build-tsan/
#   bash scripts/sanitize.sh tsan --build-only   # the build alone
# Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-}
case "$kind" in
  # package_systemd boots the packages in a Debian root of plain packages,
  # where an instrumented program's sanitizer runtimes are missing.
  asan) option=QUILLO_ASAN targets=(all) tests=(-E '^package_systemd$') ;;
  # The server's set is what server/tests/CMakeLists.txt holds: the target
  # server_tests builds exactly the programs of the tests labelled "server".
  tsan) option=QUILLO_TSAN targets=(server_tests) tests=(-L '^server$') ;;
  *) echo "usage: $0 asan|tsan [--build-only | ctest options...]" >&2; exit 2 ;;
esac
shift
build_only=0
if [ "${1:-}" = --build-only ]; then
  build_only=1
  shift
fi

bash scripts/install-deps.sh test
build=build-$kind
target_args=()
[ "${targets[*]}" = all ] || for target in "${targets[@]}"; do target_args+=(--target "$target"); done
QUILLO_BUILD_DIR=$build nice -n 19 bash scripts/build.sh -D$option=ON -DQUILLO_BUILD_BENCHMARKS=OFF \
  "${target_args[@]}"
[ $build_only -eq 0 ] || exit 0

suppressions=$PWD/scripts/sanitizers
# Reports go to files, one per process, so that a report from a program a
# test starts and whose exit status it does not read (a server stopped at the
# end, a client closed by the end-to-end test) still fails the run.
logs=$PWD/$build/sanitizer-logs
rm -rf "$logs"
mkdir -p "$logs"
# The package test runs the installed programs as another user.
chmod 1777 "$logs"
export ASAN_OPTIONS=log_path=$logs/asan:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export LSAN_OPTIONS=suppressions=$suppressions/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=log_path=$logs/tsan:halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions/tsan.supp
status=0
(cd "$build" && nice -n 19 ctest --output-on-failure --no-tests=error --parallel 2 "${tests[@]}" "$@") || status=$?

if [ -n "$(ls -A "$logs")" ]; then
  for report in "$logs"/*; do
    echo "== $report" >&2
    cat "$report" >&2
  done
  echo "Sanitizer reports: see above (kept in $logs)." >&2
  exit 1
fi
exit $status
