#!/usr/bin/python3
"""The relay's status page in real headless Chromium, driven by Selenium,
against the real kalvex-smsd program sending through the real KalvexSandbox.

    status_page_test.py SANDBOX SMSD CHROMEDRIVER CHROMIUM OUTPUT_DIR

It checks: the page's files with their content types and headers (a strict
Content-Security-Policy, nosniff, no caching of the data); before the first
answer (held back through the DevTools protocol) the page says it is
loading, then that no message came yet, with the route, its bucket full and
no quiet hours; with the API blocked it says the relay cannot be reached,
and recovers by itself; messages sent through an Alertmanager route and the
message API show with their state, attempts and outcome, the held group
with when it goes, the bucket spent, the credit; a row's detail with its
attempts, from the mouse and the keyboard (the list one Tab stop, the
arrows move along); cancel and resend ask first, do nothing when the
question is declined and show the relay's answer when it is confirmed
(its refusal in its own words); the colours' contrast in light and dark
mode; a phone-sized window; no console error but those the test causes;
the relay stopped (the outage banner). Then, against a second relay that
asks for its token: the token form, a wrong token refused, the right one let
in and kept in the tab's sessionStorage only (never in the URL or a
cookie), and forgotten on request. It saves its screenshots and the
browser console in OUTPUT_DIR.
"""

import http.client
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from browser_page import (CONTRAST, Console, Failure, cdp, check, click,  # noqa: E402
                          start_browser, text_of, wait_containing, wait_for, wait_shown,
                          wait_text)

LOGIN = "kiwi"
PASSWORD = "heslo-8Kq"
TOKEN = "status-token-5Jw"
ROUTE = "pager"
PAGER = "+420 601 100 100"
API_RECIPIENT = "603 300 300"
ROWS = "#message-list > li"


# ------------------------------------------------------------------ peers


def clean_env(**extra):
    env = dict(os.environ, **extra)
    for proxy in ("http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
        env.pop(proxy, None)
    return env


def ready_line(process, prefix):
    ready, _, _ = select.select([process.stdout], [], [], 30)
    line = process.stdout.readline().decode() if ready else ""
    check(line.startswith(prefix), f"no ready line: {line!r}")
    return dict(part.split("=", 1) for part in line.split()[2:])


def start_sandbox(sandbox, state_dir):
    process = subprocess.Popen(
        [sandbox, "--port", "0", "--ui-port", "0", "--state-dir", state_dir,
         "--delivery-delay-ms", "600000", "--quiet"],
        stdout=subprocess.PIPE, env=clean_env(KALVEX_SANDBOX_ACCOUNTS=f"{LOGIN}:{PASSWORD}"))
    fields = ready_line(process, "kalvex-sandbox ready ")
    return process, int(fields["port"]), fields["ca"], fields["ui"]


def secret_file(path, text):
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, 0o600)


def start_relay(smsd, folder, gateway_port, ca_file, listen="127.0.0.1", token=None):
    os.makedirs(folder)
    secret_file(os.path.join(folder, "password"), PASSWORD + "\n")
    config = (f"listen = {listen}\nport = 0\nlogin = {LOGIN}\n"
              f"password_file = {folder}/password\ngateway = localhost:{gateway_port}\n"
              f"ca_file = {ca_file}\ndatabase = {folder}/queue.db\n")
    if token:
        secret_file(os.path.join(folder, "token"), token + "\n")
        config += f"token_file = {folder}/token\n"
    config += f"[route {ROUTE}]\nrecipients = {PAGER}\nrate = 1 per 1h\n"
    secret_file(os.path.join(folder, "smsd.conf"), config)
    log = open(os.path.join(folder, "relay.log"), "w")
    process = subprocess.Popen(
        [smsd, "--config", f"{folder}/smsd.conf", "--report-first-ms", "200",
         "--report-max-ms", "400"], stdout=subprocess.PIPE, stderr=log, env=clean_env())
    fields = ready_line(process, "kalvex-smsd ready ")
    return process, int(fields["port"])


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Http:
    """Plain HTTP requests to one peer, as a script would make them."""

    def __init__(self, port, token=None):
        self.port, self.token = port, token

    def request(self, method, path, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        headers = {"Content-Type": "application/json"} if body is not None else {}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        connection.request(method, path, None if body is None else json.dumps(body), headers)
        response = connection.getresponse()
        raw = response.read()
        connection.close()
        return response, raw

    def json(self, method, path, body=None):
        response, raw = self.request(method, path, body)
        return response.status, (json.loads(raw) if raw else None)

    def message(self, message_id):
        return self.json("GET", f"/api/v1/messages/{message_id}")[1]


def alert(instance):
    return {"version": "4", "status": "firing", "receiver": "sms", "groupKey": f"g-{instance}",
            "groupLabels": {}, "commonLabels": {}, "commonAnnotations": {},
            "externalURL": "http://am:9093",
            "alerts": [{"status": "firing", "startsAt": "2026-12-25T10:00:00Z",
                        "endsAt": "0001-01-01T00:00:00Z",
                        "labels": {"alertname": "DiskFull", "instance": instance},
                        "annotations": {"summary": "disk nearly full"}}]}


# ------------------------------------------------------------------ waits


def wait_until(what, read, accept=bool):
    """As wait_for, for what is read outside the browser."""
    return wait_for(None, what, lambda _: read(), accept)


def row(message_id):
    return f'#message-list > li[data-id="{message_id}"]'


def active(driver):
    return driver.execute_script("""
        const a = document.activeElement;
        const row = a && a.closest('#message-list > li');
        return row ? 'row ' + row.dataset.id : (a && a.id) || 'body';""")


# ------------------------------------------------------------------ sections


def headers(relay):
    """Each file with its type; a policy that allows no inline script or style."""
    for path, kind in (("/", "text/html; charset=utf-8"),
                       ("/status.js", "text/javascript; charset=utf-8"),
                       ("/status.css", "text/css; charset=utf-8")):
        response, body = relay.request("GET", path)
        check(response.status == 200 and body, f"{path}: {response.status}")
        check(response.getheader("Content-Type") == kind, f"{path}: {response.getheaders()}")
        check(response.getheader("X-Content-Type-Options") == "nosniff", f"{path}: no nosniff")
        check(response.getheader("Cache-Control") == "no-cache", f"{path}: caching")
        policy = response.getheader("Content-Security-Policy") or ""
        check("default-src 'none'" in policy and "script-src 'self'" in policy and
              "unsafe-inline" not in policy and "frame-ancestors 'none'" in policy,
              f"{path}: the policy {policy!r}")
    page = relay.request("GET", "/")[1].decode()
    check("<script>" not in page and "style=" not in page and "http" not in page.lower()
          .replace("http-equiv", ""), "the page holds inline code or a remote address")
    response, _ = relay.request("GET", "/api/v1/status")
    check(response.status == 200 and response.getheader("Cache-Control") == "no-store" and
          response.getheader("Content-Type").startswith("application/json"),
          f"the status: {response.status} {response.getheaders()}")
    check(relay.request("POST", "/", {})[0].status == 405, "POST / not refused")


def loading_then_empty(driver, url):
    """Before the first answer: loading everywhere; then the empty relay."""
    cdp(driver, "Fetch.enable", {"patterns": [{"urlPattern": "*/api/v1/*"}]})
    driver.get(url)
    before = driver.execute_script(
        "const s = document.getElementById('list-state');"
        "return [s.dataset.state, s.innerText.trim(),"
        " document.getElementById('health').innerText,"
        " document.getElementById('connection').innerText,"
        " document.getElementById('outage').hidden];")
    check(before == ["loading", "Loading messages\u2026", "loading\u2026", "connecting\u2026",
                     True], f"before the first answer: {before}")
    cdp(driver, "Fetch.disable")  # the held requests go on
    wait_text(driver, "#connection", "live")
    wait_for(driver, "the empty list", lambda d: d.execute_script(
        "const s = document.getElementById('list-state');"
        "return [s.dataset.state, s.innerText.trim()];"),
        lambda s: s == ["empty", "No messages yet."])
    wait_text(driver, "#held-state", "Nothing is held.")
    wait_text(driver, "#health", "ok")
    wait_text(driver, "#credit", "not known yet (no send so far)")
    route = wait_text(driver, f'#routes-rows tr[data-route="{ROUTE}"]',
                      f"{ROUTE} {PAGER} 1 per 1h {PAGER}: 1 of 1 left none")
    check(route, "no route")
    wait_text(driver, "#queue-counts li[data-state='held']", "held 0")


def blocked_api(driver, console):
    """The API blocked at the first load: an error in words of its own, never
    "empty"; back by itself."""
    cdp(driver, "Network.enable")
    cdp(driver, "Network.setBlockedURLs", {"urls": ["*/api/v1/*"]})
    driver.refresh()
    wait_for(driver, "the error state", lambda d: d.execute_script(
        "const s = document.getElementById('list-state');"
        "return [s.dataset.state, s.innerText.trim()];"),
        lambda s: s == ["error", "The relay cannot be reached; trying again."])
    wait_shown(driver, "#outage")
    wait_text(driver, "#connection", "not connected")
    cdp(driver, "Network.setBlockedURLs", {"urls": []})
    wait_text(driver, "#connection", "live")
    wait_shown(driver, "#outage", False)
    wait_for(driver, "the list back", lambda d: d.find_element(By.ID, "list-state")
             .get_attribute("data-state"), lambda s: s == "empty")
    console.allow("ERR_BLOCKED_BY_CLIENT")


def messages(driver, relay, inbox):
    """What the relay holds shows without a reload: states, attempts, outcomes,
    the held group, the bucket spent, the credit."""
    driver.execute_script("window.notReloaded = true;")
    first = relay.json("POST", f"/alertmanager/{ROUTE}", alert("db1"))
    second = relay.json("POST", f"/alertmanager/{ROUTE}", alert("db2"))
    check(first[0] == 200 and second[0] == 200, f"alerts not queued: {first} {second}")
    sent, held = first[1]["ids"][0], second[1]["ids"][0]
    api = relay.json("POST", "/api/v1/messages", {"to": [API_RECIPIENT], "text": "Ahoj"})
    check(api[0] == 202, f"message not queued: {api}")
    failed = api[1]["ids"][0]
    gateway_id = wait_until("the message accepted", lambda: relay.message(failed),
                            lambda m: m["state"] == "accepted")["gateway_id"]
    status, _ = inbox.json("PUT", f"/api/v1/messages/{gateway_id}/status",
                           {"status": "not_delivered"})
    check(status == 200, f"the sandbox did not decide: {status}")
    wait_until("the report", lambda: relay.message(failed)["state"],
               lambda s: s == "not_delivered")

    wait_text(driver, row(held) + " .badge", "held")
    wait_text(driver, row(failed) + " .badge", "not delivered")
    wait_for(driver, "the sent alert", text_of(row(sent) + " .badge"),
             lambda t: t in ("accepted", "sending"))
    wait_containing(driver, row(failed), API_RECIPIENT)
    wait_containing(driver, row(failed) + " .tries", "attempts")
    check(driver.execute_script("return window.notReloaded === true;"), "the page was reloaded")
    # When the group goes: the relay's time, an hour after the first send
    # (a minute less when the machine is slow).
    group = wait_containing(driver, "#held-rows tr", PAGER)
    check(re.fullmatch(rf"{ROUTE} {re.escape(PAGER)} 1 \S+ \(in (59|60) min\) DiskFull db2",
                       group), f"the held group: {group}")
    goes_at = relay.json("GET", "/api/v1/status")[1]["held"]["groups"][0]["goes_at"]
    check(driver.find_element(By.CSS_SELECTOR, "#held-rows time").get_attribute("datetime") ==
          goes_at, "the group's time is not the relay's")
    wait_for(driver, "the bucket spent", text_of(f'#routes-rows tr[data-route="{ROUTE}"] .bucket'),
             lambda t: re.fullmatch(rf"{re.escape(PAGER)}: 0 of 1 left, full in (59|60) min", t))
    wait_text(driver, "#queue-counts li[data-state='held']", "held 1")
    wait_text(driver, "#queue-counts li[data-state='not_delivered']", "not delivered 1")
    wait_for(driver, "the credit", text_of("#credit"), lambda t: t.replace(".", "").isdigit())
    return sent, held, failed


def detail_and_keyboard(driver, relay, sent, held, failed):
    """A row's detail with its attempts; the list one Tab stop, the arrows move."""
    click(driver, row(failed) + " button.row")
    wait_text(driver, "#detail-title", f"Message #{failed}")
    facts = wait_containing(driver, "#detail-facts", "not delivered")
    check(API_RECIPIENT in facts and "message API" in facts, f"the detail: {facts}")
    attempts = relay.message(failed)["attempts"]
    wait_for(driver, "the attempts", lambda d: len(d.find_elements(
        By.CSS_SELECTOR, "#attempts-rows tr")), lambda n: n == len(attempts))
    check(driver.find_element(By.ID, "attempts-rows").text.count("send") >= 1, "no send attempt")
    check(driver.find_element(By.ID, "action-cancel").get_attribute("disabled") is not None,
          "cancel offered for a message that went")
    check(driver.find_element(By.ID, "action-resend").get_attribute("disabled") is None,
          "resend not offered for a message not delivered")
    stops = driver.execute_script(
        "return [...document.querySelectorAll('#message-list button')]"
        ".filter(b => b.tabIndex === 0).length;")
    check(stops == 1, f"the list is {stops} Tab stops")
    order = driver.execute_script(
        f"return [...document.querySelectorAll('{ROWS}')].map(r => r.dataset.id);")
    at = order.index(str(failed))
    driver.find_element(By.CSS_SELECTOR, row(failed) + " button.row").send_keys(Keys.ARROW_DOWN)
    below = order[at + 1]
    wait_text(driver, "#detail-title", f"Message #{below}")
    check(active(driver) == "row " + below, f"the focus: {active(driver)}")
    driver.switch_to.active_element.send_keys(Keys.HOME)
    wait_text(driver, "#detail-title", f"Message #{order[0]}")
    # Tab leaves the list for the detail's controls.
    driver.switch_to.active_element.send_keys(Keys.TAB)
    check(not active(driver).startswith("row "), "Tab stayed in the list")


def confirmation_open(driver):
    return driver.execute_script("return document.getElementById('confirm').open;")


def relay_words(error):
    """A refusal as the page shows it: the relay's words, capitalised."""
    return error[:1].upper() + error[1:]


def actions(driver, relay, held, failed):
    """Cancel and resend ask; declined, nothing happens; confirmed, the page
    shows the relay's answer, a refusal in the relay's own words."""
    click(driver, row(held) + " button.row")
    wait_text(driver, "#detail-title", f"Message #{held}")
    # Declined, by the keyboard (Escape) and by its button: nothing is asked of the relay.
    for decline in (lambda: driver.switch_to.active_element.send_keys(Keys.ESCAPE),
                    lambda: click(driver, "#confirm-no")):
        click(driver, "#action-cancel")
        wait_for(driver, "the question", confirmation_open)
        check(driver.find_element(By.ID, "confirm-title").text == f"Cancel message #{held}?",
              "the question")
        check(active(driver) == "confirm-no", "the question's focus is not on declining")
        decline()
        wait_for(driver, "the question closed", confirmation_open, lambda o: not o)
        check(not driver.find_element(By.ID, "action-result").is_displayed(), "an answer shown")
        check(relay.message(held)["state"] == "held", "declined, yet the message changed")

    click(driver, "#action-cancel")
    wait_for(driver, "the question", confirmation_open)
    click(driver, "#confirm-yes")
    wait_text(driver, "#action-result", f"Message #{held} is cancelled: it will not be sent.")
    check(relay.message(held)["state"] == "cancelled", "not cancelled")
    wait_text(driver, row(held) + " .badge", "cancelled")
    wait_for(driver, "cancel no longer offered", lambda d: d.find_element(
        By.ID, "action-cancel").get_attribute("disabled") is not None)

    # Confirmed after a script cancelled the message meanwhile: the relay's
    # refusal, word for word, and nothing else changes.
    later = relay.json("POST", f"/alertmanager/{ROUTE}", alert("db3"))[1]["ids"][0]
    wait_text(driver, row(later) + " .badge", "held")
    click(driver, row(later) + " button.row")
    wait_text(driver, "#detail-title", f"Message #{later}")
    click(driver, "#action-cancel")
    wait_for(driver, "the question", confirmation_open)
    check(relay.json("POST", f"/api/v1/messages/{later}/cancel", {})[0] == 200,
          "the script's cancel")
    click(driver, "#confirm-yes")
    status, refusal = relay.json("POST", f"/api/v1/messages/{later}/cancel", {})
    check(status == 409 and refusal["error"], f"a second cancel: {status} {refusal}")
    wait_text(driver, "#action-result", relay_words(refusal["error"]))
    check(relay.message(later)["state"] == "cancelled", "the refused cancel changed it")

    # Resend, confirmed: a new message, linked both ways; the old one keeps
    # its state and is offered for no second resend.
    click(driver, row(failed) + " button.row")
    wait_text(driver, "#detail-title", f"Message #{failed}")
    click(driver, "#action-resend")
    wait_for(driver, "the question", confirmation_open)
    check("twice" in driver.find_element(By.ID, "confirm-text").text, "the resend's warning")
    click(driver, "#confirm-yes")
    answer = wait_containing(driver, "#action-result", "Resent as #")
    new_id = int(answer.split("#")[1].rstrip("."))
    check(relay.message(failed).get("resent_as") == new_id, "the old one does not link")
    check(relay.message(new_id).get("resend_of") == failed, "the new one does not link")
    check(relay.message(failed)["state"] == "not_delivered", "the old one changed state")
    wait_for(driver, "the new message listed", lambda d: d.execute_script(
        f"return !!document.querySelector('{row(new_id)}');"))
    wait_containing(driver, "#detail-facts", f"Resent as\n#{new_id}")
    wait_for(driver, "resend no longer offered", lambda d: d.find_element(
        By.ID, "action-resend").get_attribute("disabled") is not None)
    # Its link leads to the new message.
    click(driver, f'#detail-facts a[data-goto="{new_id}"]')
    wait_text(driver, "#detail-title", f"Message #{new_id}")
    wait_containing(driver, "#detail-facts", f"Resend of\n#{failed}")


def contrast(driver, output_dir):
    """Every text of the page at 4.5:1 or more, in light and in dark mode."""
    for scheme, dark in (("light", False), ("dark", True)):
        cdp(driver, "Emulation.setEmulatedMedia",
            {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
        driver.execute_script("window.scrollTo(0, 0);")
        result = driver.execute_script(CONTRAST)
        check(result["checked"] > 40, f"too few texts checked: {result}")
        check((result["page"] < 0.05) == dark, f"{scheme} mode not in effect: {result}")
        check(result["failures"] == [], f"{scheme}: contrast below 4.5: {result}")
        driver.save_screenshot(os.path.join(output_dir, f"status-page-{scheme}.png"))
    cdp(driver, "Emulation.setEmulatedMedia", {"features": []})


def phone_window(driver, output_dir):
    """A phone-sized window: one column, nothing wider than the screen, every
    section and the actions within reach."""
    driver.set_window_size(390, 844)
    wait_for(driver, "one column", lambda d: d.execute_script(
        "return new Set([...document.querySelectorAll('main > section')]"
        ".map(s => Math.round(s.getBoundingClientRect().left))).size;"), lambda n: n == 1)
    width = driver.execute_script(
        "return [document.documentElement.scrollWidth, window.innerWidth];")
    check(width[0] <= width[1], f"wider than the phone: {width}")
    for css in ("#gateway", "#queue", "#held", "#routes", "#messages", "#action-cancel"):
        driver.execute_script(
            f"document.querySelector('{css}').scrollIntoView({{block: 'center'}});")
        wait_shown(driver, css)
    driver.execute_script("window.scrollTo(0, 0);")
    driver.save_screenshot(os.path.join(output_dir, "status-page-phone.png"))
    driver.set_window_size(1280, 900)


def relay_stopped(driver, process):
    """The relay gone: the banner says so; what was shown stays."""
    stop(process)
    wait_shown(driver, "#outage")
    wait_text(driver, "#outage-text", "The relay cannot be reached; trying again.")
    check(driver.find_elements(By.CSS_SELECTOR, ROWS), "the list was emptied")


def token_form(driver, url, relay_port, console):
    """A relay that asks for its token: the form, a refusal, the right one kept
    in the tab only, and forgotten."""
    without = Http(relay_port)
    check(without.json("GET", "/api/v1/status")[0] == 401, "the status open without a token")
    check(without.request("GET", "/")[0].status == 200, "the page itself asks for a token")
    driver.get(url)
    wait_shown(driver, "#login")
    wait_shown(driver, "#views", False)
    check(active(driver) == "login-token", "the token field is not focused")
    check(driver.find_element(By.ID, "login-problem").is_displayed() is False,
          "a refusal before any token")
    driver.switch_to.active_element.send_keys("wrong-token-1", Keys.ENTER)
    wait_text(driver, "#login-problem", "The relay refused that token.")
    check(driver.execute_script("return sessionStorage.length;") == 0, "a refused token kept")
    driver.find_element(By.ID, "login-token").send_keys(TOKEN, Keys.ENTER)
    wait_text(driver, "#connection", "live")
    wait_shown(driver, "#login", False)
    wait_shown(driver, "#views")
    wait_containing(driver, "#routes-rows", ROUTE)
    check(driver.execute_script("return Object.values(sessionStorage);") == [TOKEN],
          "the token not kept in the tab")
    check(driver.execute_script("return localStorage.length;") == 0, "the token kept beyond it")
    check(driver.get_cookies() == [] and TOKEN not in driver.current_url, "the token leaked")
    driver.refresh()  # kept for the tab's life
    wait_text(driver, "#connection", "live")
    check(not driver.find_element(By.ID, "login").is_displayed(), "asked again after a reload")
    click(driver, "#forget-token")
    wait_shown(driver, "#login")
    check(driver.execute_script("return sessionStorage.length;") == 0, "the token not forgotten")
    console.allow("401")


def run(driver, sandbox, smsd, work, output_dir):
    console = Console(driver, os.path.join(output_dir, "status-page-console.log"))
    sandbox_process, gateway_port, ca_file, ui = start_sandbox(sandbox, work + "/sandbox")
    relays = []
    try:
        process, port = start_relay(smsd, work + "/relay", gateway_port, ca_file)
        relays.append(process)
        relay = Http(port)
        inbox = Http(int(ui.split(":")[-1].strip("/")))
        url = f"http://127.0.0.1:{port}/"
        headers(relay)
        loading_then_empty(driver, url)
        console.check()
        blocked_api(driver, console)
        console.check()
        sent, held, failed = messages(driver, relay, inbox)
        detail_and_keyboard(driver, relay, sent, held, failed)
        console.check()
        actions(driver, relay, held, failed)
        console.allow("409")
        console.check()
        click(driver, row(failed) + " button.row")
        wait_text(driver, "#detail-title", f"Message #{failed}")
        contrast(driver, output_dir)
        phone_window(driver, output_dir)
        console.check()
        relay_stopped(driver, process)
        console.allow("ERR_CONNECTION_REFUSED")
        console.check()

        # Beyond loopback the relay asks for its token.
        process, port = start_relay(smsd, work + "/relay-token", gateway_port, ca_file,
                                    listen="0.0.0.0", token=TOKEN)
        relays.append(process)
        token_form(driver, f"http://127.0.0.1:{port}/", port, console)
        console.check()
    finally:
        for process in relays:
            stop(process)
        stop(sandbox_process)


def main():
    sandbox, smsd, chromedriver, chromium, output_dir = sys.argv[1:6]
    os.makedirs(output_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="kalvex-status-page-")
    driver = start_browser(chromedriver, chromium, os.path.join(work, "profile"))
    try:
        run(driver, sandbox, smsd, work, output_dir)
    except Failure as failure:
        driver.save_screenshot(os.path.join(output_dir, "status-page-failure.png"))
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1
    finally:
        driver.quit()
        shutil.rmtree(work, ignore_errors=True)
    print("status page: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
