#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The collector's command line: asking for help prints the usage to standard
# output and exits 0; a wrong argument prints it to standard error and exits
# 2. Neither starts a server.
#
#   collector_cli.sh COLLECTOR
set -euo pipefail

collector="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# check STATUS STREAM ARGUMENTS...: exits with STATUS and prints the usage
# on STREAM (out or err) alone.
check() {
  local want_status="$1" stream="$2"
  shift 2
  local status=0
  timeout 10 "$collector" "$@" </dev/null >"$work/out" 2>"$work/err" || status=$?
  local quiet=out
  [ "$stream" = out ] && quiet=err
  if [ "$status" -ne "$want_status" ] || ! head -n 1 "$work/$stream" | grep -q "^Usage: netlog-collector " \
    || ! grep -q -e "--help" "$work/$stream" || [ -s "$work/$quiet" ]; then
    echo "FAIL: netlog-collector $*: status $status (expected $want_status), usage expected on std$stream" >&2
    sed 's/^/  stdout: /' "$work/out" >&2
    sed 's/^/  stderr: /' "$work/err" >&2
    failures=$((failures + 1))
  fi
}

check 0 out --help
check 0 out -h
check 0 out --port 0 --help
check 0 out --quiet -h --no-such-option
check 2 err --no-such-option
check 2 err --help-me
check 2 err --no-such-option --help
check 2 err --port
check 2 err --port 65536
check 2 err --port 80x
check 2 err --out
check 2 err extra

# The same text either way.
timeout 10 "$collector" --help >"$work/help" 2>/dev/null
timeout 10 "$collector" --bad >/dev/null 2>"$work/usage" || true
cmp -s "$work/help" "$work/usage" || { echo "FAIL: --help and the usage on error differ" >&2; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || exit 1
echo "the collector's command line answers help and wrong arguments as expected"
