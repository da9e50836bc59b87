#!/usr/bin/env bash
# Runs the interoperability tests: the real bridge between the MCP SDK's stdio
# client and the SDK's HTTP server. Installs Node.js and the pinned SDK first
# when they are missing. The bridge is $TESSARIL_BINARY, or build/tessaril-mcp
# at the repository root; build it before running this. Exits non-zero when a
# test fails.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "${here}/../.." && pwd)"

# Resolved before the cd below, so a relative path means what the caller meant.
# An absolute path, made without realpath -m, which macOS does not have.
binary="${TESSARIL_BINARY:-${root}/build/tessaril-mcp}"
[[ "${binary}" == /* ]] || binary="${PWD}/${binary}"
if [[ ! -x "${binary}" ]]; then
  echo "interop: no bridge at ${binary}; build it first (cmake -B build -G Ninja && cmake --build build) or set TESSARIL_BINARY" >&2
  exit 1
fi
export TESSARIL_BINARY="${binary}"

"${here}/setup.sh"

cd "${here}"
# The spec reporter ends with the failures and the counts, which is what a
# reader of a CI log looks for.
exec node --test --test-reporter=spec interop.test.mjs sample-server.test.mjs \
  everything.test.mjs fastmcp.test.mjs
