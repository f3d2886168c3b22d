#!/usr/bin/env bash
# The fault-injection test of the usage path (tests/test_chaos.cpp), run longer and several
# times: hosts and ospd servers killed, stopped and terminated at random, store failures and an
# oversized indication, then every store read back. Prints each run's summary line (records lost
# and doubled among them) and any failure, and exits non-zero when a run failed.
# Usage: bench/chaos.sh [BUILD_DIR] [SECONDS_OF_FAULTS] [RUNS]   (make bench-chaos)
set -uo pipefail
build=${1:-build}
seconds=${2:-120}
runs=${3:-3}
status=0
for run in $(seq 1 "$runs"); do
  seed=$((RANDOM * 32768 + RANDOM))
  echo "run $run of $runs: CHAOS_SEED=$seed CHAOS_SECONDS=$seconds"
  CHAOS_SEED=$seed CHAOS_SECONDS=$seconds "$build/tests/test_chaos" --gtest_brief=1 \
    > "$build/chaos-run-$run.log" 2>&1
  rc=$?
  grep -E '^\[ chaos|Failure|Expected|Which is|actual|stored [0-9]+ times' \
    "$build/chaos-run-$run.log" | head -40
  if [ "$rc" -ne 0 ]; then
    echo "run $run FAILED (the whole output: $build/chaos-run-$run.log)"
    status=1
  fi
done
exit $status
