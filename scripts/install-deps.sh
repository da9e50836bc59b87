#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are missing.
# Where it cannot (not Debian, not root and no sudo), it names them and fails.
# On macOS the same names stand for their Homebrew formulae, and brew installs
# what is missing; what the system or Apple's command line tools provide
# (compiler, libcurl, python3) needs nothing.
#
# On macOS it runs under the system's bash 3.2 (the other scripts call it to
# install a newer one): no bash 4 features there, and no expansion of an
# array that may be empty.
set -euo pipefail

if [[ "$(uname -s)" == Darwin ]]; then
  # The formula for a Debian name, and a command that shows it is there;
  # an empty formula means macOS provides it.
  formula_of() {
    case "$1" in
      build-essential | libcurl4-openssl-dev | dpkg-dev | python3) echo "" ;;
      cmake) echo "cmake cmake" ;;
      ninja-build) echo "ninja ninja" ;;
      pkg-config) echo "pkg-config pkg-config" ;;
      nodejs | npm) echo "node node" ;;
      bash) echo "bash" ;;
      libsimdjson-dev) echo "simdjson" ;;
      libgtest-dev) echo "googletest" ;;
      libbenchmark-dev) echo "google-benchmark" ;;
      clang | libclang-rt-*-dev) echo "llvm" ;;
      *) return 1 ;;
    esac
  }
  command -v brew >/dev/null 2>&1 || {
    echo "install-deps: on macOS this needs Homebrew; install it, then run this again" >&2
    exit 1
  }
  missing=""
  for package in "$@"; do
    entry="$(formula_of "$package")" || {
      echo "install-deps: no Homebrew formula is known for $package" >&2
      exit 1
    }
    [[ -n "$entry" ]] || continue
    formula="${entry%% *}"
    tool="${entry#"$formula"}"
    tool="${tool# }"
    case " $missing " in *" $formula "*) continue ;; esac
    if [[ -n "$tool" ]] && command -v "$tool" >/dev/null 2>&1; then
      continue
    fi
    brew list --versions "$formula" >/dev/null 2>&1 && continue
    missing="${missing:+$missing }$formula"
  done
  [[ -z "$missing" ]] && exit 0
  echo "install-deps: installing $missing (Homebrew)" >&2
  # shellcheck disable=SC2086 # one word per formula
  HOMEBREW_NO_ENV_HINTS=1 brew install --quiet $missing >&2
  exit 0
fi

have() {
  case "$1" in
    nodejs) command -v node >/dev/null 2>&1 ;;
    npm) command -v npm >/dev/null 2>&1 ;;
    cmake) command -v cmake >/dev/null 2>&1 ;;
    ninja-build) command -v ninja >/dev/null 2>&1 ;;
    clang) command -v clang++ >/dev/null 2>&1 ;;
    python3) command -v python3 >/dev/null 2>&1 ;;
    *) [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)" == "install ok installed" ]] ;;
  esac
}

missing=()
for package in "$@"; do
  have "$package" || missing+=("$package")
done
((${#missing[@]} == 0)) && exit 0

if ! command -v apt-get >/dev/null 2>&1; then
  echo "install-deps: please install: ${missing[*]} (Debian package names)" >&2
  exit 1
fi
sudo=()
if ((EUID != 0)); then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    sudo=(sudo -n)
  else
    echo "install-deps: missing packages: ${missing[*]}" >&2
    echo "install-deps: run as root: apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi
echo "install-deps: installing ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq >&2
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
