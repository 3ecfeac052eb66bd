#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the Debian packages that deb_build.sh made: the three packages and
# what each holds (the libraries in the multiarch folder, the documents
# installed as in the source tree, their links working there), their
# control fields, that each depends on exactly the packages that provide
# the libraries its binaries load, the shlibs and trigger of the runtime
# package and that it has no maintainer scripts, the libraries' SONAME and
# RUNPATH, and the paths that the pkg-config file prints.
#
#   deb_package.sh PACKAGES BUILD_DIR LIBDIR VERSION SOVERSION MAINTAINER TOOLS PKG_CONFIG SOURCE_DIR
#
# TOOLS lists the tools built, separated by commas ("-" for none: then there
# is no tools package).
set -euo pipefail

packages="$1" build="$2" libdir="$3" version="$4" soversion="$5" maintainer="$6" tools="$7"
pkg_config="$8" source_dir="$9"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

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

runtime="libtamsunetlog$soversion"
dev="libtamsunetlog-dev"
tools_package="tamsunetlog-tools"
tool_list=()
[ "$tools" = - ] || IFS=, read -r -a tool_list <<<"$tools"
names=("$runtime" "$dev")
[ ${#tool_list[@]} -eq 0 ] || names+=("$tools_package")
arch="$(dpkg --print-architecture)"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)"
[ "$libdir" = "lib/$multiarch" ] || fail "the packages' library folder is $libdir, not lib/$multiarch"

deb_of() { echo "$packages/${1}_${version}_$arch.deb"; }
# shellcheck disable=SC2012
ls "$packages" | grep '\.deb$' | sort >"$work/made.txt" || true
for name in "${names[@]}"; do basename "$(deb_of "$name")"; done | sort >"$work/wanted.txt"
diff -u "$work/wanted.txt" "$work/made.txt" >"$work/difference.txt" || fail "the packages made"
rm "$work/made.txt" "$work/wanted.txt" "$work/difference.txt"

# Files and links only, as "path" or "path -> target"; the name of the
# per-configuration targets file depends on the build type.
contents() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ { line = $6; for (i = 7; i <= NF; i++) line = line " " $i; print line }' \
    | sed 's|/TamsuNetLogTargets-[a-z]*\.cmake$|/TamsuNetLogTargets-CONFIG.cmake|' | sort
}
debian_files() {
  echo "./usr/share/doc/$1/changelog.gz"
  echo "./usr/share/doc/$1/copyright"
}
lib="./usr/$libdir"
expected_runtime() {
  for name in TamsuNetLog TamsuUtil TamsuHttp TamsuHostProcess; do
    echo "$lib/lib$name.so.$version"
    echo "$lib/lib$name.so.$soversion -> lib$name.so.$version"
  done
  debian_files "$runtime"
  echo "./usr/share/lintian/overrides/$runtime"
}
expected_dev() {
  echo "$lib/libTamsuNetLog.so -> libTamsuNetLog.so.$soversion"
  echo "$lib/libTamsuUtil.so -> libTamsuUtil.so.$soversion"
  echo "./usr/include/TamsuNetLog/NetLogServerStatus.h"
  echo "./usr/include/TamsuNetLog/NetLogServerTLS.h"
  echo "./usr/include/TamsuNetLog/Tamsu_NetLog.h"
  echo "./usr/include/TamsuNetLog/Tamsu_Util.h"
  echo "./usr/include/TamsuNetLog/tamsu_netlog_export.h"
  echo "./usr/include/TamsuNetLog/tamsu_netlog_version.h"
  for file in TamsuNetLogConfig TamsuNetLogConfigVersion TamsuNetLogTargets TamsuNetLogTargets-CONFIG; do
    echo "$lib/cmake/TamsuNetLog/$file.cmake"
  done
  echo "$lib/pkgconfig/TamsuNetLog.pc"
  debian_files "$dev"
  documents | sed "s|^\([^ ]*\) .*|./usr/share/doc/$dev/\1|"
}
# The documents a developer reads, each as "INSTALLED SOURCE".
documents() { bash "$here/documents.sh" "$source_dir"; }
expected_tools() {
  local tool
  for tool in "${tool_list[@]}"; do
    echo "./usr/bin/$tool"
    echo "./usr/share/man/man1/$tool.1.gz"
  done
  debian_files "$tools_package"
}
for name in "${names[@]}"; do
  case "$name" in
    "$runtime") expected_runtime ;;
    "$dev") expected_dev ;;
    *) expected_tools ;;
  esac | sort >"$work/expected.txt"
  contents "$(deb_of "$name")" >"$work/contents.txt"
  diff -u "$work/expected.txt" "$work/contents.txt" >"$work/difference.txt" \
    || fail "the files of $name differ from the expected ones"
done
rm "$work/expected.txt" "$work/contents.txt" "$work/difference.txt"

field() { dpkg-deb -f "$(deb_of "$1")" "$2"; }
for name in "${names[@]}"; do
  [ "$(field "$name" Package)" = "$name" ] || fail "Package of $name"
  [ "$(field "$name" Version)" = "$version" ] || fail "Version of $name"
  [ "$(field "$name" Architecture)" = "$arch" ] || fail "Architecture of $name"
  [ "$(field "$name" Source)" = tamsunetlog ] || fail "Source of $name"
  [ "$(field "$name" Maintainer)" = "$maintainer" ] || fail "Maintainer of $name: $(field "$name" Maintainer)"
  # A summary line of its own and a paragraph after it.
  description="$(field "$name" Description)"
  [ "$(wc -l <<<"$description")" -ge 3 ] || fail "Description of $name: $description"
  grep -q -i "placeholder\|example\.invalid\|todo" <<<"$description" && fail "Description of $name"
done
[ "$(field "$runtime" Section)" = libs ] || fail "Section of $runtime"
[ "$(field "$dev" Section)" = libdevel ] || fail "Section of $dev"

root="$work/root"
for name in "${names[@]}"; do dpkg-deb -x "$(deb_of "$name")" "$root"; done

# Each package's changelog holds CHANGELOG.md's entries in Debian's form,
# the newest this version, each signed by the maintainer.
sed -n '/^## /,$p' "$source_dir/CHANGELOG.md" \
  | sed -E -e 's/^## ([0-9.]+) \(.*\)$/tamsunetlog (\1) unstable; urgency=medium/' \
    -e '/^- /{s/^- /  * /;b' -e '}' -e 's/^  /    /' | sed '/^$/d' >"$work/expected-changelog.txt"
entries="$(grep -c '^tamsunetlog (' "$work/expected-changelog.txt")"
for name in "${names[@]}"; do
  changelog="$root/usr/share/doc/$name/changelog.gz"
  zcat "$changelog" >"$work/changelog.txt"
  grep -E '^(tamsunetlog \(|  \* |    )' "$work/changelog.txt" >"$work/items.txt" || true
  diff -u "$work/expected-changelog.txt" "$work/items.txt" >"$work/difference.txt" \
    || fail "the changelog of $name is not CHANGELOG.md's"
  [ "$(dpkg-parsechangelog -l "$work/changelog.txt" -S Version)" = "$version" ] \
    || fail "the changelog of $name does not begin with $version"
  [ "$(grep -c -F -- " -- $maintainer  " "$work/changelog.txt")" -eq "$entries" ] \
    || fail "the changelog of $name is not signed by $maintainer in every entry"
done
rm "$work/expected-changelog.txt" "$work/changelog.txt" "$work/items.txt" "$work/difference.txt"

# The installed documents are the source tree's, byte for byte, and link
# each other there as in the source tree.
while read -r installed source_file; do
  cmp -s "$source_dir/$source_file" "$root/usr/share/doc/$dev/$installed" \
    || fail "$installed differs from $source_file"
done < <(documents)
bash "$here/doc_links.sh" "$root/usr/share/doc/$dev" >"$work/links.txt" 2>&1 \
  || fail "links of the installed documents"
rm "$work/links.txt"

# Depends, name by name, against the packages that provide what every
# binary of the package loads (its NEEDED entries): nothing missing and
# nothing extra. A library of ours is provided by the runtime package, at
# this very version.
provider() {
  local soname="$1"
  if [ -e "$root/usr/$libdir/$soname" ]; then
    echo "$runtime"
    return
  fi
  local owners
  owners="$(dpkg -S "$soname" 2>/dev/null || true)"
  grep -v '^diversion ' <<<"$owners" | grep -E ": .*/$(sed 's/[.+]/\\&/g' <<<"$soname")$" \
    | sed -n '1s/[:,].*//p' || true
}
needed_packages() {
  local name="$1" file
  dpkg-deb -c "$(deb_of "$name")" | awk '$1 ~ /^-/ { print $6 }' | while read -r file; do
    readelf -d "$root/$file" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' || true
  done | sort -u | while read -r soname; do
    local package
    package="$(provider "$soname")"
    [ -n "$package" ] || { echo "NO-PACKAGE-FOR-$soname"; continue; }
    [ "$package" = "$name" ] || echo "$package"
  done | sort -u
}
for name in "${names[@]}"; do
  depends="$(field "$name" Depends)"
  tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ *(.*$//' | sed '/^$/d' | sort -u >"$work/depends.txt"
  if [ "$name" = "$dev" ]; then
    echo "$runtime" >"$work/needed.txt"
  else
    needed_packages "$name" >"$work/needed.txt"
  fi
  diff -u "$work/needed.txt" "$work/depends.txt" >"$work/difference.txt" \
    || fail "Depends of $name ($depends) differ from what its binaries load"
  if grep -q -x "$runtime" "$work/needed.txt"; then
    grep -q -F "$runtime (= $version)" <<<"$depends" || fail "$name takes another version of $runtime"
  fi
done
rm "$work/depends.txt" "$work/needed.txt" "$work/difference.txt"

# The runtime package tells packages built against it what to depend on,
# and has the loader's cache renewed through the trigger.
dpkg-deb -e "$(deb_of "$runtime")" "$work/control"
for name in TamsuNetLog TamsuUtil TamsuHttp TamsuHostProcess; do
  grep -q -x -F "lib$name $soversion $runtime (>= $version)" "$work/control/shlibs" \
    || fail "shlibs lacks lib$name: $(cat "$work/control/shlibs")"
done
grep -q -x "activate-noawait ldconfig" "$work/control/triggers" || fail "no ldconfig trigger"
# The trigger runs ldconfig; a maintainer script would only keep the package
# in the state "config-files" after dpkg -r, waiting for a purge.
for script in preinst postinst prerm postrm; do
  [ ! -e "$work/control/$script" ] || fail "$runtime has a $script"
done

# The libraries name themselves by their SONAME link, and the logger, like
# a tool that links a library of ours, finds the others beside itself, not
# in the build tree.
for name in TamsuNetLog TamsuUtil TamsuHttp TamsuHostProcess; do
  readelf -d "$root/usr/$libdir/lib$name.so.$version" >"$work/dynamic.txt"
  grep -q -F "Library soname: [lib$name.so.$soversion]" "$work/dynamic.txt" || fail "SONAME of $name"
done
readelf -d "$root/usr/$libdir/libTamsuNetLog.so.$version" >"$work/dynamic.txt"
grep -q -F "Library runpath: [\$ORIGIN]" "$work/dynamic.txt" || fail "RUNPATH of TamsuNetLog"
for tool in "${tool_list[@]}"; do
  readelf -d "$root/usr/bin/$tool" >"$work/dynamic.txt"
  if grep -q "(NEEDED).*\[libTamsu" "$work/dynamic.txt"; then
    grep -q -F "Library runpath: [\$ORIGIN/../$libdir]" "$work/dynamic.txt" || fail "RUNPATH of $tool"
  fi
  ! grep -q -F "$build" "$work/dynamic.txt" || fail "$tool names the build tree"
done
rm "$work/dynamic.txt"
! grep -r -l -F "$build" "$root/usr/include" "$root/usr/$libdir/cmake" \
  "$root/usr/$libdir/pkgconfig" >"$work/leaks.txt" || fail "files name the build tree"
rm "$work/leaks.txt"

# The .pc file names /usr, where the package installs, in plain paths.
pc() { PKG_CONFIG_PATH="$root/usr/$libdir/pkgconfig" PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 \
  PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 "$pkg_config" "$@" TamsuNetLog; }
[ "$(pc --cflags | xargs)" = "-I/usr/include/TamsuNetLog" ] || fail "pkg-config --cflags: $(pc --cflags)"
[ "$(pc --libs | xargs)" = "-L/usr/$libdir -lTamsuNetLog -lTamsuUtil" ] \
  || fail "pkg-config --libs: $(pc --libs)"
echo "${names[*]} hold the installed tree, split as Debian splits a library"
