#!/usr/bin/env bash
# The queue example (examples/queue-worker.js) against a real Redis: installs
# the example's own packages (BullMQ and ioredis, at the versions its lockfile
# pins; not dependencies of the package), then runs its test, which starts
# redis-server on 127.0.0.1 itself.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v redis-server >/dev/null || { echo "redis-server is not installed (apt-get install redis-server)" >&2; exit 1; }
npm ci --prefix examples/queue --no-audit --no-fund --loglevel=error
node --test test/queue/
