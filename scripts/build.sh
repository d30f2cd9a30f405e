#!/usr/bin/env bash
# Configures and builds everything into build/ (or $QUILLO_BUILD_DIR).
# Arguments go to CMake's configure step and override the defaults
# (scripts/run.sh builds without the tests and benchmarks), except
# "--target NAME", which builds only NAME (repeatable; the sanitizer and fuzz
# scripts build their own folders this way). Prints what it compiles and
# links, every warning and error, and nothing at all when everything is up to
# date.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QUILLO_BUILD_DIR:-build}
args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DQUILLO_BUILD_BENCHMARKS=ON)
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# A CI machine builds once and throws the tree away: line tables are enough
# for its backtraces, and they take a fifth off each compile.
if [ -n "${CI:-}" ]; then
  args+=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
fi
targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = --target ] && [ $# -ge 2 ]; then
    targets+=(--target "$2")
    shift 2
  else
    args+=("$1")
    shift
  fi
done

# A new build folder uses Ninja where it is installed: it starts a target's
# compiles before the libraries it links are done, and checks a built tree in
# a moment. A folder keeps the generator it was made with.
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi

# Configure only when the build folder is new or the settings changed; the
# build itself configures again when a CMakeLists.txt changed.
stamp=$build/configure-arguments
if [ ! -f "$build/CMakeCache.txt" ] || [ "$(cat "$stamp" 2>/dev/null)" != "${args[*]}" ]; then
  mkdir -p "$build"
  if ! cmake -S . -B "$build" "${generator[@]}" "${args[@]}" >"$build/configure.log" 2>&1; then
    cat "$build/configure.log" >&2
    echo "build.sh: configuring failed (log in $build/configure.log)" >&2
    exit 1
  fi
  echo "${args[*]}" >"$stamp"
fi

# Lines that every build prints, with or without work to do.
routine='^\[ *[0-9]+(%|/[0-9]+)\] (Built target|Automatic MOC and UIC for target)|^Consolidate compiler generated dependencies|^-- |^ninja: no work to do'
set +e
cmake --build "$build" --parallel "$(nproc)" "${targets[@]}" 2>&1 | tee "$build/build.log" | grep --line-buffered -Ev "$routine"
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  echo "build.sh: the build failed (log in $build/build.log)" >&2
  exit "$status"
fi
