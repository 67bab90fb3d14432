#!/usr/bin/env python3
"""The benchmark's exchange made with Python's http.client and ssl.

Reads one JSON object on stdin (host, port, target, headers, body, warmup,
calls, seconds, reuse_context) and makes `calls` POSTs, each on a fresh
HTTPSConnection with a full TLS handshake and certificate check against the
system's default trust store. With reuse_context one ssl.SSLContext (made
before timing starts) serves every call; otherwise every call makes its own,
which loads the default trust store again.

Prints one line per measured call: wall ms, CPU ms of this process, 1 when
the answer was accepted (else 0), 1 when the TLS session was resumed (else 0).
"""

import http.client
import json
import ssl
import sys
import time


def one_call(job, context):
    if context is None:
        context = ssl.create_default_context()
    connection = http.client.HTTPSConnection(job["host"], job["port"], context=context, timeout=30)
    try:
        body = job["body"].encode("ascii")
        connection.putrequest("POST", job["target"], skip_accept_encoding=True)
        for name, value in job["headers"]:
            connection.putheader(name, value)
        connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body)
        resumed = connection.sock.session_reused  # connected and handshaken by now
        answer = connection.getresponse()
        data = answer.read()
        return answer.status == 200 and b"<id>" in data, resumed
    except (OSError, http.client.HTTPException):
        return False, False
    finally:
        connection.close()


def main():
    job = json.load(sys.stdin)
    context = ssl.create_default_context() if job["reuse_context"] else None
    for _ in range(job["warmup"]):
        one_call(job, context)
    deadline = time.monotonic() + job["seconds"]
    lines = []
    for _ in range(job["calls"]):
        if time.monotonic() >= deadline:
            break
        wall_before = time.perf_counter()
        cpu_before = time.process_time()
        ok, resumed = one_call(job, context)
        cpu = (time.process_time() - cpu_before) * 1e3
        wall = (time.perf_counter() - wall_before) * 1e3
        lines.append("%.4f %.4f %d %d" % (wall, cpu, 1 if ok else 0, 1 if resumed else 0))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
