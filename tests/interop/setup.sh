#!/usr/bin/env bash
# Makes tests/interop ready to run: Node.js and npm through
# scripts/install-deps.sh, then the pinned packages with npm ci whenever
# node_modules is missing or older than the lock file. Shared by run.sh and
# scripts/demo.sh. npm's output goes to stderr, leaving stdout to the caller.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "${here}/../.." && pwd)"

"${root}/scripts/install-deps.sh" nodejs npm

cd "${here}"
# npm ci writes its own record of the installed tree last, so its age is the
# age of node_modules; an older one means the pinned versions changed since.
# The lock file pins every tarball's hash, so a cached copy is as good as a
# download and spares the registry round trips.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  echo "interop: installing the pinned packages (npm ci)" >&2
  npm ci --prefer-offline --no-audit --no-fund >&2
fi
