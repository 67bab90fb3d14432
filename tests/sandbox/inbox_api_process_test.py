#!/usr/bin/python3
"""The inbox's API of the real KalvexSandbox program, as a client sees it:
the request log (a refused send, an unknown login never shown, an accepted
send with its message id), the events with their sequence numbers in
order, the listing's search (whatever the case and the accents) and cursor,
each entry's raw request with the password masked, the id a delivery
report asked about, a direct batch's recipient, an SMS's parts, unknown parameters, a fault rule
for an unknown login, JSON errors and HEAD on every route, GET /metrics as
`promtool check metrics` reads it; the inbox's login with --allow-remote;
a --db file and its WAL made 0600, and a file that is not the sandbox's own
refused and left unchanged.

    inbox_api_process_test.py SANDBOX PROMTOOL
"""

import http.client
import json
import os
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import time

LOGIN = "kiwi"
WAIT_SECONDS = 20


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def start_sandbox(sandbox, *extra, env_extra=None):
    env = dict(os.environ, KALVEX_SANDBOX_ACCOUNTS=f"{LOGIN}:{LOGIN},bob:bob", **(env_extra or {}))
    process = subprocess.Popen([sandbox, "--port", "0", "--ui-port", "0", "--quiet", *extra],
                               stdout=subprocess.PIPE, env=env)
    ready, _, _ = select.select([process.stdout], [], [], 30)
    line = process.stdout.readline().decode() if ready else ""
    check(line.startswith("kalvex-sandbox ready "), f"no ready line: {line!r}")
    fields = dict(part.split("=", 1) for part in line.split()[2:] if "=" in part)
    return process, fields


class Sandbox:
    def __init__(self, fields):
        self.port, self.ca_file = int(fields["port"]), fields["ca"]
        ui = fields["ui"].rstrip("/")
        self.ui_host, self.ui_port = ui.split("//", 1)[1].rsplit(":", 1)
        self.ui_port = int(self.ui_port)

    def ui(self, method, target, body=None, headers=None):
        connection = http.client.HTTPConnection(self.ui_host.strip("[]"), self.ui_port,
                                                timeout=WAIT_SECONDS)
        data = json.dumps(body) if isinstance(body, (dict, list)) else body
        connection.request(method, target, data, headers or {})
        answer = connection.getresponse()
        payload = answer.read()
        connection.close()
        return answer.status, dict(answer.getheaders()), payload

    def api(self, method, target, body=None):
        status, headers, payload = self.ui(method, target, body)
        return status, json.loads(payload) if payload else None

    def gateway(self, target, body):
        context = ssl.create_default_context(cafile=self.ca_file)
        connection = http.client.HTTPSConnection("localhost", self.port, context=context,
                                                 timeout=WAIT_SECONDS)
        connection.request("POST", target, body, {"Content-Type": "text/xml"})
        answer = connection.getresponse().read().decode("cp1250")
        connection.close()
        return answer

    def send(self, login, password, recipient, text="Ahoj"):
        body = ('<?xml version="1.0" encoding="UTF-8"?><outgoing_message><text>' + text +
                "</text><recipient>" + recipient + "</recipient></outgoing_message>").encode()
        answer = self.gateway(f"/apixml30/receiver?login={login}&password={password}", body)
        return answer.split("<id>")[1].split("</id>")[0] if "<id>" in answer else None


class Events:
    """The event stream, read frame by frame."""

    def __init__(self, sandbox):
        self.socket = socket.create_connection(("127.0.0.1", sandbox.ui_port), timeout=WAIT_SECONDS)
        self.socket.sendall(b"GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self.socket.recv(65536)
        self.buffer = self.buffer.split(b"\r\n\r\n", 1)[1]

    def until(self, wanted):
        """Every event (id, name, data) up to and with the first named `wanted`."""
        events = []
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            while b"\n\n" in self.buffer:
                frame, self.buffer = self.buffer.split(b"\n\n", 1)
                fields = dict(line.split(": ", 1) for line in frame.decode().split("\n")
                              if ": " in line and not line.startswith(":"))
                if "event" in fields:
                    events.append((int(fields["id"]), fields["event"], json.loads(fields["data"])))
                    if fields["event"] == wanted:
                        return events
            self.buffer += self.socket.recv(65536)
        raise Failure(f"no {wanted} event: {events}")


def check_request_log_and_events(sandbox):
    events = Events(sandbox)
    check(sandbox.send(LOGIN, "wrong", "601234567") is None, "a wrong password was accepted")
    check(sandbox.send("nobody", "secret", "601234567") is None, "an unknown login was accepted")
    message_id = sandbox.send(LOGIN, LOGIN, "+420 601 234 567")
    check(message_id, "the good send was refused")
    seen = events.until("message") + events.until("account")
    seen += events.until("request")
    ids = [event[0] for event in seen]
    check(ids == sorted(ids) and len(set(ids)) == len(set(ids)), f"events out of order: {ids}")
    names = [event[1] for event in seen]
    check(names[:2] == ["request", "request"], f"refused sends leave no request event: {names}")

    status, listing = sandbox.api("GET", "/api/v1/requests")
    check(status == 200 and listing["total"] == 3, f"request log: {status} {listing}")
    accepted, unknown, refused = listing["requests"]
    check(accepted["outcome"] == "accepted" and accepted["message_id"] == message_id
          and accepted["result"] == message_id and accepted["recipient"] == "+420 601 234 567"
          and accepted["account"] == LOGIN and accepted["http_status"] == 200,
          f"accepted entry: {accepted}")
    check(unknown["account"] is None and "nobody" not in json.dumps(unknown)
          and "secret" not in json.dumps(unknown), f"an unknown login is shown: {unknown}")
    check(refused["outcome"] == "refused" and refused["account"] == LOGIN
          and refused["recipient"] == "601234567" and unknown["recipient"] == "601234567"
          and "wrong" not in json.dumps(refused) and refused["result"].strip(),
          f"refused entry: {refused}")
    check(refused["sequence"] < unknown["sequence"] < accepted["sequence"], "request sequence")
    status, since = sandbox.api("GET", f"/api/v1/requests?since={refused['sequence']}&outcome=refused")
    check(since["total"] == 2 and [r["sequence"] for r in since["requests"]]
          == [unknown["sequence"]], f"since and outcome: {since}")
    status, _ = sandbox.api("DELETE", "/api/v1/requests")
    check(status == 204 and sandbox.api("GET", "/api/v1/requests")[1]["total"] == 0,
          "the request log is not cleared")
    return message_id


def check_listing(sandbox, first_id):
    second_id = sandbox.send(LOGIN, LOGIN, "601234568", "Druha zprava")
    status, found = sandbox.api("GET", "/api/v1/messages?q=DRUHA")
    check(status == 200 and [m["id"] for m in found["messages"]] == [second_id], f"q: {found}")
    check(sandbox.api("GET", f"/api/v1/messages?q={first_id[:6]}")[1]["total"] == 1, "q by id")
    all_messages = sandbox.api("GET", "/api/v1/messages")[1]["messages"]
    newest, oldest = all_messages[0]["sequence"], all_messages[1]["sequence"]
    check(newest > oldest, f"sequence order: {all_messages}")
    older = sandbox.api("GET", f"/api/v1/messages?before={newest}")[1]
    check(older["total"] == 2 and [m["id"] for m in older["messages"]] == [first_id],
          f"before: {older}")
    # Waiting for the next message after the newest, to the same number.
    started = time.monotonic()
    status, waited = sandbox.api("GET", f"/api/v1/messages?after={newest}&wait_ms=300")
    check(status == 200 and waited["messages"] == [] and time.monotonic() - started >= 0.25,
          f"after with wait_ms: {waited}")
    for target, words in (("/api/v1/messages?recipent=601234567", "unknown parameter: recipent"),
                          ("/api/v1/requests?limit=5&x=1", "unknown parameter: x"),
                          ("/api/v1/messages?after=x", "after must be a sequence number"),
                          ("/api/v1/messages?q=%zz", "malformed query")):
        status, error = sandbox.api("GET", target)
        check(status == 400 and error == {"error": words}, f"{target}: {status} {error}")
    status, error = sandbox.api("PUT", "/api/v1/faults", {"kind": "drop", "account": "nobody"})
    check(status == 400 and "nobody" not in error["error"], f"fault for no account: {error}")
    status, rule = sandbox.api("PUT", "/api/v1/faults", {"kind": "drop", "account": "bob"})
    check(status == 200 and rule["account"] == "bob", f"fault for bob: {rule}")
    sandbox.api("DELETE", "/api/v1/faults")


def check_raw_requests_and_search(sandbox):
    """What the inbox tells of each request and finds of each message."""
    # "Příliš žluťoučký" as raw UTF-8, and as the library sends it: without accents.
    accented = sandbox.send(LOGIN, LOGIN, "601234580",
                            "P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd")
    plain = sandbox.send(LOGIN, LOGIN, "601234581", "Prilis zlutoucky")
    for q in ("zlutoucky", "%C5%BElu%C5%A5ou%C4%8Dk%C3%BD", "%C5%BDLU%C5%A4OU%C4%8CK%C3%9D"):
        found = sandbox.api("GET", f"/api/v1/messages?q={q}")[1]
        check([m["id"] for m in found["messages"]] == [plain, accented], f"q={q}: {found}")
    message = sandbox.api("GET", f"/api/v1/messages/{accented}")[1]
    check(message["sms"] == {"encoding": "UCS-2", "parts": 1, "units": 16, "characters": 16},
          f"SMS length of a Czech text: {message['sms']}")
    check(sandbox.api("GET", f"/api/v1/messages/{plain}")[1]["sms"]["encoding"] == "GSM 03.38",
          "SMS encoding of a plain text")
    plain_sequence = sandbox.api("GET", f"/api/v1/messages/{plain}")[1]["sequence"]
    page = sandbox.api("GET", f"/api/v1/messages?before={plain_sequence}&q=zlutoucky")[1]
    check(page["newer"] == 1 and page["messages"][0]["id"] == accented, f"newer: {page}")

    sandbox.gateway(f"/apixml30/sender?login={LOGIN}&password={LOGIN}&act=get_delivery_report"
                    f"&id={accented}", b"")
    batch = ('<?xml version="1.0" encoding="UTF-8"?><batch><request>textSMS</request>'
             "<recipient>601234582</recipient><content>Ahoj</content></batch>").encode()
    sandbox.gateway("/receiver.asp", batch)
    secret = "Wrong-Pw-58z"
    sandbox.send(LOGIN, secret, "601234583", "Tajne")
    log = sandbox.api("GET", "/api/v1/requests?limit=3")[1]["requests"]
    refused, direct, report = log
    check(report["route"] == "/apixml30/sender" and report["message_id"] == accented,
          f"a report names the id it asked about: {report}")
    check(direct["route"] == "/receiver.asp" and direct["recipient"] == "601234582",
          f"a batch names its recipient: {direct}")
    about = sandbox.api("GET", f"/api/v1/requests?message_id={accented}")[1]
    check([r["route"] for r in about["requests"]] == ["/apixml30/sender", "/apixml30/receiver"],
          f"the requests about a message: {about}")

    status, entry = sandbox.api("GET", f"/api/v1/requests/{refused['sequence']}")
    raw = entry["raw"]
    check(status == 200 and raw["method"] == "POST" and
          raw["target"] == f"/apixml30/receiver?login={LOGIN}&password=***" and
          "<text>Tajne</text>" in raw["body"] and ["content-type", "text/xml"] in raw["headers"],
          f"the raw request: {entry}")
    check(raw["answer"]["form"] == "reply" and raw["answer"]["status"] == 200 and
          raw["answer"]["body"].startswith("<?xml") and refused["result"] in raw["answer"]["body"],
          f"the answer sent: {raw['answer']}")
    check(secret not in json.dumps(entry), f"the password shows: {entry}")
    check(sandbox.api("GET", "/api/v1/requests/999999")[0] == 404, "an entry that never was")
    # A long body is cut at 16 KiB, never inside a character.
    sandbox.send(LOGIN, LOGIN, "601234584", "x" + "\u017e" * 10000)  # the cut inside a "ž"
    newest = sandbox.api("GET", "/api/v1/requests?limit=1")[1]["requests"][0]
    raw = sandbox.api("GET", f"/api/v1/requests/{newest['sequence']}")[1]["raw"]
    check(raw["body_cut"] and "\ufffd" not in raw["body"] and "\u017e" * 100 in raw["body"] and
          16300 < len(raw["body"].encode()) <= 16384, f"a cut body: {len(raw['body'])}")


def check_errors_and_head(sandbox):
    for method, target, status_wanted in (("GET", "/api/v1", 404), ("GET", "/api/v2/messages", 404),
                                          ("TRACE", "/api/v1/messages", 405),
                                          ("PATCH", "/api/v1/faults", 405),
                                          ("PUT", "/api/v1/faults", 413)):
        body = "x" * (65 * 1024) if status_wanted == 413 else None
        status, headers, payload = sandbox.ui(method, target, body)
        check(status == status_wanted and headers.get("Content-Type", "").startswith(
            "application/json") and "error" in json.loads(payload),
              f"{method} {target}: {status} {headers} {payload[:80]!r}")
    status, headers, _ = sandbox.ui("PATCH", "/api/v1/faults")
    check(headers.get("Allow") == "GET, HEAD, PUT, DELETE", f"Allow: {headers}")
    for target in ("/", "/inbox.js", "/api/v1/messages", "/api/v1/requests", "/api/v1/accounts",
                   "/api/v1/faults", "/api/v1/events", "/metrics"):
        status, headers, payload = sandbox.ui("HEAD", target)
        check(status == 200 and payload == b"", f"HEAD {target}: {status} {payload[:40]!r}")


def check_metrics(sandbox, promtool):
    sandbox.api("PUT", "/api/v1/faults", {"kind": "http_500", "count": 1})
    sandbox.send(LOGIN, LOGIN, "601234569")
    faulted = sandbox.api("GET", "/api/v1/requests?outcome=fault")[1]["requests"]
    check([(r["fault"], r["recipient"]) for r in faulted] == [("http_500", "601234569")],
          f"the faulted request's entry: {faulted}")
    status, headers, payload = sandbox.ui("GET", "/metrics")
    text = payload.decode()
    check(status == 200 and headers["Content-Type"].startswith("text/plain; version=0.0.4"),
          f"metrics: {status} {headers}")
    for wanted in ('kalvex_sandbox_requests_total{route="/apixml30/receiver",outcome="accepted"} 2',
                   'kalvex_sandbox_requests_total{route="/apixml30/receiver",outcome="fault"} 1',
                   'kalvex_sandbox_fault_hits_total{kind="http_500"} 1',
                   "kalvex_sandbox_messages_stored 2",
                   'kalvex_sandbox_account_credit{account="kiwi"} 97.50'):
        check(wanted in text, f"metrics lack {wanted!r}:\n{text}")
    checked = subprocess.run([promtool, "check", "metrics"], input=payload, capture_output=True)
    check(checked.returncode == 0, f"promtool: {checked.stdout!r} {checked.stderr!r}")


TOKEN = "a-token-of-some-length"


def check_remote_login(sandbox_program):
    denied = subprocess.run([sandbox_program, "--port", "0", "--ui-port", "0", "--allow-remote"],
                            capture_output=True, env={"PATH": os.environ.get("PATH", "")},
                            timeout=30)
    check(denied.returncode == 2 and b"token" in denied.stderr,
          f"--allow-remote without a token: {denied.returncode} {denied.stderr!r}")
    # Every interface only where this test has a network of its own (only loopback).
    listen = ["--listen", "0.0.0.0"] if os.environ.get("KALVEX_OWN_NETWORK") == "1" else []
    process, fields = start_sandbox(sandbox_program, "--allow-remote", "--allow-host",
                                    "Sandbox.Test", *listen,
                                    env_extra={"KALVEX_SANDBOX_TOKEN": TOKEN})
    try:
        check(fields["ui"].startswith("http://127.0.0.1:"),
              f"the ready line shows no address a client can use: {fields['ui']}")
        sandbox = Sandbox(fields)
        status, _, payload = sandbox.ui("GET", "/api/v1/messages")
        check(status == 401 and json.loads(payload) == {"error": "login required"},
              f"no login: {status} {payload!r}")
        status, _, payload = sandbox.ui("GET", "/api/v1/messages",
                                        headers={"Host": "elsewhere.test", "Authorization":
                                                 "Bearer " + TOKEN})
        check(status == 400, f"a Host not allowed: {status} {payload!r}")
        for host in ("sandbox.test:80", f"127.0.0.1:{sandbox.ui_port}"):
            status, _, _ = sandbox.ui("GET", "/api/v1/messages",
                                      headers={"Host": host, "Authorization": "Bearer " + TOKEN})
            check(status == 200, f"Bearer with Host {host}: {status}")
        check(sandbox.ui("GET", "/")[0] == 200, "the page needs no login")
        status, _, payload = sandbox.ui("POST", "/api/v1/login", json.dumps({"token": "wrong"}))
        check(status == 401 and json.loads(payload) == {"error": "wrong token"},
              f"wrong token: {status} {payload!r}")
        status, headers, _ = sandbox.ui("POST", "/api/v1/login", json.dumps({"token": TOKEN}))
        cookie = headers.get("Set-Cookie", "")
        check(status == 204 and cookie.startswith("kalvex_inbox=") and "HttpOnly" in cookie
              and "SameSite=Strict" in cookie and TOKEN not in cookie, f"login: {status} {cookie}")
        session = {"Cookie": cookie.split(";", 1)[0]}
        check(sandbox.ui("GET", "/api/v1/accounts", headers=session)[0] == 200, "the cookie")
        check(sandbox.ui("POST", "/api/v1/logout", headers=session)[0] == 204, "logout")
        check(sandbox.ui("GET", "/api/v1/accounts", headers=session)[0] == 401,
              "the cookie still works after logout")
    finally:
        process.terminate()
        process.wait(timeout=30)


def check_database_files(sandbox_program, directory):
    old_mask = os.umask(0o022)
    try:
        database = os.path.join(directory, "inbox.db")
        process, fields = start_sandbox(sandbox_program, "--db", database)
        Sandbox(fields).send(LOGIN, LOGIN, "601234567")
        for path in (database, database + "-wal"):
            if os.path.exists(path):
                mode = os.stat(path).st_mode & 0o777
                check(mode == 0o600, f"{path} has mode {oct(mode)}")
        process.terminate()
        process.wait(timeout=30)
    finally:
        os.umask(old_mask)
    other = os.path.join(directory, "other.db")
    import sqlite3
    connection = sqlite3.connect(other)
    connection.execute("CREATE TABLE invoices (n INTEGER)")
    connection.commit()
    connection.close()
    text = os.path.join(directory, "notes.txt")
    with open(text, "w") as notes:
        notes.write("not a database\n")
    for path, words in ((other, b"another program's database"),
                        (text, b"is not an SQLite database")):
        before = open(path, "rb").read()
        refused = subprocess.run([sandbox_program, "--port", "0", "--ui-port", "0", "--db", path],
                                 capture_output=True, timeout=30)
        check(refused.returncode != 0 and words in refused.stderr,
              f"{path}: {refused.returncode} {refused.stderr!r}")
        check(open(path, "rb").read() == before and not os.path.exists(path + "-wal"),
              f"{path} was changed")


def main(argv):
    process, fields = start_sandbox(argv[1])
    try:
        sandbox = Sandbox(fields)
        first_id = check_request_log_and_events(sandbox)
        check_listing(sandbox, first_id)
        check_errors_and_head(sandbox)
        check_metrics(sandbox, argv[2])
        check_raw_requests_and_search(sandbox)
    finally:
        process.terminate()
        process.wait(timeout=30)
    check_remote_login(argv[1])
    with tempfile.TemporaryDirectory() as directory:
        check_database_files(argv[1], directory)
    print("inbox API: as agreed")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        sys.exit(1)
