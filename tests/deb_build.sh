#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Packs the build tree with `cpack -G DEB`.
#
#   deb_build.sh pack BUILD_DIR CPACK OUT_DIR
#       packs into OUT_DIR (emptied first), for the package tests to read
#   deb_build.sh refuse-without-maintainer BUILD_DIR CPACK
#       checks that cpack makes no package when the maintainer is empty
set -euo pipefail

mode="$1" build="$2" cpack="$3"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL ($mode): $*" >&2
  [ -f "$work/cpack.txt" ] && { echo "--- cpack" >&2; cat "$work/cpack.txt" >&2; }
  exit 1
}

case "$mode" in
  pack)
    out="$4"
    rm -rf "$out"
    mkdir -p "$out"
    (cd "$work" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out") \
      >"$work/cpack.txt" 2>&1 || fail "cpack"
    ls "$out"/*.deb >/dev/null 2>&1 || fail "cpack made no package"
    ls "$out"/*.deb
    ;;
  refuse-without-maintainer)
    status=0
    (cd "$work" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" \
      -D CPACK_DEBIAN_PACKAGE_MAINTAINER=) >"$work/cpack.txt" 2>&1 || status=$?
    [ "$status" -ne 0 ] || fail "cpack succeeded without a maintainer"
    grep -q -F "TAMSU_NETLOG_MAINTAINER" "$work/cpack.txt" || fail "the refusal does not say what to set"
    ! ls "$work"/out/*.deb >/dev/null 2>&1 || fail "a package was made all the same"
    echo "cpack refused to pack without a maintainer"
    ;;
  *)
    fail "unknown mode"
    ;;
esac
