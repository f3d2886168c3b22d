#!/usr/bin/env python3
"""Slow clients against the ospd program, and an honest client beside them.

Starts ospd on the loopback address, opens CONNECTIONS connections that each send one byte of a
request's headers every INTERVAL seconds (opening new ones as ospd drops them), and while they go
on posts a lookup (tests/fixtures/wire/authorisation_request.xml) every 50 ms on connections of
its own. Prints the honest lookups' latencies, how many failed, how often ospd dropped a slow
connection, and ospd's resident memory idle and at its most. docs/ospd.md has a run.

  bench/slow_clients.py [--build build] [--connections 400] [--interval 2] [--seconds 30]
                        [-- OSPD-OPTIONS...]
"""
import argparse
import http.client
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--connections", type=int, default=400)
    p.add_argument("--interval", type=float, default=2.0)
    p.add_argument("--seconds", type=float, default=30.0)
    p.add_argument("ospd_options", nargs="*")
    a = p.parse_args()

    folder = tempfile.mkdtemp(prefix="ospd-slow-")
    routes = pathlib.Path(folder) / "routes.xml"
    routes.write_bytes((ROOT / "tests/fixtures/osptk/destinations.xml").read_bytes())
    body = (ROOT / "tests/fixtures/wire/authorisation_request.xml").read_bytes()
    log = open(pathlib.Path(folder) / "ospd.log", "w")
    ospd = subprocess.Popen(
        [str(pathlib.Path(a.build) / "bin/ospd"), "--routes", str(routes), "--quiet"]
        + a.ospd_options,
        stdout=subprocess.PIPE, stderr=log, text=True)
    try:
        url = ospd.stdout.readline().strip().split(" on ")[-1]
        port = int(url.split(":")[2].split("/")[0])
        time.sleep(0.3)
        idle_kib = resident_kib(ospd.pid)
        most_kib = idle_kib

        head = b"POST /osp HTTP/1.1\r\nHost: ospd\r\nX-Slow: " + b"x" * 10000
        slow = []  # [socket, bytes sent]
        dropped = 0

        def open_slow():
            s = socket.create_connection(("127.0.0.1", port))
            s.setblocking(False)
            return [s, 0]

        for _ in range(a.connections):
            slow.append(open_slow())

        latencies = []
        failures = []
        started = time.monotonic()
        next_drip = started
        while time.monotonic() - started < a.seconds:
            now = time.monotonic()
            if now >= next_drip:
                for entry in slow:
                    try:
                        entry[0].send(head[entry[1] % len(head):][:1])
                        entry[1] += 1
                    except OSError:
                        entry[0].close()
                        dropped += 1
                        entry[:] = open_slow()
                next_drip = now + a.interval
            t0 = time.monotonic()
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                c.request("POST", "/osp", body, {"Content-Type": "text/xml"})
                r = c.getresponse()
                r.read()
                c.close()
                if r.status != 200:
                    failures.append(f"status {r.status}")
                else:
                    latencies.append(time.monotonic() - t0)
            except OSError as e:
                failures.append(str(e))
            most_kib = max(most_kib, resident_kib(ospd.pid))
            time.sleep(0.05)
        for entry in slow:
            entry[0].close()

        latencies.sort()

        def pct(q):
            return latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000

        print(f"slow connections: {a.connections}, one byte every {a.interval:g} s, "
              f"for {a.seconds:g} s; ospd dropped {dropped} of them")
        if latencies:
            print(f"honest lookups: {len(latencies)} answered, {len(failures)} failed; "
                  f"p50 {pct(0.5):.2f} ms, p99 {pct(0.99):.2f} ms, max {latencies[-1] * 1000:.2f} ms")
        else:
            print(f"honest lookups: none answered, {len(failures)} failed")
        for f in sorted(set(failures))[:5]:
            print(f"  failure: {f}")
        print(f"ospd resident: {idle_kib} KiB idle, {most_kib} KiB at most")
        return 0 if latencies and not failures else 1
    finally:
        ospd.terminate()
        ospd.wait()
        log.close()
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)


if __name__ == "__main__":
    sys.exit(main())
