#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time at the lowest CPU priority:
#   bash scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
# Targets: fuzz_server_request fuzz_urlcodec fuzz_resultfiles fuzz_urlencode, and one
# for each header a peer sends: fuzz_authorization fuzz_prefer fuzz_ifnonematch
# fuzz_forwardedfor fuzz_forwardedhost, and fuzz_headerblock (whole requests
# over a socket to a running daemon).
# Builds build-fuzz/ with clang (ASan + UBSan + coverage) when needed. The
# corpus grows in build-fuzz/corpus/TARGET between runs; a crashing input is
# saved in build-fuzz/artifacts/TARGET/ and the exit status is non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options...]" >&2
  exit 2
fi
target=$1 seconds=$2
shift 2
if [ ! -f "fuzz/$target.cpp" ]; then
  echo "No fuzz target $target; there are: $(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//' | tr '\n' ' ')" >&2
  exit 2
fi

bash scripts/install-deps.sh fuzz
build=build-fuzz
QUILLO_BUILD_DIR=$build nice -n 19 bash scripts/build.sh -DCMAKE_CXX_COMPILER=clang++ -DQUILLO_FUZZ=ON \
  -DBUILD_TESTING=OFF -DQUILLO_BUILD_BENCHMARKS=OFF --target "$target"

corpus=$build/corpus/$target
artifacts=$build/artifacts/$target
mkdir -p "$corpus" "$artifacts"
options=(-max_total_time="$seconds" -artifact_prefix="$artifacts/" -print_final_stats=1)
[ -f "fuzz/$target.dict" ] && options+=(-dict="fuzz/$target.dict")

# The server target keeps its stores here: in memory when /dev/shm exists,
# so that each commit's flush costs no disk time.
scratch=$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/quillo-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

TMPDIR=$scratch nice -n 19 "$build/bin/$target" "${options[@]}" "$@" "$corpus" "fuzz/seeds/$target"
