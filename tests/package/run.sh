#!/usr/bin/env bash
# Tests the npm packages in dist/ (scripts/release.sh) as a user gets them.
# The packed tarballs are installed with no registry at all: npm's registry
# is a closed port on loopback, its cache starts empty, and it runs offline.
# Installed into a project's folder, `npx --no-install tessaril-mcp` runs
# --version, --check against the sample server and the SDK interop session;
# installed globally (into a prefix of its own), the command's absolute path
# runs the same, as an agent given that path would. Last, start-up and the
# process tree's memory are measured through those entries against the
# bridge started directly.
#
#   tests/package/run.sh [RUNS]    RUNS start-ups per entry (default 20)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
dist="$root/dist"
runs="${1:-20}"

say() { echo "package: $*" >&2; }
die() {
  say "$*"
  exit 1
}

# shellcheck source=scripts/platforms.sh
source "$root/scripts/platforms.sh"
version="$(project_version)"
platform="$(node -p 'process.platform + "-" + process.arch')"
main="$dist/tessaril-mcp-$version.tgz"
native="$dist/tessaril-mcp-$platform-$version.tgz"
for tarball in "$main" "$native"; do
  [[ -f "$tarball" ]] || die "no $tarball: run scripts/release.sh first"
done
"$root/tests/interop/setup.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/tessaril-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# npm reads its settings from the environment too, so npx and everything it
# starts are held to the same: nothing can come from a registry.
export npm_config_registry="http://127.0.0.1:9/"
export npm_config_offline=true
export npm_config_cache="$work/npm-cache"
export npm_config_audit=false npm_config_fund=false npm_config_update_notifier=false

# install_into FOLDER [NPM_OPTION...]: the tarballs in packages, into FOLDER.
packages=("$main" "$native")
install_into() {
  local folder="$1"
  shift
  mkdir -p "$folder"
  printf '{ "private": true }\n' >"$folder/package.json"
  (cd "$folder" && npm install "$@" "${packages[@]}") >"$folder.log" 2>&1 || {
    cat "$folder.log" >&2
    die "npm install failed in $folder"
  }
}

json() { node -e 'console.log(JSON.stringify(process.argv.slice(1)))' "$@"; }

check_entry() {
  local name="$1"
  shift
  local said
  said="$("$@" --version)" || die "$name: --version failed"
  [[ "$said" == "tessaril-mcp $version" ]] || die "$name: --version says '$said'"
  say "$name: --version says '$said'"
  TESSARIL_COMMAND="$(json "$@")" node --test --test-reporter=spec \
    "$root/tests/interop/interop.test.mjs" || die "$name: the interop session failed"
}

local_entry=(npx --prefix "$work/project" --no-install tessaril-mcp)
install_into "$work/project"
check_entry "npx tessaril-mcp" "${local_entry[@]}"

global_entry=("$work/global/bin/tessaril-mcp")
install_into "$work/global" --global --prefix "$work/global"
check_entry "tessaril-mcp installed with npm install -g" "${global_entry[@]}"

# Without its platform's package the command says what to do, rather than
# failing in some way of its own.
packages=("$main")
install_into "$work/without" --omit=optional
if said="$(npx --prefix "$work/without" --no-install tessaril-mcp --version 2>&1)"; then
  die "without its platform's package, the command ran: $said"
fi
[[ "$said" == *"no bridge for this machine"*"--omit=optional"* ]] ||
  die "without its platform's package, the command said: $said"
say "without its platform's package: ${said:0:80}..."

say "start-up and memory, $runs fresh processes per entry:"
node "$here/measure.mjs" "$runs" \
  "npx tessaril-mcp=$(json "${local_entry[@]}")" \
  "npm install -g, its command's path=$(json "${global_entry[@]}")" \
  "dist/tessaril-mcp-$platform=$(json "$dist/tessaril-mcp-$platform")" \
  "build/tessaril-mcp=$(json "$root/build/tessaril-mcp")"
