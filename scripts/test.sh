#!/usr/bin/env bash
# Builds the bridge and its tests and runs every test: the unit and
# end-to-end tests (GoogleTest through CTest) and the interoperability tests
# against the MCP SDK. Installs what is missing first (Debian 12).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

scripts/install-deps.sh build-essential cmake ninja-build pkg-config \
  libcurl4-openssl-dev libsimdjson-dev libgtest-dev nodejs npm

scripts/build-curl.sh

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B build "${generator[@]}" -DTESSARIL_WERROR=ON
cmake --build build
ctest --test-dir build --output-on-failure --timeout 300 -j "$(nproc)"

TESSARIL_BINARY="$root/build/tessaril-mcp" tests/interop/run.sh

# The suite again in instrumented builds of their own, where the bridge that
# the end-to-end tests start is instrumented too; any report fails the run.
# Soak tests stay with the plain build, and so does the test that needs a
# thousand requests under way within the server's 1.5 s delay, a deadline
# the instrumented bridge does not meet.
sanitized() {
  local folder="$1" sanitizers="$2"
  cmake -S . -B "$folder" "${generator[@]}" -DTESSARIL_WERROR=ON \
    -DTESSARIL_BENCH=OFF -DTESSARIL_SANITIZE="$sanitizers"
  cmake --build "$folder"
  ctest --test-dir "$folder" --output-on-failure --timeout 600 -j "$(nproc)" \
    -E '^Soak|^Relay\.KeepsThousandsOfSlowRequestsInFlightAtOnce$'
}
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  sanitized build-asan address,undefined
TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1 \
  sanitized build-tsan thread

# Every reader of outside input under libFuzzer, a minute per target.
scripts/fuzz.sh 60
