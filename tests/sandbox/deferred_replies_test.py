#!/usr/bin/python3
"""Answers made later, against the real KalvexSandbox program: a listing's
wait_ms, the event stream and a delayed fault, each asked for with the
connection kept alive, with "Connection: close", over HTTP/1.0 and with a
half-close (raw sockets), with curl and with Python's urllib (which always
sends "Connection: close"). Each must be answered; a stream under a
half-close sends what it holds and ends.

    deferred_replies_test.py SANDBOX
"""

import json
import os
import select
import socket
import ssl
import subprocess
import sys
import time
import urllib.request

LOGIN = "kiwi"
DELAY_MS = 200
WAIT_SECONDS = 20


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def start_sandbox(sandbox):
    env = dict(os.environ, KALVEX_SANDBOX_ACCOUNTS=f"{LOGIN}:{LOGIN}")
    for proxy in ("http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
        env.pop(proxy, None)
    process = subprocess.Popen([sandbox, "--port", "0", "--ui-port", "0", "--quiet"],
                               stdout=subprocess.PIPE, env=env)
    ready, _, _ = select.select([process.stdout], [], [], 30)
    line = process.stdout.readline().decode() if ready else ""
    check(line.startswith("kalvex-sandbox ready "), f"no ready line: {line!r}")
    fields = dict(part.split("=", 1) for part in line.split()[2:] if "=" in part)
    return process, int(fields["port"]), fields["ca"], fields["ui"]


class Sandbox:
    def __init__(self, port, ca_file, ui):
        self.port, self.ca_file = port, ca_file
        self.ui = ui.rstrip("/")
        self.ui_port = int(self.ui.rsplit(":", 1)[1])

    def api(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.ui + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=WAIT_SECONDS) as answer:
            return answer.status

    def set_delayed_fault(self):
        self.api("PUT", "/api/v1/faults", {"kind": "http_500", "count": 1, "delay_ms": DELAY_MS})


# What each reply is asked with: the port, the request line's target, the
# method, the body, and how its answer shows.
def cases(sandbox):
    send_target = f"/apixml30/receiver?login={LOGIN}&password={LOGIN}"
    return {
        "wait_ms": dict(tls=False, method="GET",
                        target=f"/api/v1/messages?wait_ms={DELAY_MS}", body=b"",
                        prepare=lambda: None, expect=b'"messages"', stream=False),
        "events": dict(tls=False, method="GET", target="/api/v1/events", body=b"",
                       prepare=lambda: None, expect=b"event: fault", stream=True),
        "delayed fault": dict(tls=True, method="POST", target=send_target, body=b"<x/>",
                              prepare=sandbox.set_delayed_fault, expect=b"500", stream=False),
    }


def raw_request(sandbox, case, end):
    """The answer's bytes and whether the server closed the connection."""
    connection = socket.create_connection(
        ("127.0.0.1", sandbox.port if case["tls"] else sandbox.ui_port), timeout=WAIT_SECONDS)
    if case["tls"]:
        context = ssl.create_default_context(cafile=sandbox.ca_file)
        connection = context.wrap_socket(connection, server_hostname="localhost")
    version = "HTTP/1.0" if end == "HTTP/1.0" else "HTTP/1.1"
    head = f"{case['method']} {case['target']} {version}\r\nHost: localhost\r\n"
    if end == "Connection: close":
        head += "Connection: close\r\n"
    if case["body"]:
        head += f"Content-Type: text/xml\r\nContent-Length: {len(case['body'])}\r\n"
    connection.sendall(head.encode() + b"\r\n" + case["body"])
    if end == "half-close":
        # The TCP half-close itself, under TLS too (no close_notify).
        with socket.socket(fileno=os.dup(connection.fileno())) as raw:
            raw.shutdown(socket.SHUT_WR)
    received = b""
    closed = False
    triggered = False
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        # No event is published to a half-closed stream: the server ends it
        # after its first frame, and an event published meanwhile may or may
        # not make it out before the end is seen.
        if case["stream"] and end != "half-close" and not triggered and b"\n\n" in received:
            sandbox.set_delayed_fault()  # publishes a fault event
            sandbox.api("DELETE", "/api/v1/faults")
            triggered = True
        if keep_alive_answer_complete(received, end, case) or (
                case["stream"] and case["expect"] in received):
            break
        connection.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            chunk = connection.recv(65536)
        except (ConnectionResetError, ssl.SSLError):
            chunk = b""
        if not chunk:
            closed = True
            break
        received += chunk
    connection.close()
    return received, closed


def keep_alive_answer_complete(received, end, case):
    """Whether an answer that leaves the connection open is all here."""
    if end != "keep-alive" or case["stream"] or b"\r\n\r\n" not in received:
        return False
    head, body = received.split(b"\r\n\r\n", 1)
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            return len(body) >= int(line.split(b":")[1])
    return False


def check_raw(sandbox):
    for name, case in cases(sandbox).items():
        for end in ("keep-alive", "Connection: close", "HTTP/1.0", "half-close"):
            case["prepare"]()
            received, closed = raw_request(sandbox, case, end)
            what = f"raw socket, {name}, {end}"
            check(received.startswith(b"HTTP/1."), f"{what}: no answer: {received!r}")
            if case["stream"] and end == "half-close":
                check(received.endswith(b"\n\n"),
                      f"{what}: not the stream's first frame alone: {received!r}")
            else:
                check(case["expect"] in received, f"{what}: {received!r}")
            # A stream stays open until the client goes (but for a half-close).
            closes = end == "half-close" or (end != "keep-alive" and not case["stream"])
            check(closed == closes, f"{what}: closed={closed}")
            sandbox.api("DELETE", "/api/v1/faults")


def check_curl(sandbox):
    for name, case in cases(sandbox).items():
        for end, flags in (("keep-alive", []), ("Connection: close", ["-H", "Connection: close"]),
                           ("HTTP/1.0", ["--http1.0"])):
            case["prepare"]()
            base = (f"https://localhost:{sandbox.port}" if case["tls"] else sandbox.ui)
            command = ["curl", "-sS", "-N", "-i", "--noproxy", "*", "--max-time", str(WAIT_SECONDS),
                       "-X", case["method"], *flags, base + case["target"]]
            if case["tls"]:
                command[1:1] = ["--cacert", sandbox.ca_file]
            if case["body"]:
                command[1:1] = ["--data-binary", case["body"].decode(), "-H",
                                "Content-Type: text/xml"]
            what = f"curl, {name}, {end}"
            curl = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if case["stream"]:
                output = read_stream_until(sandbox, lambda: os.read(curl.stdout.fileno(), 65536))
                curl.kill()
                curl.wait()
            else:
                output, errors = curl.communicate(timeout=WAIT_SECONDS + 5)
                check(curl.returncode == 0, f"{what}: curl failed: {errors!r}")
            check(case["expect"] in output, f"{what}: {output!r}")
            sandbox.api("DELETE", "/api/v1/faults")


def read_stream_until(sandbox, read):
    """The stream's bytes up to its first event after a fault is set;
    `read` gives the next bytes, b"" at the end."""
    output = b""
    triggered = False
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline and b"event: fault" not in output:
        if not triggered and b"\n\n" in output.split(b"\r\n\r\n", 1)[-1]:
            sandbox.set_delayed_fault()
            triggered = True
        chunk = read()
        if not chunk:
            break
        output += chunk
    return output


def check_urllib(sandbox):
    for name, case in cases(sandbox).items():
        case["prepare"]()
        what = f"urllib, {name}"
        base = (f"https://localhost:{sandbox.port}" if case["tls"] else sandbox.ui)
        request = urllib.request.Request(base + case["target"], method=case["method"],
                                         data=case["body"] or None,
                                         headers={"Content-Type": "text/xml"})
        context = ssl.create_default_context(cafile=sandbox.ca_file) if case["tls"] else None
        try:
            with urllib.request.urlopen(request, timeout=WAIT_SECONDS, context=context) as answer:
                if case["stream"]:
                    output = read_stream_until(sandbox, lambda: answer.read1(65536))
                else:
                    output = answer.read()
        except urllib.error.HTTPError as error:
            output = str(error.code).encode()
        check(case["expect"] in output, f"{what}: {output!r}")
        sandbox.api("DELETE", "/api/v1/faults")


def main(argv):
    os.environ.pop("http_proxy", None)
    os.environ.pop("HTTP_PROXY", None)
    os.environ["no_proxy"] = "*"
    process, port, ca_file, ui = start_sandbox(argv[1])
    try:
        sandbox = Sandbox(port, ca_file, ui)
        check_raw(sandbox)
        check_curl(sandbox)
        check_urllib(sandbox)
    finally:
        process.terminate()
        process.wait(timeout=30)
    print("deferred replies: all answered")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        sys.exit(1)
