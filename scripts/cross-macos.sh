#!/usr/bin/env bash
# Compiles every test, fuzz target and benchmark source for macOS (arm64,
# macOS 11 and later) on an x86-64 Linux machine, without linking: a test
# that uses a Linux-only call fails here, as early as the bridge itself
# would. What a source may call is the system's, the same on both Mac
# CPUs, so one of them proves it; the bridge itself is built for both. The bridge is built and checked for macOS by
# scripts/release.sh; both use zig and the libraries of scripts/cross-deps.sh.
# Everything goes into build-macos-*; a second run rebuilds only what changed.
#
# Prints one line; exits non-zero when it failed, after
# showing the first compiler error of every source that did not compile.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# shellcheck source=scripts/platforms.sh
source scripts/platforms.sh

say() { echo "cross-macos: $*" >&2; }
die() {
  say "$*"
  exit 1
}

case "$(uname -s)-$(uname -m)" in
  Linux-x86_64) ;;
  Darwin-*)
    say "nothing to do on macOS: scripts/test.sh builds and tests the bridge natively"
    exit 0
    ;;
  *) die "the pinned zig runs on x86-64 Linux only, not on $(uname -s) $(uname -m)" ;;
esac

# GoogleTest and Google Benchmark for their headers.
scripts/install-deps.sh libgtest-dev libbenchmark-dev
mac_platforms=(darwin-arm64)
scripts/cross-deps.sh "${mac_platforms[@]}"

compile_step() {
  local what="$1" folder="$2" log="$3"
  shift 3
  if ! cmake --build "$folder" "$@" -- -k 0 >"$log" 2>&1; then
    say "$what did not build for macOS; the first error of each failed step" \
      "(full log: ${log#"$root"/}):"
    first_errors "$log" >&2
    return 1
  fi
}

shopt -s nullglob
test_sources=(tests/*.cc tests/support/*.cc tests/fuzz/*.cc bench/*.cc)
shopt -u nullglob
failed=()
for platform in "${mac_platforms[@]}"; do
  prefix="$root/.deps/$platform"
  objects="$root/build-macos-${platform#darwin-}"
  # Only the headers of the test libraries: /usr/include itself would
  # hand the Mac build Linux's own system headers.
  headers="$prefix/test-headers"
  mkdir -p "$headers" "$objects"
  for library in gtest gmock benchmark; do
    ln -sfn "/usr/include/$library" "$headers/$library"
  done
  cmake -S cmake/compile-only -B "$objects" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/zig.cmake" -DTESSARIL_ZIG_TARGET="$(zig_target "$platform")" \
    -DCMAKE_BUILD_TYPE=Release \
    -DTESSARIL_TEST_HEADERS="$headers" -DTESSARIL_CURL_ROOT="$prefix/curl" \
    -DTESSARIL_SIMDJSON_ROOT="$prefix/simdjson" >"$objects/configure.log" 2>&1 || {
    cat "$objects/configure.log" >&2
    die "$platform: configuring the test sources failed"
  }
  if compile_step "tests and benchmarks ($platform)" "$objects" "$objects/build.log"; then
    echo "cross-macos: $(zig_target "$platform")+: ${#test_sources[@]} test, fuzz and benchmark sources compile"
  else
    failed+=("$platform")
  fi
done
((${#failed[@]} == 0)) || die "FAILED for ${failed[*]}"
