#!/usr/bin/env bash
# Deno as scripts/matrix.sh calls a runtime: `-e CODE`, `test ARGS...` (its
# test runner, which runs node:test files), or `FILE ARGS...`; with every
# permission, CommonJS detected in .js files, and a cache of its own.
set -euo pipefail
deno=$(dirname "$0")/node_modules/deno-x64/deno
export DENO_DIR=${DENO_DIR:-$PWD/build/deno-cache} DENO_NO_UPDATE_CHECK=1 NO_COLOR=1
case $1 in
  -e) exec "$deno" eval "$2" ;;
  test) exec "$deno" test -A --unstable-detect-cjs "${@:2}" ;;
  *) exec "$deno" run -A --unstable-detect-cjs "$@" ;;
esac
