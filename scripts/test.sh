#!/usr/bin/env bash
# Builds everything and runs every test; exits non-zero when any test fails.
#   bash scripts/test.sh            # every test (ctest), then the server's
#                                   # tests again under ThreadSanitizer
#   bash scripts/test.sh --quick    # ctest only
#   bash scripts/test.sh -R NAME    # arguments go to ctest; a run of chosen
#                                   # tests leaves the sanitizer step out
# What was skipped (whole tests, and parts of passing ones) is printed after
# ctest, with the reasons.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=1
if [ "${1:-}" = --quick ]; then
  sanitize=0
  shift
fi
[ $# -eq 0 ] || sanitize=0

# What the build needs is installed first; what only the tests run (X
# servers, a browser, PostgreSQL, nginx...) installs while it compiles, which
# on a fresh machine takes most of the install's time off the run.
bash scripts/install-deps.sh test-build
install_log=$(mktemp "${TMPDIR:-/tmp}/quillo-install-deps.XXXXXX")
bash scripts/install-deps.sh test >"$install_log" 2>&1 &
installing=$!
build_status=0
bash scripts/build.sh || build_status=$?
install_status=0
wait $installing || install_status=$?
# apt's own progress is left out; what it installed, and every service that
# came with it and was disabled, is told.
grep -E '^(Installing:|.* came with these packages)' "$install_log" >&2 || true
if [ $install_status -ne 0 ]; then
  cat "$install_log" >&2
  echo "test.sh: installing the tests' packages failed" >&2
fi
rm -f "$install_log"
[ $install_status -eq 0 ] || exit $install_status
[ $build_status -eq 0 ] || exit $build_status
report=$PWD/build/Testing/junit.xml
rm -f "$report"
status=0
# The report keeps each passing test's whole output, where the parts that it
# skipped are told.
(cd build && ctest --output-on-failure --parallel "$(nproc)" --output-junit "$report" \
   --test-output-size-passed 4194304 "$@") || status=$?
python3 scripts/skipped-tests.py "$report"

# The server's threads meet in the writer, the loader and the suspended
# connections: a data race there fails the run like a failing test.
if [ $sanitize -eq 1 ]; then
  echo "== The server's tests under ThreadSanitizer (build-tsan/)"
  # Built after the tests, not beside them: the server checks passwords in
  # the idle scheduling class, which a build beside the login tests would
  # starve until their clients give up.
  started=$(date +%s)
  bash scripts/sanitize.sh tsan || status=$?
  echo "== ThreadSanitizer step: $(( $(date +%s) - started )) s"
fi
exit $status
