#!/usr/bin/env bash
# Builds the HTTP client library the bridge links: libcurl from Debian's own
# source package (the version Debian ships, with Debian's patches), cut down
# to plain HTTP and linked statically. The system's libcurl pulls in some
# thirty shared libraries (TLS, LDAP, SSH, Kerberos, ...) that the bridge
# never uses and that cost most of its start-up time; this one has no
# proxy support compiled in at all.
#
#   scripts/build-curl.sh
#       for this machine, into .deps/curl, which CMake picks up by itself.
#       Where the source cannot be had or built, it says so and the build
#       falls back to the system's libcurl.
#   scripts/build-curl.sh PREFIX SOURCE [CMAKE_OPTION...]
#       for another system (scripts/cross-macos.sh): from the source tree
#       SOURCE (fetched there if missing) into PREFIX, with the options
#       added, e.g. a toolchain file. There is no system libcurl to fall
#       back to, so any failure is an error.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="$root/.deps"

if (($# == 0)); then
  prefix="$deps/curl"
  src="$deps/curl-src"
  build="$deps/curl-build"
  strict=0
elif (($# >= 2)); then
  prefix="$1"
  src="$2"
  shift 2
  build="$prefix-build"
  strict=1
else
  echo "usage: $0 [PREFIX SOURCE [CMAKE_OPTION...]]" >&2
  exit 2
fi
# A library built with other options than these is built again.
options="$*"
stamp="$prefix/BUILT-WITH"
if [[ -f "$prefix/lib/libcurl.a" ]]; then
  [[ -f "$stamp" && "$(cat "$stamp")" == "$options" ]] && exit 0
  rm -rf "$prefix"
fi

fallback() {
  if ((strict)); then
    echo "build-curl: $*" >&2
    exit 1
  fi
  echo "build-curl: $*; the system's libcurl will be used" >&2
  exit 0
}

if ((!strict)); then
  # macOS ships a libcurl of its own, in the system, with nothing to load
  # besides; there is no Debian source to fetch anyway.
  if [[ "$(uname -s)" == Darwin ]]; then
    exit 0
  fi
  command -v apt-get >/dev/null 2>&1 || fallback "no apt-get to fetch its source"
fi
"$root/scripts/install-deps.sh" dpkg-dev cmake ninja-build build-essential ||
  fallback "the tools to build it are missing"

# A tree of this machine's own is fetched afresh: what an interrupted run
# left could be incomplete.
((strict)) || rm -rf "$src"
made_src=0
if [[ ! -f "$src/CMakeLists.txt" ]]; then
  version="$("$root/scripts/debian-source.sh" curl "$src")" ||
    fallback "its source could not be had"
  made_src=1
fi

rm -rf "$build"
mkdir -p "$(dirname "$prefix")"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
configure_log="$prefix-configure.log"
build_log="$prefix-build.log"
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
  "$@" >"$configure_log" 2>&1 ||
  fallback "configuring it failed (see $configure_log)"
cmake --build "$build" >"$build_log" 2>&1 ||
  fallback "building it failed (see $build_log)"
cmake --install "$build" >/dev/null
printf '%s\n' "$options" >"$stamp"
rm -rf "$build"
if ((made_src)); then
  rm -rf "$src"
  ((strict)) || echo "build-curl: built $version into $prefix" >&2
fi
