#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs Debian's package checker over the packages that deb_build.sh made:
# no error and no warning may remain. A warning that stays for a reason is
# overridden, with the reason, in the package's lintian overrides file
# (cmake/debian/*.lintian-overrides.in), which lintian reads from the
# package itself.
#
#   deb_lintian.sh PACKAGES
set -euo pipefail

packages="$1"
command -v lintian >/dev/null || { echo "FAIL: lintian is not installed" >&2; exit 1; }
debs=("$packages"/*.deb)
[ -f "${debs[0]}" ] || { echo "FAIL: no package in $packages" >&2; exit 1; }
report="$(mktemp)"
trap 'rm -f "$report"' EXIT
status=0
lintian --fail-on error,warning --tag-display-limit 0 "${debs[@]}" >"$report" 2>&1 || status=$?
# Root is warned about, not refused; the packages are only read.
grep -v -F "running with root privileges is not recommended" "$report" || true
[ "$status" -eq 0 ] || { echo "FAIL: lintian reports errors or warnings (status $status)" >&2; exit 1; }
echo "lintian: no error and no warning in ${#debs[@]} packages"
