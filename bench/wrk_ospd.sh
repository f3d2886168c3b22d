#!/bin/sh
# wrk against ospd builds in turns: each round runs every build at every count of connections,
# so that all meet the same load of the machine. Prints one line a run, then each figure's
# median and range.
#   bench/wrk_ospd.sh [-r ROUNDS] [-d SECONDS] [-c "1 16 64"] NAME=OSPD_BINARY ...
# ospd runs --quiet with keep-alive 60 s over bench/ab_routes.xml; wrk POSTs
# tests/fixtures/wire/authorisation_request.xml (bench/post_lookup.lua) with -t min(C, 4).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
rounds=5 seconds=5 counts="1 16 64"
while getopts r:d:c: o; do
    case $o in
    r) rounds=$OPTARG ;; d) seconds=$OPTARG ;; c) counts=$OPTARG ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$here/ab_routes.xml" "$dir/routes.xml"
export OSPD_BODY="$here/../tests/fixtures/wire/authorisation_request.xml"
for round in $(seq "$rounds"); do
    for build in "$@"; do
        name=${build%%=*} bin=${build#*=}
        "$bin" --routes "$dir/routes.xml" --quiet --keep-alive 60 --port 0 >"$dir/log" 2>&1 &
        pid=$!
        url=
        for _ in $(seq 50); do
            url=$(sed -n 's/^ospd: listening on //p' "$dir/log")
            [ -n "$url" ] && break
            sleep 0.1
        done
        for c in $counts; do
            t=$((c < 4 ? c : 4))
            rate=$(wrk -t "$t" -c "$c" -d "${seconds}s" -s "$here/post_lookup.lua" "$url" |
                sed -n 's/^Requests\/sec: *//p')
            echo "round $round $name c=$c $rate" | tee -a "$dir/all"
        done
        kill "$pid"
        wait "$pid" || true
    done
done
echo "medians (min - max):"
for build in "$@"; do
    name=${build%%=*}
    for c in $counts; do
        grep " $name c=$c " "$dir/all" | awk '{print $5}' | sort -n |
            awk -v n="$name" -v c="$c" '{v[NR]=$1} END {printf "%s c=%s %.0f (%.0f - %.0f)\n", n, c, v[int((NR+1)/2)], v[1], v[NR]}'
    done
done
