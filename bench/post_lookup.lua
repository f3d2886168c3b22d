-- wrk: POST the file named by OSPD_BODY (an OSP message) to every request.
-- wrk -t4 -c64 -d10s -s bench/post_lookup.lua http://127.0.0.1:PORT/osp
local path = os.getenv("OSPD_BODY") or "tests/fixtures/wire/authorisation_request.xml"
local f = assert(io.open(path, "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "text/xml; charset=utf-8"
