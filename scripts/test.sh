#!/usr/bin/env bash
# Builds everything and runs every test; exits non-zero when any test fails.
# Extra arguments go to ctest. A skipped test's reason is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
bash scripts/build.sh
cd build
report=Testing/junit.xml
rm -f "$report"
status=0
ctest --output-on-failure --parallel "$(nproc)" --output-junit "$PWD/$report" "$@" || status=$?
if grep -q '<skipped' "$report" 2>/dev/null; then
  echo "Skipped tests and why:"
  python3 ../scripts/skipped-tests.py "$report"
fi
exit $status
