#!/usr/bin/env bash
# Fetches a Debian source package and unpacks it, with Debian's patches
# applied, for the scripts that build a library from the very source Debian
# ships (scripts/build-curl.sh, scripts/cross-macos.sh).
#
#   scripts/debian-source.sh PACKAGE[=VERSION] DEST
#
# DEST is replaced by the unpacked tree; the package's name and version
# (curl_7.88.1-10+deb12u15) go to stdout. The source entries are those of
# the machine's own binary archives, so the source comes from wherever its
# packages do, signed by the same keys; apt runs with a state of its own in
# .deps and leaves the system's untouched. apt's chatter goes to a log in
# .deps; on failure one line on stderr names it.
set -euo pipefail

(($# == 2)) || {
  echo "usage: $0 PACKAGE[=VERSION] DEST" >&2
  exit 2
}
request="$1"
dest="$2"
package="${request%%=*}"

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="$root/.deps"
apt="$deps/apt-$package"
log="$deps/$package-source.log"

fail() {
  echo "debian-source: $* (see $log)" >&2
  exit 1
}

command -v apt-get >/dev/null 2>&1 || {
  echo "debian-source: no apt-get to fetch the source of $package" >&2
  exit 1
}
"$root/scripts/install-deps.sh" dpkg-dev

mkdir -p "$deps"
rm -rf "$apt" "$dest" "$dest.partial"
mkdir -p "$(dirname "$dest")"
mkdir -p "$apt/sources" "$apt/lists/partial" "$apt/cache/archives/partial"
: >"$log"

# One deb-src entry for every enabled deb entry of the machine: the
# deb822 stanzas of sources.list.d/*.sources (the fields that say where and
# what, continuation lines included) and the one-line form of sources.list
# and sources.list.d/*.list. apt itself reads only these names, so files
# renamed to put them out of use stay out of use here too.
shopt -s nullglob
for file in /etc/apt/sources.list.d/*.sources; do
  awk '
    function flush() {
      if (is_deb && enabled && fields != "") printf "Types: deb-src\n%s\n\n", fields
      is_deb = 0; enabled = 1; fields = ""; keep = 0
    }
    BEGIN { flush() }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ { if (keep) fields = fields "\n" $0; next }
    {
      name = tolower($0); sub(/:.*/, "", name)
      value = $0; sub(/^[^:]*:[ \t]*/, "", value)
      keep = 0
      if (name == "types") { is_deb = (" " value " " ~ /[ \t]deb[ \t]/) }
      else if (name == "enabled") { enabled = (tolower(value) !~ /^(no|false|0)/) }
      else if (name == "uris" || name == "suites" || name == "components" || name == "signed-by" || name == "trusted") {
        fields = fields (fields == "" ? "" : "\n") $0; keep = 1
      }
    }
    END { flush() }
  ' "$file"
done >"$apt/sources/machine.sources"
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [[ -f "$file" ]] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]\{1,\}/deb-src /p' "$file"
done >"$apt/sources/machine.list"
[[ -s "$apt/sources/machine.sources" || -s "$apt/sources/machine.list" ]] ||
  fail "the machine's apt configuration names no deb archive"

# The private lists are owned by root and apt's unprivileged download user
# cannot write them: downloading as root spares its warning about that.
apt_opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt/sources"
  -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
  -o "APT::Sandbox::User=root")
# An archive without sources only warns; whether the package was found is
# what counts, so an incomplete update is judged by the next step.
apt-get "${apt_opts[@]}" -q update >>"$log" 2>&1 || true
(cd "$apt" && apt-get "${apt_opts[@]}" -q source --download-only "$request") >>"$log" 2>&1 ||
  fail "could not fetch the source of $request"
dscs=("$apt"/"$package"_*.dsc)
((${#dscs[@]} == 1)) || fail "expected one $package .dsc, found ${#dscs[@]}"
# apt has checked every file against the signed index already; the .dsc's own
# signature is a maintainer's, whose key this machine need not have, so what
# dpkg-source says of it goes to the log with the rest. The tree is unpacked
# aside and moved in place whole, since callers take a tree that is there
# as finished.
dpkg-source --no-copy -x "${dscs[0]}" "$dest.partial" >>"$log" 2>&1 ||
  fail "the source of $request did not unpack"
mv "$dest.partial" "$dest"
basename "${dscs[0]}" .dsc
rm -rf "$apt"
