#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `cmake --install` of the build tree puts the documents in the doc folder
# under the prefix: exactly those that documents.sh lists, byte for byte as
# in the source tree, with every link between them working there.
#
#   install_documents.sh BUILD_DIR CMAKE SOURCE_DIR DOCDIR
#
# DOCDIR is the doc folder relative to the prefix.
set -euo pipefail

build="$1" cmake="$2" source_dir="$3" docdir="$4"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  [ ! -f "$work/log.txt" ] || cat "$work/log.txt" >&2
  exit 1
}

prefix="$work/prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.txt" 2>&1 \
  || { mv "$work/install.txt" "$work/log.txt"; fail "install"; }
folder="$prefix/$docdir"
[ -d "$folder" ] || fail "no doc folder $docdir under the prefix"

bash "$here/documents.sh" "$source_dir" >"$work/documents.txt"
cut -d ' ' -f 1 "$work/documents.txt" | LC_ALL=C sort >"$work/expected.txt"
(cd "$folder" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >"$work/installed.txt"
diff -u "$work/expected.txt" "$work/installed.txt" >"$work/log.txt" \
  || fail "the doc folder holds other files than the documents"
while read -r installed source_file; do
  cmp -s "$source_dir/$source_file" "$folder/$installed" || fail "$installed differs from $source_file"
done <"$work/documents.txt"
rm "$work/log.txt"
bash "$here/doc_links.sh" "$folder" || fail "links of the installed documents"
echo "the installed doc folder holds the documents, and their links work there"
