# Sourced by the scripts that build and test the release: the version, the
# platforms the bridge is released for, named as Node.js names them
# (process.platform and process.arch), and what each is to zig.
# shellcheck shell=bash disable=SC2034,SC2154
# Needs root, the repository's root, set by the script that sources it.

# The project's version, as CMake's project() keeps it.
project_version() {
  sed -n 's/^project(tessaril-mcp VERSION \([0-9][0-9.]*\) .*/\1/p' "$root/CMakeLists.txt"
}

platforms=(darwin-arm64 darwin-x64 linux-x64 linux-arm64)
macos_min=11.0

# zig's target for a platform, e.g. aarch64-macos.11.0 or x86_64-linux-musl.
zig_target() {
  case "$1" in
    darwin-arm64) echo "aarch64-macos.$macos_min" ;;
    darwin-x64) echo "x86_64-macos.$macos_min" ;;
    linux-x64) echo "x86_64-linux-musl" ;;
    linux-arm64) echo "aarch64-linux-musl" ;;
    *) return 1 ;;
  esac
}

# The CPU as scripts/check-macho.py and scripts/check-elf.py name it.
platform_cpu() {
  case "$1" in
    darwin-arm64) echo arm64 ;;
    linux-arm64) echo aarch64 ;;
    *) echo x86_64 ;;
  esac
}

# Checks an executable built for a platform; prints what it found.
check_executable() {
  local platform="$1" file="$2"
  shift 2
  if [[ "$platform" == darwin-* ]]; then
    python3 "$root/scripts/check-macho.py" --arch "$(platform_cpu "$platform")" \
      --min "$macos_min" "$@" "$file"
  else
    python3 "$root/scripts/check-elf.py" --arch "$(platform_cpu "$platform")" "$@" "$file"
  fi
}

# Names each source that failed in a ninja log with its first error; a
# failed link is named by what it was to make. A compiler that crashes can
# dump a whole source on one line, so lines are cut first.
first_errors() {
  cut -c 1-2000 "$1" | awk -v root="$root/" '
    function relative(text, at) {
      while ((at = index(text, root)) > 0)
        text = substr(text, 1, at - 1) substr(text, at + length(root))
      return text
    }
    /^FAILED: / { what = substr($0, 9); command = 1; failed = 1; next }
    command {
      command = 0
      if (match($0, / -c [^ ]+/)) what = substr($0, RSTART + 4, RLENGTH - 4)
      next
    }
    failed && /error:/ {
      printf "  %s\n    %s\n", relative(what), relative($0)
      failed = 0
    }
  '
}
