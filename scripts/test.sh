#!/usr/bin/env bash
# Builds everything and runs every test; exits non-zero when any test fails.
# Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
bash scripts/build.sh
cd build
ctest --output-on-failure --parallel "$(nproc)" "$@"
