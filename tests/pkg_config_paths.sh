#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The paths that the installed pkg-config file prints, exactly: under the
# prefix given to `cmake --install --prefix`, without DESTDIR in them, and
# under the new place of a moved tree when read with --define-prefix.
#
#   pkg_config_paths.sh BUILD_DIR LIBDIR CMAKE PKG_CONFIG
set -euo pipefail

build="$1" libdir="$2" cmake="$3" pkg_config="$4"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

install_to() { # PREFIX [DESTDIR]
  env ${2:+DESTDIR="$2"} "$cmake" --install "$build" --prefix "$1" --component Development \
    >"$work/install.txt" 2>&1 || { cat "$work/install.txt" >&2; exit 1; }
}

# expect CASE PC_DIR PREFIX [pkg-config options...]: the file in PC_DIR
# prints the paths under PREFIX.
expect() {
  local name="$1" pc_dir="$2" prefix="$3"
  shift 3
  local pc=(env PKG_CONFIG_PATH="$pc_dir" "$pkg_config" "$@")
  local cflags libs
  cflags="$("${pc[@]}" --cflags TamsuNetLog | xargs)"
  libs="$("${pc[@]}" --libs TamsuNetLog | xargs)"
  if [ "$cflags" != "-I$prefix/include/TamsuNetLog" ] \
    || [ "$libs" != "-L$prefix/$libdir -lTamsuNetLog -lTamsuUtil" ]; then
    echo "FAIL ($name): --cflags '$cflags', --libs '$libs', expected the prefix $prefix" >&2
    failures=$((failures + 1))
  fi
}

install_to "$work/prefix"
expect "--prefix" "$work/prefix/$libdir/pkgconfig" "$work/prefix"

install_to /opt/tamsunetlog "$work/stage"
expect "DESTDIR" "$work/stage/opt/tamsunetlog/$libdir/pkgconfig" /opt/tamsunetlog

# --define-prefix takes the prefix two folders above the file, which holds
# for a library folder of one level only.
if [ "${libdir%/*}" = "$libdir" ]; then
  mv "$work/prefix" "$work/moved"
  expect "moved tree" "$work/moved/$libdir/pkgconfig" "$work/moved" --define-prefix
fi

[ "$failures" -eq 0 ] || exit 1
echo "the pkg-config file prints plain paths under the prefix it was installed to"
