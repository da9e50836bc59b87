#!/usr/bin/env bash
# Runs the interoperability tests: the real bridge between the MCP SDK's stdio
# client and the SDK's HTTP server. Installs Node.js and the pinned SDK first
# when they are missing. The bridge is $TESSARIL_BINARY, or build/tessaril-mcp
# at the repository root; build it before running this.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "${here}/../.." && pwd)"

say() { printf 'interop: %s\n' "$*" >&2; }

install_node() {
  local packages=()
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
  ((${#packages[@]} == 0)) && return 0
  local sudo=()
  if ((EUID != 0)); then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      sudo=(sudo -n)
    else
      say "missing ${packages[*]}; install them as root: apt-get install ${packages[*]}"
      exit 1
    fi
  fi
  if ! command -v apt-get >/dev/null 2>&1; then
    say "missing ${packages[*]} and no apt-get here; install Node.js 18.19 or newer with npm"
    exit 1
  fi
  say "installing ${packages[*]}"
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${packages[@]}"
}

install_node

# Resolved before the cd below, so a relative path means what the caller meant.
binary="$(realpath -m "${TESSARIL_BINARY:-${root}/build/tessaril-mcp}")"
export TESSARIL_BINARY="${binary}"

cd "${here}"
# npm leaves its own copy of the lock file in node_modules; an older one means
# the pinned versions changed since the last install.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  say "installing the pinned packages (npm ci)"
  npm ci --no-audit --no-fund
fi

if [[ ! -x "${TESSARIL_BINARY}" ]]; then
  say "no bridge at ${TESSARIL_BINARY}; build it first (cmake -B build -G Ninja && cmake --build build) or set TESSARIL_BINARY"
  exit 1
fi

exec node --test interop.test.mjs sample-server.test.mjs
