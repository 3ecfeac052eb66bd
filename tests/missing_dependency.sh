#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A configure that lacks a dependency stops with the Debian package that
# provides it. Each case hides one dependency from a fresh configure of the
# source tree: a CMake package through CMAKE_DISABLE_FIND_PACKAGE_<name>, a
# pkg-config module through an empty pkg-config search path.
#
#   missing_dependency.sh SOURCE_DIR CMAKE CXX
set -euo pipefail

source_dir="$1" cmake="$2" cxx="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# expect PACKAGE [env NAME=VALUE...] -- CMAKE_OPTIONS...: the configure fails
# and says "apt-get install PACKAGE".
expect() {
  local package="$1"
  shift
  local environment=()
  while [ "$1" != -- ]; do environment+=("$1"); shift; done
  shift
  rm -rf "$work/build"
  local status=0
  env "${environment[@]}" "$cmake" -S "$source_dir" -B "$work/build" -DCMAKE_CXX_COMPILER="$cxx" \
    "$@" >"$work/out.txt" 2>&1 || status=$?
  if [ "$status" -eq 0 ] || ! grep -q -F "apt-get install $package" "$work/out.txt"; then
    echo "FAIL: $* (${environment[*]}): status $status, expected the name $package" >&2
    sed 's/^/  /' "$work/out.txt" >&2
    failures=$((failures + 1))
  fi
}

expect libjsoncpp-dev -- -DCMAKE_DISABLE_FIND_PACKAGE_jsoncpp=ON
expect libcurl4-openssl-dev -- -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON
expect libssl-dev -- -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON
expect pkg-config -- -DTAMSU_NETLOG_BUILD_TOOLS=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON
expect libmicrohttpd-dev PKG_CONFIG_LIBDIR="$work/none" PKG_CONFIG_PATH= -- \
  -DTAMSU_NETLOG_BUILD_TOOLS=ON
expect libcpp-httplib-dev PKG_CONFIG_LIBDIR="$work/none" PKG_CONFIG_PATH= -- \
  -DTAMSU_NETLOG_BUILD_TESTS=ON
expect libgtest-dev -- -DTAMSU_NETLOG_BUILD_TESTS=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON

[ "$failures" -eq 0 ] || exit 1
echo "each missing dependency names its Debian package"
