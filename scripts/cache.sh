# Sourced by the scripts that build third-party code: a cache outside the
# clone, shared by every clone and every run on the machine, so that what
# one run built, the next takes as it is.
#
# Each entry is a finished build, named by a hash of everything that makes
# it what it is: the source's version, the options, the compiler's version
# and the text of the scripts that build it. Same inputs, same entry; any
# change makes a new one beside the old. Nothing is ever rebuilt in place,
# and a run never sees a half-written entry: it is built aside and renamed
# into place whole, under a lock that a second run building the same entry
# at the same time waits for.
#
#   TESSARIL_CACHE_DIR   where the cache lies (by default
#                        $XDG_CACHE_HOME/tessaril-mcp, or
#                        ~/.cache/tessaril-mcp); removing it is always safe
#
# shellcheck shell=bash
# Needs root, the repository's root, set by the script that sources it.

cache_root="${TESSARIL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tessaril-mcp}"

# The hash of the lines given, short enough for a folder's name.
cache_key() {
  printf '%s\n' "$@" | sha256sum | cut -c 1-16
}

# The text of files, as one line each for a key: their hashes.
cache_text_of() {
  local file
  for file; do
    sha256sum "$file" | sed "s|  .*|  ${file#"$root"/}|"
  done
}

# cached NAME LINK BUILDER [ARG...] -- with cache_inputs set: the entry for
# NAME and those inputs, built by `BUILDER ARG... FOLDER` into an empty
# FOLDER when it is not there yet; LINK is then a symbolic link to it.
# Sets cache_entry, and cache_built to 1 when this call built it.
cached() {
  local name="$1" link="$2"
  shift 2
  local key
  key="$(cache_key "$name" "${cache_inputs[@]}")"
  cache_entry="$cache_root/$name-$key"
  cache_built=0
  if [[ ! -f "$cache_entry/.inputs" ]]; then
    mkdir -p "$cache_root"
    local lock
    exec {lock}>"$cache_entry.lock"
    flock "$lock"
    if [[ ! -f "$cache_entry/.inputs" ]]; then
      rm -rf "$cache_entry" "$cache_entry.partial"
      mkdir -p "$cache_entry.partial"
      if ! "$@" "$cache_entry.partial"; then
        exec {lock}>&-
        return 1
      fi
      printf '%s\n' "${cache_inputs[@]}" >"$cache_entry.partial/.inputs"
      mv -T "$cache_entry.partial" "$cache_entry"
      cache_built=1
    fi
    exec {lock}>&-
  fi
  mkdir -p "$(dirname "$link")"
  # A folder there is a build from before the cache.
  [[ -L "$link" || ! -e "$link" ]] || rm -rf "$link"
  ln -sfn "$cache_entry" "$link"
}

# The Debian source version of the package that builds the binary package
# named, as apt would fetch it now (scripts/debian-source.sh PACKAGE=VERSION).
debian_source_version() {
  apt-cache show --no-all-versions "$1" 2>/dev/null | awk '
    /^Source:/ && /\(/ { sub(/.*\(/, ""); sub(/\).*/, ""); source = $0 }
    /^Version:/ { version = $2 }
    END { if (source != "") print source; else if (version != "") print version; else exit 1 }
  '
}
