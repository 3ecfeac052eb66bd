#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A tool's command lines, from a table: each line gives the exit status, the
# stream that must carry the message (the other stays empty) and a word of
# that message. Help and the version go to standard output with status 0; a
# wrong option or value is named on standard error with status 2 and a
# pointer to --help; a failure to run says why, with status 1. Then what
# only a running collector shows: a port in use is refused, and the address
# printed for --host ::1 is one the probe can post to, and a --strict one
# takes the largest batch the library sends.
#
#   tool_command_line.sh TOOL VERSION COLLECTOR PROBE
#
# TOOL is netlog-collector or netlog-probe, the table to run; COLLECTOR and
# PROBE are the two programs.
set -euo pipefail

tool="$1" version="$2" collector="$3" probe="$4"
work="$(mktemp -d)"
running=()
cleanup() {
  local pid
  for pid in "${running[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0

program="$collector"
[ "$tool" = netlog-probe ] && program="$probe"

failed() {
  echo "FAIL: $tool $*" >&2
  sed 's/^/  stdout: /' "$work/out" >&2
  sed 's/^/  stderr: /' "$work/err" >&2
  failures=$((failures + 1))
}

# expect STATUS STREAM WORD ARGUMENTS...
expect() {
  local want_status="$1" stream="$2" word="$3"
  shift 3
  local status=0
  timeout 20 "$program" "$@" </dev/null >"$work/out" 2>"$work/err" || status=$?
  local quiet=out
  [ "$stream" = out ] && quiet=err
  if [ "$status" -ne "$want_status" ]; then
    failed "$*: status $status, expected $want_status"
  elif ! grep -q -F -e "$word" "$work/$stream"; then
    failed "$*: std$stream lacks '$word'"
  elif [ -s "$work/$quiet" ]; then
    failed "$*: std$quiet is not empty"
  elif [ "$want_status" -eq 2 ] && ! grep -q -F "Try '$tool --help'" "$work/err"; then
    failed "$*: no pointer to --help"
  elif [ "$want_status" -ne 2 ] && grep -q -F "Try '$tool --help'" "$work/$stream"; then
    failed "$*: a pointer to --help with status $want_status"
  fi
}

# never TEXT: the last command line printed no TEXT.
never() {
  if grep -q -F -e "$1" "$work/out" "$work/err"; then
    failed "(the last case): printed '$1'"
  fi
}

collector_table() {
  expect 0 out "Usage: netlog-collector [OPTION]..." --help
  expect 0 out "Usage: netlog-collector [OPTION]..." -h
  expect 0 out "--port PORT" --port 0 --help
  expect 0 out "--strict        answer 400 to a batch whose body is not strict UTF-8" --strict --help
  expect 0 out "Usage: netlog-collector" --quiet -h --no-such-option
  expect 0 out "netlog-collector (TamsuNetLog) $version" --version
  expect 0 out "netlog-collector (TamsuNetLog) $version" --port 1 --version --bogus
  expect 2 err "unknown option '--no-such-option'" --no-such-option
  expect 2 err "unknown option '--help-me'" --help-me
  expect 2 err "unknown option '--no-such-option'" --no-such-option --help
  expect 2 err "unknown option '-x'" -x --help
  expect 2 err "unexpected argument 'extra'" extra
  expect 2 err "--port needs a value" --port
  expect 2 err "--port takes a number from 0 to 65535, not '65536'" --port 65536
  expect 2 err "not '80x'" --port 80x
  expect 2 err "not '-1'" --port -1
  expect 2 err "not ''" --port=
  expect 2 err "not '+80'" --port +80
  expect 2 err "--out needs a value" --out
  expect 2 err "--out needs a file name" --out ""
  expect 2 err "--host needs an address" --host ""
  expect 2 err "--host needs an address" --host=
  expect 2 err "--quiet takes no value" --quiet=yes
  expect 2 err "--strict takes no value" --strict=yes
  expect 2 err "unknown option '--strictly'" --strictly
  expect 1 err "cannot open $work/none/records.jsonl: No such file or directory" \
    --port 0 --out "$work/none/records.jsonl"
  # TEST-NET-1: an address of no interface here, and no name to look up.
  expect 1 err "cannot listen on 192.0.2.1:0: Cannot assign requested address" \
    --host 192.0.2.1 --port 0
}

probe_table() {
  expect 0 out "Usage: netlog-probe [OPTION]... ADDRESS" --help
  expect 0 out "Usage: netlog-probe [OPTION]... ADDRESS" -h
  expect 0 out "--worst-case" --worst-case --help
  expect 0 out "netlog-probe (TamsuNetLog) $version" --version
  expect 0 out "netlog-probe (TamsuNetLog) $version" http://127.0.0.1:1 --version
  expect 2 err "unknown option '--bogus'" --bogus
  expect 2 err "unknown option '--bogus'" --bogus http://127.0.0.1:1
  expect 2 err "unknown option '-x'" -x --help
  expect 2 err "no address given"
  expect 2 err "no address given" --worst-case
  expect 2 err "one address only, not 2 (the second is 'b')" a b
  expect 1 out "the address is empty; nothing is sent for it" ""
  expect 1 out "writers send nothing for it either" ""
  expect 1 out "writers send nothing for it" --worst-case -- ""
  expect 1 out "the address names no host" http:/127.0.0.1:1
  expect 1 out "the address names no host" http:
  expect 1 out "the address names no host before the ':' at offset 7" http://:8080
  expect 1 out "no request is made for \"http://127.0.0.1:18770/ok?x=1\": the address holds a '?' at offset 25" http://127.0.0.1:18770/ok?x=1
  never "POST"
  expect 1 out "port 99999 at offset 17 is out of range" http://127.0.0.1:99999
  expect 1 out "holds a space at offset 21" "http://127.0.0.1:8080 "
  expect 1 out "an IPv6 address goes in brackets, the port after them: [::1]" ::1
  never "[:]:1"
  expect 1 out "[::1]:8080" http://::1:8080
  # The settings the library's calls take: a value joined by '=' or after
  # the option; a header refused as SetHTTPServerHeaders refuses it, before
  # any request and without its value.
  expect 0 out "--cacert FILE" --help
  expect 0 out "--key-passphrase-file FILE" --header "Host: x" --help
  expect 2 err "--cacert needs a value" http://127.0.0.1:1 --cacert
  expect 2 err "--cacert needs a file name" --cacert= http://127.0.0.1:1
  expect 2 err "--key needs a file name" --key "" http://127.0.0.1:1
  expect 2 err "--capath is given twice" --capath a --capath=b http://127.0.0.1:1
  expect 2 err "unknown option '--worst-case=1'" --worst-case=1 http://127.0.0.1:1
  expect 2 err "--header needs a value" http://127.0.0.1:1 --header
  expect 2 err "--header: a header is given as 'Name: value', and this one has no ':'" \
    --header "Bearer s3cr3t" http://127.0.0.1:1
  never "s3cr3t"
  expect 2 err "--header: header 2 (x-api-key): the name of header 1 again" \
    --header "X-Api-Key: s3cr3t" --header="x-api-key: s3cr3t" http://127.0.0.1:1
  never "s3cr3t"
  expect 2 err "--header: header 1 (Content-Length): the library sets it itself" \
    --header "Content-Length: 0" http://127.0.0.1:1
  expect 2 err "--header: header 1 (X-A): its value holds a control byte 0x0a at offset 6" \
    --header "X-A: s3cr3t
X-B: c" http://127.0.0.1:1
  never "s3cr3t"
  never "POST"
  expect 2 err "--key-passphrase-file: cannot read $work/none.txt: No such file or directory" \
    --key-passphrase-file "$work/none.txt" http://127.0.0.1:1
  expect 2 err "--key-passphrase-file: $work is not a file" --key-passphrase-file "$work" \
    http://127.0.0.1:1
  printf '\nphrase\n' >"$work/empty-first-line.txt"
  expect 2 err "--key-passphrase-file: $work/empty-first-line.txt holds no pass phrase on its first line" \
    --key-passphrase-file "$work/empty-first-line.txt" http://127.0.0.1:1
  head -c 2000 /dev/zero | tr '\0' p >"$work/long.txt"
  expect 2 err "is longer than 1024 bytes" --key-passphrase-file "$work/long.txt" http://127.0.0.1:1
}

# start_collector NAME ARGUMENTS...: starts it and waits for the line that
# says where it listens; sets $listening to that line ("" if it ended).
start_collector() {
  local name="$1"
  shift
  "$collector" "$@" >"$work/$name.txt" 2>&1 &
  running+=($!)
  local pid=$! tries=300
  listening=""
  while [ "$tries" -gt 0 ] && kill -0 "$pid" 2>/dev/null; do
    listening="$(grep -m 1 "^netlog-collector listening on " "$work/$name.txt" || true)"
    [ -n "$listening" ] && return 0
    sleep 0.1
    tries=$((tries - 1))
  done
  return 0
}

collector_running() {
  start_collector first --port 0 --quiet
  local port="${listening##*:}"
  [[ "$port" =~ ^[0-9]+$ ]] || { echo "FAIL: the collector did not start" >&2; failures=$((failures + 1)); return; }
  expect 1 err "cannot listen on 127.0.0.1:$port: Address already in use" --port "$port"
  # The one that listens still takes every batch.
  timeout 20 "$probe" "http://127.0.0.1:$port" >"$work/out" 2>"$work/err" \
    || failed "(probe of the first collector) did not deliver"

  start_collector strict --port 0 --quiet --strict
  port="${listening##*:}"
  if [[ "$port" =~ ^[0-9]+$ ]]; then
    timeout 20 "$probe" --worst-case "http://127.0.0.1:$port" >"$work/out" 2>"$work/err" \
      || failed "(worst-case probe of a --strict collector) was refused"
  else
    echo "FAIL: the --strict collector did not start" >&2
    failures=$((failures + 1))
  fi

  start_collector ipv6 --host ::1 --port 0 --quiet
  if [ -z "$listening" ] && grep -q "Cannot assign requested address" "$work/ipv6.txt"; then
    echo "no IPv6 loopback here: the --host ::1 case is skipped"
    return
  fi
  if [[ ! "$listening" =~ ^"netlog-collector listening on http://[::1]:"[0-9]+$ ]]; then
    echo "FAIL: --host ::1 printed '$listening'" >&2
    failures=$((failures + 1))
    return
  fi
  local address="${listening#netlog-collector listening on }"
  timeout 20 "$probe" "$address" >"$work/out" 2>"$work/err" \
    || failed "(probe of $address, the printed address) did not deliver"
}

case "$tool" in
  netlog-collector)
    collector_table
    collector_running
    ;;
  netlog-probe) probe_table ;;
  *)
    echo "FAIL: no table for '$tool'" >&2
    exit 1
    ;;
esac

[ "$failures" -eq 0 ] || exit 1
echo "$tool: every command line of the table ends as expected"
