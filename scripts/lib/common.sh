# SPDX-License-Identifier: MIT
# Shared by the scripts: the project's root, the Debian packages they need,
# their steps with the commands' output kept in a log, and a
# configure-and-build step. Sourced, not run.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# JOBS may be set by the caller, e.g. to spare the cores of a shared machine.
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

# What the demo builds with, and nothing more: the compiler and build tools,
# the library's libraries (libcurl, jsoncpp, OpenSSL) and the collector's
# HTTP server library, which pkg-config finds.
DEMO_PACKAGES=(
  g++ cmake make pkg-config
  libcurl4-openssl-dev libjsoncpp-dev libssl-dev libmicrohttpd-dev
)

# What a build of everything (library, tests, tools, examples) and its
# Debian packages need: help2man makes the tools' manual pages, dpkg-dev and
# file compute the packages' dependencies, lintian checks the packages; the
# tests run nginx and openssl as programs of their own, and cpp-httplib's
# servers and clients as peers.
BUILD_PACKAGES=(
  g++ cmake make pkg-config binutils
  libjsoncpp-dev libcurl4-openssl-dev libssl-dev libcpp-httplib-dev libmicrohttpd-dev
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

# The file that takes the commands' own output (compilers, package manager,
# tests), so that the screen shows the steps and their results. Each script
# names its own (start_log) before its first step; the default serves the
# others.
LOG_FILE="$ROOT/build/scripts.log"

# start_log FILE: FILE becomes the log, emptied.
start_log() {
  LOG_FILE="$1"
  mkdir -p "$(dirname "$LOG_FILE")"
  : >"$LOG_FILE"
}

# log_lines: the number of lines in the log so far, to show a step's part
# of it later.
log_lines() { wc -l <"$LOG_FILE"; }

# show_log_since LINE [COUNT]: the last COUNT (default 60) lines that the log
# got after its line LINE, on standard error.
show_log_since() {
  tail -n +"$(($1 + 1))" "$LOG_FILE" | tail -n "${2:-60}" >&2
}

# step TITLE COMMAND...: says TITLE and runs COMMAND with its output in the
# log. When COMMAND fails, shows the end of what it wrote, names the log and
# exits with COMMAND's status. COMMAND runs where errexit does not apply, so
# a function given here chains its commands with && or checks them itself.
step() {
  local title="$1"
  shift
  say "$title"
  mkdir -p "$(dirname "$LOG_FILE")"
  printf '==> [%ds] %s\n' "$SECONDS" "$title" >>"$LOG_FILE"
  local start
  start="$(log_lines)"
  local status=0
  "$@" >>"$LOG_FILE" 2>&1 </dev/null || status=$?
  if [ "$status" -ne 0 ]; then
    say "$title: failed (status $status); the last lines of its output:"
    show_log_since "$start"
    say "$title: failed; the whole output is in $LOG_FILE"
    exit "$status"
  fi
}

# Installs the Debian packages that are missing, as root or through sudo.
ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
      || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing: ${missing[*]} (apt-get's output: $LOG_FILE)"
  mkdir -p "$(dirname "$LOG_FILE")"
  touch "$LOG_FILE"
  local start
  start="$(log_lines)"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { say "need root or sudo to install ${missing[*]}"; return 1; }
    sudo=(sudo)
  fi
  local status=0
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >>"$LOG_FILE" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    say "apt-get update failed (status $status):"
    show_log_since "$start" 20
    return "$status"
  fi
  # On a machine with an init system, installing nginx starts the system's
  # nginx on port 80. A policy-rc.d that refuses every start holds it back
  # during this install, unless the machine has a policy of its own.
  local held=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${sudo[@]}" chmod 755 /usr/sbin/policy-rc.d
    held=yes
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >>"$LOG_FILE" 2>&1 || status=$?
  if [ -n "$held" ]; then "${sudo[@]}" rm -f /usr/sbin/policy-rc.d; fi
  if [ "$status" -ne 0 ]; then
    say "installing ${missing[*]} failed (status $status):"
    show_log_since "$start" 20
  fi
  return "$status"
}

# configure_and_build <build dir> [cmake options...]
configure_and_build() {
  local dir="$1"
  shift
  cmake -S "$ROOT" -B "$dir" -DTAMSU_NETLOG_WERROR=ON "$@" >/dev/null \
    && cmake --build "$dir" -j "$JOBS"
}

