#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the packages that deb_build.sh made into a throwaway dpkg root
# (a database and a tree of their own, not the system's), removes them
# with dpkg -r, and checks that nothing is left behind: no file, no record
# in the database, no package in the state "config-files" waiting for a
# purge. The packages' dependencies are not in that database, hence
# --force-depends. A maintainer script would run chrooted into the root,
# which holds no shell: the packages must need none.
#
#   deb_remove.sh PACKAGES
set -euo pipefail

packages="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/dpkg.txt" ] && { echo "--- dpkg" >&2; cat "$work/dpkg.txt" >&2; }
  exit 1
}

debs=("$packages"/*.deb)
[ -f "${debs[0]}" ] || fail "no package in $packages"
root="$work/root"
admin="$root/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
touch "$admin/status" "$admin/available"
in_root() { dpkg --root="$root" --force-not-root --force-depends "$@" >>"$work/dpkg.txt" 2>&1; }
status_of() { dpkg-query --admindir="$admin" -W -f='${Status}' "$1" 2>/dev/null || true; }

names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
in_root --install "${debs[@]}" || fail "dpkg --install"
for name in "${names[@]}"; do
  [ "$(status_of "$name")" = "install ok installed" ] || fail "$name is not installed: $(status_of "$name")"
done
[ -n "$(find "$root/usr" -type f)" ] || fail "the packages installed no file"

in_root --remove "${names[@]}" || fail "dpkg --remove"
for name in "${names[@]}"; do
  status="$(status_of "$name")"
  case "$status" in
    "" | *" not-installed") ;;
    *) fail "$name is left as '$status' after dpkg -r" ;;
  esac
  ! ls "$admin/info/$name".* >/dev/null 2>&1 || fail "dpkg keeps files of $name: $(ls "$admin/info/$name".*)"
done
left="$(find "$root" -mindepth 1 -not -path "$root/var" -not -path "$root/var/lib" -not -path "$admin" \
  -not -path "$admin/*")"
[ -z "$left" ] || fail "dpkg -r left behind: $left"
echo "dpkg -r of ${names[*]} leaves nothing behind"
