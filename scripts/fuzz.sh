#!/usr/bin/env bash
# Fuzzes everything the bridge reads from outside (agent lines, server
# answers, the browser's configuration files) with the libFuzzer targets in
# tests/fuzz, built with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# in build-fuzz/.
#
#   scripts/fuzz.sh [seconds]    each target for that long (default 600)
#
# Each target runs as many jobs at once as there are cores (FUZZ_JOBS to
# choose). The seeds in tests/fuzz/corpus/<target> are only read; what the
# fuzzer learns goes to build-fuzz/corpus-<target> and is reused by the next
# run. A crash, a sanitizer report or a broken property fails the run, and
# the input that caused it is kept in build-fuzz/artifacts/.
set -euo pipefail

# macOS's own bash is 3.2, older than this script; Homebrew's serves there,
# first on PATH so that the scripts this one starts get it too.
if ((BASH_VERSINFO[0] < 5)) && [[ "$(uname -s)" == Darwin ]]; then
  "$(dirname "${BASH_SOURCE[0]}")/install-deps.sh" bash
  PATH="$(brew --prefix)/bin:$PATH" exec bash "$0" "$@"
fi

seconds="${1:-600}"
jobs="${FUZZ_JOBS:-$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)}"
targets=(fuzz_message fuzz_answer fuzz_config)

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

scripts/install-deps.sh cmake ninja-build pkg-config libcurl4-openssl-dev \
  libsimdjson-dev clang libclang-rt-14-dev

build="$root/build-fuzz"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
# The compiler is chosen once; naming it again would make CMake start over.
# Apple's clang has no libFuzzer; Homebrew's LLVM (install-deps' "clang"
# there) has.
cxx=clang++
[[ "$(uname -s)" == Darwin ]] && cxx="$(brew --prefix llvm)/bin/clang++"
[[ -f "$build/CMakeCache.txt" ]] || generator+=(-DCMAKE_CXX_COMPILER="$cxx")
cmake -S . -B "$build" "${generator[@]}" \
  -DTESSARIL_FUZZ=ON -DTESSARIL_TESTS=OFF -DTESSARIL_BENCH=OFF \
  -DTESSARIL_WERROR=ON >/dev/null
cmake --build "$build" --target "${targets[@]}"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=()
summary=()
for target in "${targets[@]}"; do
  corpus="$build/corpus-$target"
  logs="$build/logs-$target"
  rm -rf "$logs"
  mkdir -p "$corpus" "$logs" "$build/artifacts"
  echo "fuzz: $target for ${seconds}s in $jobs job(s)" >&2
  status=0
  # libFuzzer writes each job's output to fuzz-<n>.log in the current folder.
  (cd "$logs" && "$build/tests/fuzz/$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -jobs="$jobs" -workers="$jobs" -print_final_stats=1 \
    -dict="$root/tests/fuzz/json.dict" \
    -artifact_prefix="$build/artifacts/$target-" \
    "$corpus" "$root/tests/fuzz/corpus/$target" >"$logs/main.log" 2>&1) ||
    status=$?
  runs=$(cat "$logs"/fuzz-*.log 2>/dev/null |
    awk '/^stat::number_of_executed_units:/ { n += $2 } END { print n + 0 }')
  summary+=("$(printf '%-14s %12s executions %6s files in corpus' \
    "$target" "$runs" "$(find "$corpus" -type f | wc -l)")")
  if ((status != 0)); then
    failed+=("$target")
    tail -n 20 "$logs/main.log" >&2
    for log in "$logs"/fuzz-*.log; do
      grep -q -E 'ERROR|property violated|Test unit written' "$log" || continue
      echo "fuzz: $target failed; $log:" >&2
      tail -n 60 "$log" >&2
    done
    echo "fuzz: reproduce with $build/tests/fuzz/$target <artifact>" >&2
  fi
done

printf 'fuzz: %s\n' "${summary[@]}" >&2
if ((${#failed[@]} > 0)); then
  echo "fuzz: FAILED: ${failed[*]}" >&2
  exit 1
fi
