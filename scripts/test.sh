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
