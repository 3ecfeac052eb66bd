#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# docs/delivery.md derives the largest body a batch can have; the record
# format for whoever writes a log server (docs/record-format.md) states the
# same figure and the nginx limit that admits it, and describes the three
# stream headers; the README's "Behind nginx" gives the figure and the limit
# too.
#
#   record_format_doc.sh SOURCE_DIR
set -euo pipefail

source_dir="$1"
# One line each, so that a figure wrapped across lines is still found.
flat() { tr -s ' \n' '  ' <"$source_dir/$1"; }
delivery="$(flat docs/delivery.md)"
doc="$(flat docs/record-format.md)"
readme="$(flat README.md)"
failures=0
lacks() {
  echo "FAIL: $1 lacks '$2'" >&2
  failures=$((failures + 1))
}

largest="$(sed -n 's/.*largest body a batch can have is \**\([0-9,]*\) bytes.*/\1/p' <<<"$delivery")"
[ -n "$largest" ] || { echo "FAIL: docs/delivery.md states no largest body" >&2; exit 1; }
for phrase in "largest body a batch can have is $largest bytes" "client_max_body_size 22m;" \
  "X-NetLog-Stream" "X-NetLog-Sequence" "X-NetLog-Host"; do
  grep -q -F -- "$phrase" <<<"$doc" || lacks "the record format" "$phrase"
done
grep -q -F "client_max_body_size 22m;" <<<"$delivery" || lacks docs/delivery.md "client_max_body_size 22m;"
for phrase in "$largest bytes" "client_max_body_size 22m;"; do
  grep -q -F -- "$phrase" <<<"$readme" || lacks README.md "$phrase"
done

[ "$failures" -eq 0 ] || exit 1
echo "the record format and the README state the largest batch as docs/delivery.md does"
