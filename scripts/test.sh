#!/usr/bin/env bash
# Builds the bridge and its tests and runs every test: the unit and
# end-to-end tests (GoogleTest through CTest) and the interoperability tests
# against the MCP SDK. Installs what is missing first (Debian 12, or macOS
# with Homebrew).
#
#   scripts/test.sh            everything: what CI runs
#   scripts/test.sh --quick    the layer check, the build, and the unit and
#                              end-to-end tests, without the soak tests,
#                              sanitizers, cross-build, interop or fuzzing
set -euo pipefail

# macOS's own bash is 3.2, older than this script; Homebrew's serves there,
# first on PATH so that the scripts this one starts get it too.
if ((BASH_VERSINFO[0] < 5)) && [[ "$(uname -s)" == Darwin ]]; then
  "$(dirname "${BASH_SOURCE[0]}")/install-deps.sh" bash
  PATH="$(brew --prefix)/bin:$PATH" exec bash "$0" "$@"
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# The CPUs this process may run on (nproc heeds taskset and cgroups).
jobs="$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)"
quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

# Each stage's wall time, printed at the end whether the run passed or not,
# so that a CI log shows where the time went.
stage_names=()
stage_seconds=()
stage_began=$SECONDS
stage() {
  local now=$SECONDS
  if ((${#stage_names[@]} > 0)); then
    stage_seconds+=($((now - stage_began)))
  fi
  stage_names+=("$1")
  stage_began=$now
  printf 'test: == %s (at %d:%02d)\n' "$1" $((now / 60)) $((now % 60)) >&2
}
timings() {
  local status=$? i
  stage_seconds+=($((SECONDS - stage_began)))
  echo "test: time per stage (wall, $jobs CPUs):" >&2
  for i in "${!stage_names[@]}"; do
    printf 'test:   %-44s %4d:%02d\n' "${stage_names[$i]}" \
      $((stage_seconds[i] / 60)) $((stage_seconds[i] % 60)) >&2
  done
  printf 'test:   %-44s %4d:%02d\n' total $((SECONDS / 60)) $((SECONDS % 60)) >&2
  exit "$status"
}
trap timings EXIT

stage "tools and libraries"
scripts/install-deps.sh build-essential clang cmake ninja-build pkg-config \
  libcurl4-openssl-dev libsimdjson-dev libgtest-dev nodejs npm python3

stage "layers, and the Mach-O checker's own tests"
python3 scripts/check-layers.py
python3 -m unittest discover -s tests/macho -p '*_test.py'

stage "build"
scripts/build-curl.sh
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B build "${generator[@]}" -DTESSARIL_WERROR=ON
cmake --build build
stage "unit and end-to-end tests"
if ((quick)); then
  ctest --test-dir build --output-on-failure --timeout 300 -j "$jobs" -E '^Soak'
  exit
fi
ctest --test-dir build --output-on-failure --timeout 300 -j "$jobs"

# The locks the compiler checks: the bridge built by clang with its
# thread-safety analysis, which fails the build where a guarded field is
# touched without its lock; first a fault planted on purpose, to show that
# the analysis is live.
stage "clang build of the bridge, locks checked"
if clang++ -std=c++20 -Isrc -Wthread-safety -Werror -fsyntax-only \
  tests/thread_safety/unguarded.cc 2>/dev/null; then
  echo "test: clang's thread-safety analysis let an unguarded read through" >&2
  exit 1
fi
clang_build=(-DTESSARIL_WERROR=ON -DTESSARIL_TESTS=OFF -DTESSARIL_BENCH=OFF
  -DCMAKE_BUILD_TYPE=Debug)
# The compiler is chosen once; naming it again would make CMake start over.
[[ -f build-clang/CMakeCache.txt ]] || clang_build+=(-DCMAKE_CXX_COMPILER=clang++)
cmake -S . -B build-clang "${generator[@]}" "${clang_build[@]}"
cmake --build build-clang --target tessaril-mcp

stage "interop tests"
TESSARIL_BINARY="$root/build/tessaril-mcp" tests/interop/run.sh

# The release: the bridge for every platform, built from here and checked,
# and its npm packages, in dist/. The Linux binary the packages ship faces
# the end-to-end tests too, and the packages are installed and used as a
# user would. The tests and benchmarks are compiled for macOS.
if [[ "$(uname -s)" == Darwin ]]; then
  echo "test: no release build on macOS (scripts/release.sh needs an x86-64 Linux machine)" >&2
else
  stage "release (libraries from the cache, four platforms)"
  scripts/release.sh
  stage "end-to-end tests of the Linux release binary"
  TESSARIL_TEST_BINARY="$root/dist/tessaril-mcp-linux-x64" \
    ctest --test-dir build --output-on-failure --timeout 300 -j "$jobs" -E '^Soak'
  stage "npm packages"
  tests/package/run.sh
  stage "test sources compiled for macOS"
  scripts/cross-macos.sh
fi

# The suite again in instrumented builds of their own, where the bridge that
# the end-to-end tests start is instrumented too; any report fails the run.
# Soak tests stay with the plain build, and so do two tests of flow that
# prove the same there: one needs a thousand requests under way before the
# server's 30 s of patience run out, which the instrumented bridge does not
# manage; the other pushes 4,000 requests through pipes nobody reads, which
# an instrumented bridge and server on a busy machine take minutes for.
sanitized() {
  local folder="$1" sanitizers="$2"
  cmake -S . -B "$folder" "${generator[@]}" -DTESSARIL_WERROR=ON \
    -DTESSARIL_BENCH=OFF -DTESSARIL_SANITIZE="$sanitizers"
  cmake --build "$folder"
  ctest --test-dir "$folder" --output-on-failure --timeout 600 -j "$jobs" \
    -E '^Soak|^Relay\.(KeepsThousandsOfSlowRequestsInFlightAtOnce|ReadsOnWhileTheAgentWritesEverythingBeforeReading)$'
}
# Apple's AddressSanitizer has no leak checker and refuses to start when
# asked for one.
leaks=1
[[ "$(uname -s)" == Darwin ]] && leaks=0
stage "ASan and UBSan build and tests"
ASAN_OPTIONS=detect_leaks=$leaks:halt_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  sanitized build-asan address,undefined
stage "TSan build and tests"
TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1 \
  sanitized build-tsan thread

# Every reader of outside input under libFuzzer, a minute per target.
# Apple's clang has no libFuzzer; the Linux runs fuzz the same code.
if [[ "$(uname -s)" == Darwin ]]; then
  echo "test: no fuzzing on macOS (scripts/fuzz.sh needs libFuzzer)" >&2
else
  stage "fuzzing"
  scripts/fuzz.sh 60
fi
