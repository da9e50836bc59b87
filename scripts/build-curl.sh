#!/usr/bin/env bash
# Builds the HTTP client library the bridge links: libcurl from Debian's own
# source package (the version Debian ships, with Debian's patches), cut down
# to plain HTTP and linked statically. The system's libcurl pulls in some
# thirty shared libraries (TLS, LDAP, SSH, Kerberos, ...) that the bridge
# never uses and that cost most of its start-up time; this one has no
# proxy support compiled in at all.
#
#   scripts/build-curl.sh
#       for this machine, into the cache (scripts/cache.sh), with .deps/curl
#       a link to it, which CMake picks up by itself. Where the source
#       cannot be had or built, it says so and the build falls back to the
#       system's libcurl.
#   scripts/build-curl.sh PREFIX SOURCE [CMAKE_OPTION...]
#       from the unpacked source tree SOURCE into the empty folder PREFIX,
#       with the options added, e.g. a toolchain file for another system
#       (scripts/cross-deps.sh, which keeps the result in the cache). There
#       is no system libcurl to fall back to, so any failure is an error.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="$root/.deps"

# build PREFIX SOURCE [CMAKE_OPTION...]: libcurl from SOURCE into PREFIX,
# with its logs beside PREFIX.
build() {
  local prefix="$1" src="$2"
  shift 2
  local build="$prefix.build"
  local generator=()
  command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  rm -rf "$build"
  cmake -S "$src" -B "$build" "${generator[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DCURL_ENABLE_SSL=OFF -DCURL_USE_OPENSSL=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DUSE_LIBRTMP=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_GSSAPI=OFF -DENABLE_THREADED_RESOLVER=OFF \
    -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_PROXY=ON -DCURL_DISABLE_COOKIES=ON \
    -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON \
    -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NTLM=ON \
    -DCURL_DISABLE_CRYPTO_AUTH=ON -DCURL_DISABLE_VERBOSE_STRINGS=ON \
    -DCURL_DISABLE_PROGRESS_METER=ON -DCURL_DISABLE_LDAP=ON \
    "$@" >"$prefix.configure.log" 2>&1 || {
    echo "build-curl: configuring it failed (see $prefix.configure.log)" >&2
    return 1
  }
  cmake --build "$build" >"$prefix.build.log" 2>&1 || {
    echo "build-curl: building it failed (see $prefix.build.log)" >&2
    return 1
  }
  cmake --install "$build" >/dev/null
  rm -rf "$build" "$prefix.configure.log" "$prefix.build.log"
}

if (($# >= 2)); then
  build "$@"
  exit
elif (($# != 0)); then
  echo "usage: $0 [PREFIX SOURCE [CMAKE_OPTION...]]" >&2
  exit 2
fi

fallback() {
  echo "build-curl: $*; the system's libcurl will be used" >&2
  exit 0
}
# macOS ships a libcurl of its own, in the system, with nothing to load
# besides; there is no Debian source to fetch anyway.
[[ "$(uname -s)" == Darwin ]] && exit 0
command -v apt-get >/dev/null 2>&1 || fallback "no apt-get to fetch its source"
"$root/scripts/install-deps.sh" dpkg-dev cmake ninja-build build-essential ||
  fallback "the tools to build it are missing"

# shellcheck source=scripts/cache.sh
source "$root/scripts/cache.sh"
version="$(debian_source_version libcurl4-openssl-dev)" ||
  fallback "apt knows no version of it (apt-get update?)"
cache_inputs=("curl $version" "$(cc --version | head -n 1)" "$(cmake --version | head -n 1)"
  "$(cache_text_of "$root/scripts/build-curl.sh")")

# The source is fetched only to build, and unpacked into a tree of this
# run's own.
build_here() {
  local prefix="$1"
  "$root/scripts/debian-source.sh" "curl=$version" "$prefix.src" >/dev/null || {
    echo "build-curl: its source could not be had" >&2
    return 1
  }
  build "$prefix" "$prefix.src" || return 1
  rm -rf "$prefix.src"
}
cached curl-host "$deps/curl" build_here || fallback "it did not build"
((cache_built)) && echo "build-curl: built curl $version into $cache_entry" >&2
exit 0
