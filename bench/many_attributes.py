#!/usr/bin/env python3
"""Clients posting requests of many attributes to the ospd program, and an honest client beside.

Starts ospd (--quiet) on the loopback address over a copy of tests/fixtures/osptk/destinations.xml
in a scratch folder. CLIENTS clients each post, one after another on a kept-alive connection,
the fixture request (tests/fixtures/wire/authorisation_request.xml) with ATTRIBUTES attributes
more on its component, while one honest client posts the fixture itself the same way; each
client opens a new connection when ospd closes one. After SECONDS, prints how many answers of
200 each side had. bench/RESULTS_HTTP.md has a run.

  bench/many_attributes.py [--ospd build/bin/ospd] [--clients 16] [--attributes 60000]
                           [--seconds 20]
"""
import argparse
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent


def framed(body):
    head = ("POST /osp HTTP/1.1\r\nHost: ospd\r\nContent-Type: text/xml\r\n"
            f"Content-Length: {len(body)}\r\n\r\n")
    return head.encode() + body.encode()


def status_of_next(sock, pending):
    """The status of the next answer on the connection, None when it closed."""
    while b"\r\n\r\n" not in pending[0]:
        data = sock.recv(65536)
        if not data:
            return None
        pending[0] += data
    head, rest = pending[0].split(b"\r\n\r\n", 1)
    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    while len(rest) < length:
        data = sock.recv(65536)
        if not data:
            return None
        rest += data
    pending[0] = rest[length:]
    return head.split(b" ")[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ospd", default=str(ROOT / "build" / "bin" / "ospd"))
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--attributes", type=int, default=60000)
    ap.add_argument("--seconds", type=float, default=20)
    args = ap.parse_args()

    request = (ROOT / "tests/fixtures/wire/authorisation_request.xml").read_text()
    tag = '<AuthorisationRequest componentId="2001"'
    many = request.replace(tag, tag + "".join(f' a{i}=""' for i in range(args.attributes)))
    with tempfile.TemporaryDirectory(prefix="many-attributes-") as scratch:
        routes = pathlib.Path(scratch) / "destinations.xml"
        shutil.copy(ROOT / "tests/fixtures/osptk/destinations.xml", routes)
        ospd = subprocess.Popen([args.ospd, "--routes", str(routes), "--quiet"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                stdin=subprocess.DEVNULL)
        port = None
        while port is None:
            line = ospd.stdout.readline()
            if not line:
                raise SystemExit("ospd ended before it listened")
            found = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", line)
            port = int(found.group(1)) if found else None
        stop = time.monotonic() + args.seconds
        answered = {"honest": 0, "many attributes": 0}
        lock = threading.Lock()

        def client(kind, body):
            data = framed(body)
            while time.monotonic() < stop:
                sock = socket.create_connection(("127.0.0.1", port))
                sock.settimeout(30)
                pending = [b""]
                try:
                    while time.monotonic() < stop:
                        sock.sendall(data)
                        if status_of_next(sock, pending) != b"200":
                            break
                        with lock:
                            answered[kind] += 1
                except OSError:
                    pass
                sock.close()

        threads = [threading.Thread(target=client, args=("many attributes", many))
                   for _ in range(args.clients)]
        threads.append(threading.Thread(target=client, args=("honest", request)))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        ospd.terminate()
        ospd.wait()
    print(f"{args.seconds:g} s, {args.clients} clients of {args.attributes} attributes "
          f"({len(many)} bytes a request): honest answers {answered['honest']}, "
          f"theirs {answered['many attributes']}")


if __name__ == "__main__":
    main()
