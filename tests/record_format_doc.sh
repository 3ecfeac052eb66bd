#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# docs/record-format.md, the record format for whoever writes a log server,
# states the README's figures (the largest body a batch can have and the
# nginx limit that admits it) and describes the three stream headers.
#
#   record_format_doc.sh SOURCE_DIR
set -euo pipefail

source_dir="$1"
# One line each, so that a figure wrapped across lines is still found.
readme="$(tr -s ' \n' '  ' <"$source_dir/README.md")"
doc="$(tr -s ' \n' '  ' <"$source_dir/docs/record-format.md")"
failures=0

largest="$(sed -n 's/.*largest body a batch can have is \**\([0-9,]*\) bytes.*/\1/p' <<<"$readme")"
[ -n "$largest" ] || { echo "FAIL: the README states no largest body" >&2; exit 1; }
for phrase in "largest body a batch can have is $largest bytes" "client_max_body_size 22m;" \
  "X-NetLog-Stream" "X-NetLog-Sequence" "X-NetLog-Host"; do
  grep -q -F -- "$phrase" <<<"$doc" || { echo "FAIL: the record format lacks '$phrase'" >&2; failures=$((failures + 1)); }
done
grep -q -F "client_max_body_size 22m;" <<<"$readme" || { echo "FAIL: the README lacks the nginx limit" >&2; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || exit 1
echo "the record format states the README's figures"
