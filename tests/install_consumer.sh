#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Puts the library in a tree of its own, checks (with find-package) that its
# CMake package meets a request of its own major version only, builds the
# host project in tests/consumer against it, runs it against a loopback
# collector and checks that the collector received its one record.
#
#   install_consumer.sh MODE FROM DIR LIBDIR CMAKE CXX PKG_CONFIG COLLECTOR
#
# MODE is find-package or pkg-config. FROM is "build" to install the build
# tree DIR to a temporary prefix, or "packages" to unpack every Debian
# package in DIR into a temporary root, with the prefix /usr under it (a
# tree placed elsewhere than where it was made for, which pkg-config reads
# as a system root, PKG_CONFIG_SYSROOT_DIR). LIBDIR is the library folder
# under the prefix.
# COLLECTOR is the collector program, or "installed" for the one under the
# prefix.
set -euo pipefail

mode="$1" from="$2" dir="$3" libdir="$4" cmake="$5" cxx="$6" pkg_config="$7" collector="$8"
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/consumer" && pwd)"

work="$(mktemp -d)"
collector_pid=""
consumer_pid=""
cleanup() {
  if [ -n "$consumer_pid" ]; then kill "$consumer_pid" 2>/dev/null || true; fi
  if [ -n "$collector_pid" ]; then kill "$collector_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL ($mode, $from): $*" >&2
  local log
  for log in "$work"/*.txt "$work"/received.jsonl; do
    [ -f "$log" ] && { echo "--- $(basename "$log")" >&2; cat "$log" >&2; }
  done
  exit 1
}

# await SECONDS COMMAND...: runs COMMAND every 100 ms until it succeeds.
await() {
  local tries=$(($1 * 10))
  shift
  while ! "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

pkg_config=("$pkg_config")
case "$from" in
  build)
    prefix="$work/prefix"
    "$cmake" --install "$dir" --prefix "$prefix" >"$work/install.txt" 2>&1 || fail "install"
    ;;
  packages)
    prefix="$work/root/usr"
    debs=("$dir"/*.deb)
    [ -f "${debs[0]}" ] || fail "no package in $dir"
    for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$work/root" || fail "unpack $deb"; done
    # --define-prefix would take the prefix two folders above the .pc file,
    # which a multiarch library folder (lib/x86_64-linux-gnu) is not.
    # /usr/lib/<multiarch> is a system folder, whose -L pkg-config leaves
    # out; under the root it is not one.
    export PKG_CONFIG_SYSROOT_DIR="$work/root" PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
    ;;
  *)
    fail "unknown source '$from'"
    ;;
esac

mkdir "$work/build"
case "$mode" in
  find-package)
    "$cmake" -S "$source_dir" -B "$work/build" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.txt" 2>&1 || fail "configure"
    found="$(sed -n 's/^TamsuNetLog_DIR:PATH=//p' "$work/build/CMakeCache.txt")"
    [ "$found" = "$prefix/$libdir/cmake/TamsuNetLog" ] || fail "found the package in '$found'"
    # A request is met by the package's own major version only: a host
    # written for another one was built against other public records.
    major="$(sed -n 's/^set(PACKAGE_VERSION "\([0-9]*\)\..*")$/\1/p' "$found/TamsuNetLogConfigVersion.cmake")"
    [ -n "$major" ] || fail "the package's version file names no version"
    mkdir "$work/ask"
    cat >"$work/ask/CMakeLists.txt" <<'ASK'
cmake_minimum_required(VERSION 3.16)
project(ask LANGUAGES NONE)
foreach(wanted IN LISTS WANTED)
  find_package(TamsuNetLog ${wanted} CONFIG QUIET PATHS ${FOLDER} NO_DEFAULT_PATH)
  message(STATUS "TamsuNetLog ${wanted}: ${TamsuNetLog_FOUND}")
  unset(TamsuNetLog_DIR CACHE)
endforeach()
ASK
    wanted="$((major - 1)).0;$((major - 1)).99;$((major + 1)).0;$major.0"
    "$cmake" -S "$work/ask" -B "$work/ask/build" -DFOLDER="$found" -DWANTED="$wanted" \
      >"$work/ask.txt" 2>&1 || fail "the version requests"
    answers="$(sed -n 's/^-- TamsuNetLog \([0-9.]*: [A-Za-z0-9]*\)$/\1/p' "$work/ask.txt" | tr '\n' ' ')"
    [ "$answers" = "$((major - 1)).0: 0 $((major - 1)).99: 0 $((major + 1)).0: 0 $major.0: 1 " ] \
      || fail "the version file answered: $answers"
    rm -r "$work/ask" "$work/ask.txt"
    "$cmake" --build "$work/build" >"$work/build.txt" 2>&1 || fail "build"
    # No library path: the program's RUNPATH leads to the logger, the
    # logger's own to the platform layers.
    run=("$work/build/consumer")
    ;;
  pkg-config)
    PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" make -C "$source_dir" OUT="$work/build" \
      CXX="$cxx" PKG_CONFIG="${pkg_config[*]}" >"$work/build.txt" 2>&1 || fail "build"
    run=(env LD_LIBRARY_PATH="$prefix/$libdir" "$work/build/consumer")
    ;;
  *)
    fail "unknown mode"
    ;;
esac

if [ "$collector" = installed ]; then
  collector="$prefix/bin/netlog-collector"
  # The probe links a library of ours: it finds it in the tree's own
  # library folder through its RUNPATH, with no library path.
  readelf -d "$prefix/bin/netlog-probe" >"$work/probe-dynamic.txt"
  grep -q -F "Library runpath: [\$ORIGIN/../$libdir]" "$work/probe-dynamic.txt" \
    || fail "the probe's RUNPATH does not lead to $libdir"
  env -u LD_LIBRARY_PATH "$prefix/bin/netlog-probe" --version >"$work/probe.txt" 2>&1 \
    || fail "the installed probe does not run"
  rm "$work/probe-dynamic.txt" "$work/probe.txt"
fi
"$collector" --port 0 --out "$work/received.jsonl" --quiet >"$work/collector.txt" 2>&1 &
collector_pid=$!
port=""
read_port() {
  port="$(sed -n 's/^netlog-collector listening on http:\/\/127\.0\.0\.1:\([0-9]*\)$/\1/p' \
    "$work/collector.txt")"
  [ -n "$port" ] || ! kill -0 "$collector_pid" 2>/dev/null
}
await 30 read_port || true
[ -n "$port" ] || fail "the collector did not start"

# The consumer stays until the write end of this pipe closes.
marker="record-from-$mode-$$"
mkfifo "$work/hold"
timeout 60 "${run[@]}" "http://127.0.0.1:$port/$mode" "$marker" <"$work/hold" \
  >"$work/consumer.txt" 2>"$work/local-log.txt" &
consumer_pid=$!
exec 3>"$work/hold"

received() { grep -q -F "\"content\":\"$marker\"" "$work/received.jsonl" 2>/dev/null; }
received_or_ended() { received || ! kill -0 "$consumer_pid" 2>/dev/null; }
await 30 received_or_ended || true
received || fail "the collector received no record"

exec 3>&-
status=0
wait "$consumer_pid" || status=$?
consumer_pid=""
[ "$status" -eq 0 ] || fail "the consumer exited with status $status"
kill -TERM "$collector_pid"
status=0
wait "$collector_pid" || status=$?
collector_pid=""
[ "$status" -eq 0 ] || fail "the collector exited with status $status"

# A sender that numbers its records gives the record its stream and seq 1,
# and its host; the collector adds the path, its batch and when it came.
line="\\{\"batch\":1,\"content\":\"$marker\",\"func\":\"main\",\"happentime\":\"\\[[^\"]*\\]\","
line+="(\"host\":\"[^\"]*\",)?\"level\":100,\"module\":\"consumer\","
line+="\"path\":\"/$mode/api/unloadlog\",\"received\":\"[0-9T:.-]{23}Z\","
line+="(\"seq\":1,\"server\":\"/$mode\",\"stream\":\"[0-9a-f]{32}\"|\"server\":\"/$mode\")\\}"
[ "$(wc -l <"$work/received.jsonl")" -eq 1 ] || fail "expected exactly one record"
grep -q -x -E "$line" "$work/received.jsonl" || fail "the record differs from what was written"
grep -q -F "$marker" "$work/local-log.txt" || fail "the local log lacks the record"
# The version header the installed public header includes says, in numbers
# and as text, the version that the pkg-config file names.
version="$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" "${pkg_config[@]}" --modversion TamsuNetLog)"
[ "$(cat "$work/consumer.txt")" = "version=$version $version" ] \
  || fail "the consumer's header gives another version than $version"
echo "consumer built with $mode against the $from tree delivered its record"
