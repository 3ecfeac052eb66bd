# SPDX-License-Identifier: MIT
# Shared by the scripts: the project's root, the Debian packages they need,
# and a configure-and-build step. Sourced, not run.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# JOBS may be set by the caller, e.g. to spare the cores of a shared machine.
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

# What the demo builds with, and nothing more: the compiler and build tools,
# the library's libraries (jsoncpp, OpenSSL) and the collector's
# HTTP library, which pkg-config finds.
DEMO_PACKAGES=(
  g++ cmake make pkg-config
  libjsoncpp-dev libssl-dev libcpp-httplib-dev
)

# What a build of everything (library, tests, tools, examples) and its
# Debian packages need: help2man makes the tools' manual pages, dpkg-dev and
# file compute the packages' dependencies, lintian checks the packages; the
# tests run nginx and openssl as programs of their own, and libcurl as one
# of their peers (the library does not link it).
BUILD_PACKAGES=(
  g++ cmake make pkg-config binutils
  libjsoncpp-dev libssl-dev libcpp-httplib-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev
  help2man dpkg-dev file lintian
  nginx openssl
)

# What the benchmarks add: Google Benchmark, the spdlog reference and callgrind.
BENCH_PACKAGES=(libbenchmark-dev libspdlog-dev valgrind)
BENCH_DIR="$ROOT/build/bench"

# Builds the benchmarks in release mode into BENCH_DIR.
build_bench() {
  say "build (release, benchmarks)"
  configure_and_build "$BENCH_DIR" -DCMAKE_BUILD_TYPE=Release -DTAMSU_NETLOG_BUILD_TESTS=OFF \
    -DTAMSU_NETLOG_BUILD_BENCH=ON
}

# Each step with the seconds since the script began, so a log shows where
# the time went.
say() { printf '==> [%ds] %s\n' "$SECONDS" "$*" >&2; }

# Installs the Debian packages that are missing, as root or through sudo.
ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
      || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { say "need root or sudo to install ${missing[*]}"; return 1; }
    sudo=(sudo)
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  # On a machine with an init system, installing nginx starts the system's
  # nginx on port 80. A policy-rc.d that refuses every start holds it back
  # during this install, unless the machine has a policy of its own.
  local held=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${sudo[@]}" chmod 755 /usr/sbin/policy-rc.d
    held=yes
  fi
  local status=0
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" || status=$?
  if [ -n "$held" ]; then "${sudo[@]}" rm -f /usr/sbin/policy-rc.d; fi
  return "$status"
}

# configure_and_build <build dir> [cmake options...]
configure_and_build() {
  local dir="$1"
  shift
  cmake -S "$ROOT" -B "$dir" -DTAMSU_NETLOG_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

