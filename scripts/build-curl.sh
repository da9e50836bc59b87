#!/usr/bin/env bash
# Builds the HTTP client library the bridge links: libcurl from Debian's own
# source package (the version Debian ships, with Debian's patches), cut down
# to plain HTTP and linked statically. The system's libcurl pulls in some
# thirty shared libraries (TLS, LDAP, SSH, Kerberos, ...) that the bridge
# never uses and that cost most of its start-up time; this one has no
# proxy support compiled in at all. Installs into .deps/curl, which CMake
# picks up by itself. Where the source cannot be had, it says so and the
# build falls back to the system's libcurl.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="$root/.deps"
prefix="$deps/curl"
[[ -f "$prefix/lib/libcurl.a" ]] && exit 0

fallback() {
  echo "build-curl: $*; the system's libcurl will be used" >&2
  exit 0
}

command -v apt-get >/dev/null 2>&1 || fallback "no apt-get to fetch the source"
"$root/scripts/install-deps.sh" dpkg-dev cmake ninja-build build-essential ||
  fallback "the tools to build it are missing"

apt="$deps/apt"
rm -rf "$apt" "$deps/curl-src" "$deps/curl-build"
mkdir -p "$apt/sources" "$apt/lists/partial" "$apt/cache/archives/partial"
# The source index is signed by the archive key, and apt checks every file
# it fetches against it.
cat > "$apt/sources/debian-src.sources" <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
apt_opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt/sources"
  -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "APT::Sandbox::User=root")
apt-get "${apt_opts[@]}" -qq update >&2 || fallback "the source index could not be fetched"
(cd "$apt" && apt-get "${apt_opts[@]}" -qq source --download-only curl >&2) ||
  fallback "the source package could not be fetched"
dsc=$(ls "$apt"/curl_*.dsc | head -n 1)
dpkg-source -x "$dsc" "$deps/curl-src" >/dev/null || fallback "the source package did not unpack"

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$deps/curl-src" -B "$deps/curl-build" "${generator[@]}" \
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
  -DCURL_DISABLE_PROGRESS_METER=ON -DCURL_DISABLE_LDAP=ON >"$deps/curl-configure.log" 2>&1 ||
  fallback "configuring it failed (see $deps/curl-configure.log)"
cmake --build "$deps/curl-build" >"$deps/curl-build.log" 2>&1 ||
  fallback "building it failed (see $deps/curl-build.log)"
cmake --install "$deps/curl-build" >/dev/null
rm -rf "$deps/curl-src" "$deps/curl-build" "$apt"
echo "build-curl: built $(basename "$dsc" .dsc) into $prefix" >&2
