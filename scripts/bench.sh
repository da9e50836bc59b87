#!/usr/bin/env bash
# Builds the bridge and its benchmarks (Release, in build-bench/) and runs
# them: the micro-benchmarks of the hot paths, then the end-to-end benchmark
# that compares a direct HTTP client with the bridge against a loopback
# server. Installs what is missing first (Debian 12, or macOS with
# Homebrew). Arguments starting with --benchmark_ go to the
# micro-benchmarks, the rest to the end-to-end benchmark (--quick, --only
# seq,thr,conc,large, --time-limit SECONDS).
# Nothing here is a test: scripts/test.sh never runs it.
set -euo pipefail

# macOS's own bash is 3.2, older than this script; Homebrew's serves there,
# first on PATH so that the scripts this one starts get it too.
if ((BASH_VERSINFO[0] < 5)) && [[ "$(uname -s)" == Darwin ]]; then
  "$(dirname "${BASH_SOURCE[0]}")/install-deps.sh" bash
  PATH="$(brew --prefix)/bin:$PATH" exec bash "$0" "$@"
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$root/build-bench"

micro_args=()
e2e_args=()
quick=0
for arg in "$@"; do
  case "$arg" in
    --benchmark_*) micro_args+=("$arg") ;;
    --quick)
      quick=1
      e2e_args+=("$arg")
      ;;
    *) e2e_args+=("$arg") ;;
  esac
done
if ((quick)) && [[ " ${micro_args[*]-} " != *" --benchmark_min_time="* ]]; then
  micro_args+=(--benchmark_min_time=0.05)
fi

scripts/install-deps.sh build-essential cmake ninja-build pkg-config \
  libcurl4-openssl-dev libsimdjson-dev libbenchmark-dev

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DTESSARIL_TESTS=OFF -DTESSARIL_BENCH=ON >/dev/null
cmake --build "$build"

printf '\n== micro-benchmarks\n'
"$build/bench/tessaril_micro_bench" "${micro_args[@]}"

printf '\n== end to end: direct HTTP client against the bridge\n'
"$build/bench/tessaril_e2e_bench" --bridge "$build/tessaril-mcp" \
  "${e2e_args[@]}"
