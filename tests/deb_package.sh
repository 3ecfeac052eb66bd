#!/usr/bin/env bash
# Packs the build tree with `cpack -G DEB` and checks what the package holds:
# every library with its SONAME link (and a link-time name for the two a
# host links), the public headers and nothing internal, the CMake package,
# the pkg-config file and, when the tools are built, the collector and the
# probe.
#
#   deb_package.sh BUILD_DIR CPACK LIBDIR VERSION SOVERSION WITH_COLLECTOR
#
# WITH_COLLECTOR is 1 when the tools are built, 0 otherwise.
set -euo pipefail

build="$1" cpack="$2" libdir="$3" version="$4" soversion="$5" with_collector="$6"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  local log
  for log in "$work"/*.txt; do
    [ -f "$log" ] && { echo "--- $(basename "$log")" >&2; cat "$log" >&2; }
  done
  exit 1
}

(cd "$work" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") \
  >"$work/cpack.txt" 2>&1 || fail "cpack"
debs=("$work"/out/*.deb)
{ [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ]; } || fail "expected one package, got: ${debs[*]}"
deb="${debs[0]}"

# Files and links only, as "path" or "path -> target"; the name of the
# per-configuration targets file depends on the build type.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { line = $6; for (i = 7; i <= NF; i++) line = line " " $i; print line }' \
  | sed 's|/TamsuNetLogTargets-[a-z]*\.cmake$|/TamsuNetLogTargets-CONFIG.cmake|' \
  | sort >"$work/contents.txt"

lib="./usr/$libdir"
{
  for name in TamsuNetLog TamsuUtil TamsuHttp; do
    echo "$lib/lib$name.so.$version"
    echo "$lib/lib$name.so.$soversion -> lib$name.so.$version"
  done
  echo "$lib/libTamsuNetLog.so -> libTamsuNetLog.so.$soversion"
  echo "$lib/libTamsuUtil.so -> libTamsuUtil.so.$soversion"
  echo "./usr/include/TamsuNetLog/Tamsu_NetLog.h"
  echo "./usr/include/TamsuNetLog/Tamsu_Util.h"
  echo "./usr/include/TamsuNetLog/tamsu_netlog_export.h"
  for file in TamsuNetLogConfig TamsuNetLogConfigVersion TamsuNetLogTargets TamsuNetLogTargets-CONFIG; do
    echo "$lib/cmake/TamsuNetLog/$file.cmake"
  done
  echo "$lib/pkgconfig/TamsuNetLog.pc"
  if [ "$with_collector" = 1 ]; then echo "./usr/bin/netlog-collector"; echo "./usr/bin/netlog-probe"; fi
} | sort >"$work/expected.txt"
diff -u "$work/expected.txt" "$work/contents.txt" >"$work/difference.txt" \
  || fail "the package's files differ from the expected ones"

[ "$(dpkg-deb -f "$deb" Package)" = tamsunetlog ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
depends="$(dpkg-deb -f "$deb" Depends)"
for needed in libcurl4 libjsoncpp; do
  grep -q -E "(^|, )$needed" <<<"$depends" || fail "Depends lacks $needed: $depends"
done

# The libraries name themselves by their SONAME link, and the logger finds
# the other two beside itself, not in the build tree.
dpkg-deb -x "$deb" "$work/root"
for name in TamsuNetLog TamsuUtil TamsuHttp; do
  readelf -d "$work/root/usr/$libdir/lib$name.so.$version" >"$work/dynamic.txt"
  grep -q -F "Library soname: [lib$name.so.$soversion]" "$work/dynamic.txt" || fail "SONAME of $name"
done
readelf -d "$work/root/usr/$libdir/libTamsuNetLog.so.$version" >"$work/dynamic.txt"
grep -q -F "Library runpath: [\$ORIGIN]" "$work/dynamic.txt" || fail "RUNPATH of TamsuNetLog"
! grep -r -l -F "$build" "$work/root/usr/include" "$work/root/usr/$libdir/cmake" \
  "$work/root/usr/$libdir/pkgconfig" >"$work/leaks.txt" || fail "files name the build tree"
echo "$(basename "$deb") holds the installed tree"
