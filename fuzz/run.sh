#!/usr/bin/env bash
# make fuzz: runs every fuzz target (or those named) for SECONDS each, JOBS at once, each on a
# corpus kept in the build tree that starts from fuzz/corpus/NAME. Prints the executions and
# any finding of each; exits 1 when a target found something.
#   fuzz/run.sh BUILD_DIR SECONDS JOBS [TARGET...]
set -uo pipefail
build=$1 seconds=$2 jobs=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$build/fuzz" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=($(cd "$here/corpus" && ls -d fuzz_* ))
fi

run_one() {
  local name=$1 work=$bin/run/$1
  rm -rf "$work/artifacts" "$work/status"
  mkdir -p "$work/corpus" "$work/artifacts"
  # stdin closed: no input may ever wait on a terminal. -timeout=2: the slowest input of any
  # corpus takes about 11 ms in this build, a reader quadratic in an element's attributes some
  # 130 s on 60,000 of them (fuzz/RESULTS.md, "Time limit per input"), so past 2 s is a finding.
  # A target that makes providers keeps any usage spool here, not in the user's folder.
  (cd "$work" && OSPTK_SPOOL_DIR="$work/spool" "$bin/$name" -max_total_time="$seconds" -timeout=2 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
      "$work/corpus" "$here/corpus/$name" </dev/null >"$work/log.txt" 2>&1)
  echo "$?" >"$work/status"
}
export -f run_one
export bin seconds here

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

failed=0
printf '%-24s %14s %10s %s\n' target executions corpus finding
for name in "${targets[@]}"; do
  work=$bin/run/$name
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log.txt" | tail -1)
  units=$(ls "$work/corpus" | wc -l)
  finding=$(ls "$work/artifacts" 2>/dev/null | tr '\n' ' ')
  status=$(cat "$work/status" 2>/dev/null || echo "?")
  if [ "$status" != 0 ]; then
    failed=1
    finding="exit $status: ${finding:-see $work/log.txt}"
  fi
  printf '%-24s %14s %10s %s\n' "$name" "${execs:-?}" "$units" "${finding:-none}"
done
exit $failed
