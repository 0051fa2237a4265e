#!/usr/bin/env bash
# node.exe (Windows) under wine with ordinary standard output and error:
# under wine a node.exe whose stdout or stderr is a Linux pipe fails (EBADF), so
# they go to files here and are copied out when it ends (pipes that node.exe
# makes itself, for its child processes, work). Needs WINEPREFIX
# set up (scripts/matrix.sh does it) and NODE_EXE.
set -uo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
wine "${NODE_EXE:?}" "$@" >"$tmp/out" 2>"$tmp/err" </dev/null
status=$?
cat "$tmp/out"
cat "$tmp/err" >&2
exit "$status"
