#!/usr/bin/env bash
# The demo against OSP servers: ospd serving examples/conf's route tables, one over HTTP and one
# over HTTPS, the module's profiles pointed at them (examples/ospd/osp.conf), and the example
# scenarios run through them. Everything the run makes goes to BUILD/demo-ospd.
#   examples/ospd/run.sh [BUILD]    (default: build; `make demo-ospd` runs it)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/${1:-build}"
demo="$build/demo-ospd"

rm -rf "$demo"
mkdir -p "$demo/conf" "$demo/served" "$demo/keys"
# The profiles' usage spools too, rather than the user's home.
export OSPTK_SPOOL_DIR="$demo/spool"
cp "$root/examples/conf/routes.xml" "$root/examples/conf/lnp.xml" "$demo/served/"
# Key material for this run only: a CA, ospd's certificate, this host's certificate.
"$build/bin/ospd-testpki" "$demo/keys"

pids=()
stop_servers() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_servers EXIT

# start NAME ARGS...: runs ospd in the background and waits for the URL it prints.
url=""
start() {
  local name=$1
  shift
  "$build/bin/ospd" "$@" >"$demo/$name.out" 2>"$demo/$name.log" &
  pids+=($!)
  url=""
  for _ in $(seq 200); do
    url=$(sed -n 's/^ospd: listening on //p' "$demo/$name.out")
    [ -n "$url" ] && return 0
    sleep 0.05
  done
  echo "ospd ($name) did not start:" >&2
  cat "$demo/$name.log" >&2
  exit 1
}
start http --routes "$demo/served/routes.xml"
http_url=$url
start https --routes "$demo/served/lnp.xml" --cert "$demo/keys/server.pem" \
  --key "$demo/keys/server.key" --client-ca "$demo/keys/ca.pem"
https_url=$url
# Nothing listens on port 1 of the loopback address: the first service point of "default".
down_url=http://127.0.0.1:1/osp

# shellcheck source=/dev/null
. "$demo/keys/client.env"
sed -e "s|@DOWN_URL@|$down_url|" -e "s|@HTTP_URL@|$http_url|" -e "s|@HTTPS_URL@|$https_url|" \
  -e "s|@PRIVATE_KEY@|$PRIVATE_KEY|" -e "s|@LOCAL_CERT@|$LOCAL_CERT|" -e "s|@CA_CERT@|$CA_CERT|" \
  "$here/osp.conf" >"$demo/conf/osp.conf"
chmod 600 "$demo/conf/osp.conf"

echo "ospd: $http_url (routes.xml) and $https_url (lnp.xml)"
"$build/bin/qorix" --conf "$demo/conf" --log-level warning "$root"/examples/scenarios/*.xml

echo
echo "=== usage records kept by ospd"
for store in "$demo"/served/*.usage.db; do "$build/bin/ospd" --export-usage "$store"; done
echo
echo "=== ospd's log"
cat "$demo/http.log" "$demo/https.log"
