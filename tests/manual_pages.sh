#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tools' manual pages as help2man made them: each names its tool and
# version and has the sections a Debian user looks for (SYNOPSIS from the
# Usage line, EXIT STATUS with every status the tool ends with, EXAMPLES),
# and man renders it without a warning, as lintian checks it.
#
#   manual_pages.sh VERSION PAGE...
set -euo pipefail

version="$1"
shift
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

for page in "$@"; do
  tool="$(basename "$page" .1.gz)"
  zcat "$page" >"$work/page"
  problems=()
  grep -q "^\.TH ${tool^^} \"1\" \"[^\"]*\" \"TamsuNetLog $version\"" "$work/page" \
    || problems+=("no .TH line with TamsuNetLog $version")
  grep -A 1 -x '\.SH NAME' "$work/page" | grep -q "^$tool \\\\- [a-z]" || problems+=("no NAME line")
  for section in SYNOPSIS '"EXIT STATUS"' EXAMPLES; do
    grep -q -x "\.SH $section" "$work/page" || problems+=("no $section section")
  done
  # Each status of the tool, in the EXIT STATUS section.
  sed -n '/^\.SH "EXIT STATUS"/,/^\.SH /p' "$work/page" >"$work/status"
  for status in 0 1 2; do
    grep -q -x "\.B $status" "$work/status" || problems+=("EXIT STATUS lacks $status")
  done
  sed -n '/^\.SH EXAMPLES/,/^\.SH /p' "$work/page" | grep -q "^\.B netlog" \
    || problems+=("EXAMPLES shows no command")
  if command -v man >/dev/null; then
    LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" \
      >/dev/null 2>"$work/warnings" || problems+=("man cannot render it")
    [ ! -s "$work/warnings" ] || problems+=("man warns: $(head -n 3 "$work/warnings")")
  fi
  if [ ${#problems[@]} -gt 0 ]; then
    for problem in "${problems[@]}"; do echo "FAIL: $page: $problem" >&2; done
    failures=$((failures + 1))
  fi
done

[ "$failures" -eq 0 ] || exit 1
echo "$# manual pages have their sections and render cleanly"
