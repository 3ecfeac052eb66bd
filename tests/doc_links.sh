#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The documents under DIR (README.md and docs/*.md, as in the source tree
# and as installed) link each other and the examples by relative paths:
# every link must lead to a file under DIR and, with a #section, to a
# heading of that file; and the README links every page of docs/, so that
# a reader finds each one.
#
#   doc_links.sh DIR
set -euo pipefail

dir="$(cd "$1" && pwd -P)"
failures=0
checked=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The link targets of a Markdown file, one a line; code blocks and code
# spans hold no links.
links() {
  awk '
    /^```/ { fenced = !fenced; next }
    fenced { next }
    {
      line = $0
      gsub(/`[^`]*`/, "", line)
      while (match(line, /\]\([^) ]*\)/)) {
        print substr(line, RSTART + 2, RLENGTH - 3)
        line = substr(line, RSTART + RLENGTH)
      }
    }' "$1"
}

# The section names a link can point at, as the usual Markdown renderers
# make them from the headings: lower case, punctuation dropped, spaces as
# hyphens.
sections() {
  awk '
    /^```/ { fenced = !fenced; next }
    !fenced && /^#+ / {
      name = tolower($0)
      sub(/^#+ +/, "", name)
      gsub(/[^a-z0-9 _-]/, "", name)
      gsub(/ /, "-", name)
      print name
    }' "$1"
}

check_file() {
  local file="$1" target path section resolved real
  while read -r target; do
    checked=$((checked + 1))
    case "$target" in
      http://* | https://*) continue ;;
      /*) fail "${file#"$dir"/}: '$target' is absolute"; continue ;;
    esac
    path="${target%%#*}"
    section=""
    [[ "$target" != *"#"* ]] || section="${target#*#}"
    resolved="$file"
    [ -z "$path" ] || resolved="$(dirname "$file")/$path"
    real="$(realpath -m "$resolved")"
    if [[ "$real" != "$dir"/* ]]; then
      fail "${file#"$dir"/}: '$target' leads out of the documents' folder"
    elif [ ! -e "$real" ]; then
      fail "${file#"$dir"/}: '$target' leads nowhere"
    elif [ -n "$section" ] && ! sections "$real" | grep -q -x -F -- "$section"; then
      fail "${file#"$dir"/}: '$target': ${real#"$dir"/} has no such section"
    fi
  done < <(links "$file")
}

[ -f "$dir/README.md" ] || { echo "FAIL: no README.md in $dir" >&2; exit 1; }
pages=("$dir"/docs/*.md)
[ -f "${pages[0]}" ] || { echo "FAIL: no page in $dir/docs" >&2; exit 1; }
for file in "$dir/README.md" "${pages[@]}"; do check_file "$file"; done
[ "$checked" -gt 0 ] || fail "no link found at all"

readme_links="$(links "$dir/README.md" | sed 's/#.*//')"
for page in "${pages[@]}"; do
  grep -q -x -F "docs/$(basename "$page")" <<<"$readme_links" \
    || fail "README.md does not link docs/$(basename "$page")"
done

[ "$failures" -eq 0 ] || exit 1
echo "$checked links in README.md and ${#pages[@]} pages of docs/ lead to their files and sections"
