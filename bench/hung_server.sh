#!/usr/bin/env bash
# Lookups through qorix with two ospd service points, both answering, then with the first one
# stopped (SIGSTOP: it accepts connections and never answers), then again after SIGCONT. Prints
# each load run's summary; compare the "osplookup latency" lines.
# Usage: bench/hung_server.sh [BUILD] [REPEAT] [THREADS]
set -euo pipefail
build=${1:-build}
repeat=${2:-2000}
threads=${3:-4}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zelkor-hung-XXXXXX")
pids=()
trap 'kill -CONT "${pids[@]}" 2>/dev/null || true; kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
export OSPTK_SPOOL_DIR="$work/spool"

urls=()
for n in 1 2; do
  mkdir -p "$work/ospd$n"
  cp "$root/examples/conf/routes.xml" "$work/ospd$n/"
  "$build/bin/ospd" --routes "$work/ospd$n/routes.xml" --quiet > "$work/ospd$n/log" 2>&1 &
  pids+=($!)
done
for n in 1 2; do
  for _ in $(seq 100); do
    url=$(grep -o 'http://127.0.0.1:[0-9]*/osp' "$work/ospd$n/log" | head -1 || true)
    [ -n "$url" ] && break
    sleep 0.05
  done
  urls+=("$url")
done

mkdir -p "$work/conf"
cp "$root/examples/conf/lnp.xml" "$root/examples/conf/routes.xml" "$work/conf/"
# The default profile on the two servers, with a timeout of 2000 ms.
sed -e "s|<param name=\"service-point-url\" value=\"file:routes.xml\"/>|<param name=\"service-point-url\" value=\"${urls[0]}\"/><param name=\"service-point-url\" value=\"${urls[1]}\"/><param name=\"http-timeout\" value=\"2000\"/>|" \
    "$root/examples/conf/osp.conf" > "$work/conf/osp.conf"

run() {
  echo "== $1"
  "$build/bin/qorix" --conf "$work/conf" --log-level warning --repeat "$repeat" --threads "$threads" \
    "$root/examples/scenarios/01-answered.xml" 2> "$work/qorix.log" | grep -E 'calls per second|osplookup latency|usage reports'
  # Without their times, so that alike lines are counted together.
  grep -E 'is down|is up again|spool' "$work/qorix.log" | sed -E 's/^[0-9T:.-]+Z //' | sed 's/127.0.0.1:[0-9]*/127.0.0.1:PORT/' | sort | uniq -c || true
}
run "both service points answer"
kill -STOP "${pids[0]}"
run "the first one stopped (SIGSTOP)"
kill -CONT "${pids[0]}"
sleep 3
run "after SIGCONT"
