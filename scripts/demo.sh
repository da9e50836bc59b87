#!/usr/bin/env bash
# First thing to run from a fresh checkout: installs what is missing (Debian
# 12, or macOS with Homebrew), builds the bridge, starts a sample MCP server
# standing in for the browser, checks the bridge against it with --check,
# and plays a short session through the bridge showing every line sent (>)
# and received (<).
#
#   scripts/demo.sh            builds build/tessaril-mcp and shows it at work
#   scripts/demo.sh BINARY     shows BINARY at work instead (no build), such
#                              as a release binary from dist/
set -euo pipefail

# macOS's own bash is 3.2, older than this script; Homebrew's serves there,
# first on PATH so that the scripts this one starts get it too.
if ((BASH_VERSINFO[0] < 5)) && [[ "$(uname -s)" == Darwin ]]; then
  "$(dirname "${BASH_SOURCE[0]}")/install-deps.sh" bash
  PATH="$(brew --prefix)/bin:$PATH" exec bash "$0" "$@"
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
interop="${root}/tests/interop"
build="${root}/build"
bridge="${build}/tessaril-mcp"
given="${1:-}"
if [[ -n "${given}" ]]; then
  [[ "${given}" == /* ]] || given="${PWD}/${given}"
  bridge="${given}"
fi

step() { printf '\n== %s\n' "$*"; }
die() {
  printf 'demo: %s\n' "$*" >&2
  exit 1
}

server_pid=""
data_dir=""
cleanup() {
  local status=$?
  if [[ -n "${server_pid}" ]] && kill -0 "${server_pid}" 2>/dev/null; then
    kill -TERM "${server_pid}" 2>/dev/null || true
    wait "${server_pid}" 2>/dev/null || true
  fi
  [[ -n "${data_dir}" ]] && rm -rf "${data_dir}"
  exit "${status}"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step "Packages"
# libgtest-dev because the build folder is configured with the tests, so that
# scripts/test.sh can use the same one later.
"${root}/scripts/install-deps.sh" build-essential cmake ninja-build pkg-config \
  libcurl4-openssl-dev libsimdjson-dev libgtest-dev nodejs npm
echo "all needed packages are installed"

step "Node packages for the sample server"
"${interop}/setup.sh"
echo "tests/interop/node_modules is up to date"

if [[ -n "${given}" ]]; then
  [[ -x "${bridge}" ]] || die "no executable at ${bridge}"
else
  step "Build"
  # A plain-HTTP libcurl of its own; the first time this takes a few minutes.
  "${root}/scripts/build-curl.sh"
  if [[ -f "${build}/CMakeCache.txt" ]]; then
    cmake -S "${root}" -B "${build}" >/dev/null
  elif command -v ninja >/dev/null 2>&1; then
    cmake -S "${root}" -B "${build}" -G Ninja -DCMAKE_BUILD_TYPE=Release
  else
    cmake -S "${root}" -B "${build}" -DCMAKE_BUILD_TYPE=Release
  fi
  cmake --build "${build}" --target tessaril-mcp
  [[ -x "${bridge}" ]] || die "the build produced no ${bridge}"
fi

step "Sample server"
data_dir="$(mktemp -d "${TMPDIR:-/tmp}/tessaril-demo.XXXXXX")"
# As a coprocess the server's stdin is a pipe from this shell: should this
# script die without running its trap, the pipe closes and the server stops.
coproc server { exec node "${interop}/sample-server.mjs" --data-dir "${data_dir}"; }
# shellcheck disable=SC2154 # server_PID is set by coproc.
server_pid="${server_PID}"
url=""
read -r -t 20 url <&"${server[0]}" || true
[[ -n "${url}" ]] || die "the sample server did not start"
echo "listening at ${url}; it wrote ${data_dir}/mcp.json as the browser would"

# The bridge finds the server only through the data folder, as it would in
# the field; variables left over from the caller's shell would bypass that.
unset TESSARIL_MCP_URL TESSARIL_MCP_TOKEN TESSARIL_MCP_CONFIG
export TESSARIL_DATA_DIR="${data_dir}"

step "tessaril-mcp --check"
"${bridge}" --check

step "A session through the bridge (> sent, < received)"
node "${interop}/demo-session.mjs" "${bridge}"

step "Done"
echo "The bridge works. To use it with an agent, see \"Using it with an agent\" in README.md."
