#!/bin/sh
# Runs a command with a CPU-bound neighbour on every core: one busy loop per core, started
# before it and stopped after it (and after at most SECONDS_MAX seconds in any case).
#   bench/busy_neighbours.sh COMMAND [ARGS...]
# The loops run at the same priority as the command, as another build on the machine would.
set -eu
cores=$(nproc)
limit=${SECONDS_MAX:-600}
pids=""
stop() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    for p in $pids; do wait "$p" 2>/dev/null || true; done
}
trap stop EXIT INT TERM
i=0
while [ "$i" -lt "$cores" ]; do
    timeout "$limit" sh -c 'while :; do :; done' &
    pids="$pids $!"
    i=$((i + 1))
done
status=0
"$@" || status=$?
exit $status
