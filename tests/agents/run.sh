#!/usr/bin/env bash
# Runs every command of the README's "Add it to your agent" with the agents
# pinned in tests/agents/package-lock.json, against the sample server, and
# measures what each agent does to the server it starts (tests/agents/run.mjs
# says how). A maintainer's check before a release, not part of
# scripts/test.sh: it takes five to seven minutes on 8 cores and 1.6 GB of
# agents.
#
#   tests/agents/run.sh [AGENT...]     claude codex gemini opencode copilot
#                                      qwen mcp-cli (default: all)
#
# TESSARIL_AGENTS_JOBS (default 4) agents' runs at once; TESSARIL_AGENTS_FORMS
# a comma-separated subset of npx,binary,session,slow,slowlist,stderr,refused (see
# run.mjs); TESSARIL_AGENTS_KEEP=1 keeps the homes, each with the agent's
# files, the scripted model's requests and results.json.
#
# The bridge is $TESSARIL_BINARY, or build/tessaril-mcp; it is staged as the
# linux-x64 npm package (npm/stage.mjs, as scripts/release.sh does) and
# served to npx from a registry on loopback. The agents are installed from
# the lock file into tests/agents/node_modules (the only step that reaches a
# registry); everything after runs in a network namespace with loopback
# alone, so no agent can call out whatever its settings say.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

say() { echo "agents: $*" >&2; }
die() {
  say "$*"
  exit 1
}

binary="${TESSARIL_BINARY:-$root/build/tessaril-mcp}"
[[ "$binary" == /* ]] || binary="$PWD/$binary"
[[ -x "$binary" ]] || die "no bridge at $binary; build it first (scripts/test.sh --quick) or set TESSARIL_BINARY"
[[ "$(uname -sm)" == "Linux x86_64" ]] || die "runs on x86-64 Linux only (network namespaces, the linux-x64 package)"

"$root/tests/interop/setup.sh"
"$root/scripts/install-deps.sh" iproute2 util-linux

cd "$here"
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  say "installing the pinned agents (npm install from the lock file)"
  # Not npm ci, which refuses this tree: Qwen Code names optional platform
  # packages that were never published, so the lock file cannot hold them.
  # npm install --no-save installs what the lock file pins and leaves it as
  # it is. No install scripts but the two that put an agent's native binary
  # in place, copied from its platform package: the others build optional
  # parts (a terminal, a keychain) that these runs do not use, with tools
  # that would download from outside the registry.
  rm -rf node_modules
  npm install --no-save --ignore-scripts --prefer-offline --no-audit --no-fund >&2
  node node_modules/@anthropic-ai/claude-code/install.cjs >&2
  (cd node_modules/opencode-ai && node postinstall.mjs) >&2
fi

# shellcheck source=scripts/platforms.sh
source "$root/scripts/platforms.sh"
version="$(project_version)"
# Outside the repository, so that no agent takes it for the user's project.
work="$(mktemp -d "${TMPDIR:-/tmp}/tessaril-agents.XXXXXX")"
if [[ -z "${TESSARIL_AGENTS_KEEP:-}" ]]; then
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/packed" "$work/homes"
mapfile -t folders < <(node "$root/npm/stage.mjs" "$version" "$work/staged" "linux-x64=$binary")
packages="["
for folder in "${folders[@]}"; do
  tarball="$(cd "$folder" && npm pack --pack-destination "$work/packed" --silent)"
  packages+="{\"folder\":\"$folder\",\"tarball\":\"$work/packed/$tarball\"},"
done
packages="${packages%,}]"

# unshare -r maps the caller to root inside, so this needs no privilege
# where unprivileged user namespaces are allowed; lo is down in a new
# namespace until raised.
say "running the agents in a network namespace with loopback only, their homes in $work/homes"
unshare -rn sh -c 'ip link set lo up && exec node "$0" "$@"' "$here/run.mjs" "$work/homes" "$packages" "$@" || {
  status=$?
  say "failed; set TESSARIL_AGENTS_KEEP=1 to keep the homes and each agent's record"
  exit "$status"
}
