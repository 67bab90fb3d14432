#!/usr/bin/python3
"""The inbox page in real headless Chromium, driven by Selenium, against the
real KalvexSandbox program, with the client library (through
kalvex_inbox_library_client) and hand-written HTTPS requests on the gateway
side.

    inbox_page_test.py SANDBOX LIBRARY_CLIENT CHROMEDRIVER CHROMIUM OUTPUT_DIR

It checks, in one browser session: before the first answer (the network
held back through the DevTools protocol) the page says it is loading, with
the pager off, and then that no message came yet; with the API blocked it
says so, and recovers by itself; a message sent through the library appears
in the list without a reload and shows in the detail pane; "Deliver now" and
"Not delivered" (from the keyboard) decide it for the library's next report,
and the focus goes on to the next row; the keyboard: the list is one Tab
stop, the detail at most three Tabs from it, the skip link, "/", j and k,
and Delete that only asks; a fault rule set on the page shows a banner and
fails the next send, the slow one says it succeeds late; the Requests view
shows a refused send and the faulted one, the id a delivery report asked
about, the raw request with the password masked, and links from an entry to
its message and back; Czech text sent as raw UTF-8 shows as UTF-8 with its
warning and its SMS parts, markup in the text with its own warning; search
whatever the accents, through the page and the API, and the status filter;
the credit field follows the live credit after "Save" while sends go on and
refuses an amount over its maximum in its own words; paging past the newest
page, "N new — show" while new messages arrive, and the log's pages past
200; the chosen message's detail in the window after choosing row 91 at
1400, 1024 and 800 px; the page's state in the URL through a reload and
Back; the tab title's count while the page is hidden; messages removed by
--keep leave the list; "Clear all" only after its confirmation; the colours'
contrast in light and dark mode; the tabs of a phone-sized window; every
control labelled; the sandbox stopped (the outage banner, reconnecting) and
started again (live, the banner gone); no console error but the network's
own while the test cuts it.
Then, against a second sandbox run with --allow-remote, the login form that
the page shows when the API answers 401: a wrong token refused, the right one
let in (and never kept in the cookie), the logout. It saves its screenshots
and the browser console in OUTPUT_DIR.

Every wait finds what it reads within the same call and retries when the
page redrew it in between, so a redraw never fails the test.
"""

import http.client
import json
import os
import select
import shutil
import ssl
import subprocess
import sys
import tempfile
import urllib.parse

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from browser_page import (CONTRAST, Console, Failure, cdp, check,  # noqa: E402
                          click, start_browser, text_of, wait_containing, wait_for, wait_shown,
                          wait_text)

LOGIN = "kiwi"
PASSWORD = "heslo-8Kq"
WRONG_PASSWORD = "not-kiwi-7Qx"
PAGE_SIZE = 100  # the page's PAGE_SIZE
KEEP = 230  # --keep: a little more than the paging section stores
# "Příliš žluťoučký kůň úpěl ďábelské ódy." as any client other than the
# library might send it: raw UTF-8 in the text element.
CZECH = ("P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148 "
         "\u00fap\u011bl \u010f\u00e1belsk\u00e9 \u00f3dy.")
# „Ahoj“ – 5 € in Windows-1250, which the library sends as character references.
LIBRARY_TEXT = b"\x84Ahoj\x93 \x96 5 \x80"
LIBRARY_TEXT_SHOWN = "\u201eAhoj\u201c \u2013 5 \u20ac"
# The gateway's refusal of a wrong login or password, "Neplatné přihlašovací údaje."
BAD_LOGIN_TEXT = "Neplatn\u00e9 p\u0159ihla\u0161ovac\u00ed \u00fadaje."
ROWS = "#message-list > li"


# ------------------------------------------------------------------ peers


def start_sandbox(sandbox, state_dir, options=(), environment=None, ports=(0, 0)):
    env = dict(os.environ, KALVEX_SANDBOX_ACCOUNTS=f"{LOGIN}:{PASSWORD}", **(environment or {}))
    for proxy in ("http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
        env.pop(proxy, None)
    process = subprocess.Popen(
        [sandbox, "--port", str(ports[0]), "--ui-port", str(ports[1]), "--state-dir", state_dir,
         "--delivery-delay-ms", "600000", "--keep", str(KEEP), "--quiet", *options],
        stdout=subprocess.PIPE, env=env)
    ready, _, _ = select.select([process.stdout], [], [], 30)
    line = process.stdout.readline().decode() if ready else ""
    check(line.startswith("kalvex-sandbox ready "), f"no ready line: {line!r}")
    fields = dict(part.split("=", 1) for part in line.split()[2:])
    return process, int(fields["port"]), fields["ca"], fields["ui"]


class Library:
    """The client library, one operation per run of the client program."""

    def __init__(self, client, port, ca_file):
        self.client, self.port, self.ca_file = client, port, ca_file

    def run(self, *args, password=PASSWORD):
        env = dict(os.environ, KALVEX_TEST_PASSWORD=password)
        done = subprocess.run([self.client, str(self.port), self.ca_file, *args],
                              env=env, capture_output=True, timeout=60, check=True)
        return json.loads(done.stdout)

    def send(self, recipient, text, password=PASSWORD):
        return self.run("send", LOGIN, recipient, text, password=password)

    def report(self, message_id):
        return self.run("report", LOGIN, message_id)


class RawGateway:
    """Sends as a hand-written client makes them: raw UTF-8, no references,
    several on one kept-alive connection."""

    def __init__(self, port, ca_file):
        self.port = port
        self.context = ssl.create_default_context(cafile=ca_file)

    def send(self, recipient, texts):
        connection = http.client.HTTPSConnection("localhost", self.port, context=self.context,
                                                 timeout=30)
        ids = []
        for text in texts:
            body = ('<?xml version="1.0" encoding="UTF-8"?><outgoing_message><text>' + text +
                    "</text><recipient>" + recipient + "</recipient></outgoing_message>").encode()
            connection.request("POST", f"/apixml30/receiver?login={LOGIN}&password={PASSWORD}",
                               body, {"Content-Type": "text/xml; charset=utf-8"})
            answer = connection.getresponse().read().decode("cp1250")
            check("<id>" in answer, f"raw send refused: {answer}")
            ids.append(answer.split("<id>")[1].split("</id>")[0])
        connection.close()
        return ids

    def send_one(self, recipient, text):
        return self.send(recipient, [text])[0]


class InboxApi:
    """The inbox's JSON API, to check what the page did."""

    def __init__(self, ui):
        self.host_port = ui.split("//")[1].split("/")[0]

    def get(self, path):
        connection = http.client.HTTPConnection(self.host_port, timeout=10)
        connection.request("GET", "/api/v1/" + path)
        response = connection.getresponse()
        body = response.read().decode()
        connection.close()
        return response.status, (json.loads(body) if body else None)

    def total(self):
        return self.get("messages?limit=1")[1]["total"]

    def credit(self):
        return self.get("accounts")[1][0]["credit"]


# ------------------------------------------------------------------ waits


def press(driver, css, *keys):
    def attempt(d):
        d.find_element(By.CSS_SELECTOR, css).send_keys(*keys)
        return True

    wait_for(driver, f"keys to {css}", attempt)


def listed_ids(driver):
    """The ids of the list's rows, read at one instant."""
    return driver.execute_script(
        f"return [...document.querySelectorAll('{ROWS}')].map(row => row.dataset.id);")


def row(message_id):
    return f'#message-list > li[data-id="{message_id}"]'


def wait_listed(driver, message_id, listed=True):
    wait_for(driver, f"{message_id} {'in' if listed else 'out of'} the list", listed_ids,
             lambda ids: (message_id in ids) == listed)


def choose(driver, message_id):
    click(driver, row(message_id) + " button.row")
    wait_containing(driver, "#detail-body", message_id)


def search(driver, q, status=""):
    Select(driver.find_element(By.ID, "status-filter")).select_by_value(status)
    press(driver, "#search-text", Keys.CONTROL, "a")
    press(driver, "#search-text", Keys.BACK_SPACE, q, Keys.ENTER)


def active_id(driver):
    return driver.execute_script("return document.activeElement.id;")


# ------------------------------------------------------------------ sections


def list_state(driver):
    return driver.execute_script(
        "const s = document.getElementById('list-state');"
        "return [s.dataset.state, s.innerText.trim()];")


def loading_then_empty(driver, ui):
    """Before the first answer: loading, the pager off, the fault rule not known yet; then empty.
    The API's requests are held (paused by the DevTools protocol) until the checks are done."""
    cdp(driver, "Fetch.enable", {"patterns": [{"urlPattern": "*/api/v1/*"}]})
    driver.get(ui)
    shown = driver.execute_script(
        "return [document.getElementById('list-state').dataset.state,"
        " document.getElementById('list-state').innerText.trim(),"
        " ['newest-page', 'newer-page', 'older-page']"
        "     .map(id => document.getElementById(id).disabled),"
        " document.getElementById('fault-current').innerText,"
        " document.getElementById('outage').hidden];")
    check(shown[:2] == ["loading", "Loading messages\u2026"], f"before the first answer: {shown}")
    check(shown[2] == [True, True, True], f"the pager before the first answer: {shown}")
    check(shown[3] == "loading\u2026", f"the fault rule before its answer: {shown}")
    check(shown[4], f"an outage before the first answer: {shown}")
    cdp(driver, "Fetch.disable")  # the held requests go on
    wait_text(driver, "#connection", "live")
    wait_for(driver, "the empty state", list_state, lambda s: s == [
        "empty", "No messages yet. Send one through the gateway."])
    wait_text(driver, "#fault-current", "none")


def blocked_api(driver, console):
    """The API blocked: an error in words of its own, never "empty"; back by itself."""
    cdp(driver, "Network.enable")
    cdp(driver, "Network.setBlockedURLs", {"urls": ["*/api/v1/messages*"]})
    driver.refresh()
    wait_for(driver, "the error state", list_state,
             lambda s: s[0] == "error" and s[1].startswith("The messages could not be loaded"))
    check(driver.find_element(By.ID, "older-page").get_attribute("disabled") is not None,
          "Older enabled without a page")
    cdp(driver, "Network.setBlockedURLs", {"urls": []})
    wait_for(driver, "the list back after the block", list_state, lambda s: s[0] == "empty")
    console.allow("ERR_BLOCKED_BY_CLIENT")


def tab_stops(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('#message-list button')]"
        ".filter(b => b.tabIndex === 0).length;")


def active_description(driver):
    """Where the focus is: the element's id, a row's message id, or its action."""
    return driver.execute_script("""
        const a = document.activeElement;
        if (a === document.body || a === null) return 'body';
        const row = a.closest('#message-list > li');
        if (row) return 'row ' + row.dataset.id;
        if (a.dataset.action) return 'action ' + a.dataset.action;
        if (a.closest('#detail')) return 'detail ' + (a.id || a.tagName);
        return a.id || a.tagName;""")


def messages_and_outcomes(driver, library):
    """A library send appears without a reload; its outcomes are decided on the page."""
    driver.execute_script("window.notReloaded = true;")
    sent = library.send("+420 601 234 567", LIBRARY_TEXT)
    check(sent["code"] == 0, f"library send failed: {sent}")
    wait_listed(driver, sent["id"])
    check(driver.execute_script("return window.notReloaded === true;"), "the page was reloaded")
    wait_text(driver, row(sent["id"]) + " .badge", "pending")
    wait_containing(driver, row(sent["id"]), "+420 601 234 567")
    choose(driver, sent["id"])
    wait_text(driver, "#detail-body .bubble", LIBRARY_TEXT_SHOWN)
    detail = wait_containing(driver, "#detail-body", "98.75")
    check("420601234567" in detail and LOGIN in detail, detail)
    check("UCS-2 \u00b7 1 part" in detail, f"the SMS parts: {detail}")

    click(driver, '#detail-body button[data-action="delivered"]')
    wait_text(driver, row(sent["id"]) + " .badge", "delivered")
    wait_text(driver, "#detail-body .badge", "delivered")
    report = library.report(sent["id"])
    check(report["code"] == 0 and report["status"] == "1", f"report after delivery: {report}")

    # From the keyboard: Enter on the row, Enter on "Not delivered": the
    # focus goes to the next row, never to Delete; the arrows move in the list.
    second = library.send("601234568", b"Druha")
    check(second["code"] == 0, f"second send failed: {second}")
    wait_for(driver, "the second message on top", listed_ids, lambda ids: ids[:1] == [second["id"]])
    press(driver, row(second["id"]) + " button.row", Keys.ENTER)
    wait_containing(driver, "#detail-body", second["id"])
    driver.execute_script(
        "document.querySelector('#detail-body button[data-action=\"not_delivered\"]').focus();")
    check(driver.switch_to.active_element.text == "Not delivered", "the button takes no focus")
    driver.switch_to.active_element.send_keys(Keys.ENTER)
    wait_text(driver, row(second["id"]) + " .badge", "not delivered")
    wait_for(driver, "the focus on the next row", active_description,
             lambda where: where == "row " + sent["id"])
    check(library.report(second["id"])["status"] == "-", "report after non-delivery")
    # A second Enter opens that row; it deletes nothing.
    driver.switch_to.active_element.send_keys(Keys.ENTER)
    wait_containing(driver, "#detail-body", sent["id"])
    press(driver, row(sent["id"]) + " button.row", Keys.ARROW_UP)
    wait_containing(driver, "#detail-body", second["id"])
    check(active_description(driver) == "row " + second["id"],
          "the arrow key did not move the focus")
    check(tab_stops(driver) == 1, "the list is more than one Tab stop")
    return sent, second


def keyboard_paths(driver, library, inbox, sent, second):
    """Tabs from the list to the detail, the skip link, "/", j and k, Delete that asks."""
    choose(driver, second["id"])
    driver.execute_script(f"document.querySelector('{row(second['id'])} button').focus();")
    for tabs in range(1, 4):
        driver.switch_to.active_element.send_keys(Keys.TAB)
        if active_description(driver).startswith(("action ", "detail ")):
            break
    check(active_description(driver).startswith(("action ", "detail ")),
          f"the detail is more than 3 Tabs from the list: {active_description(driver)}")
    driver.execute_script("document.getElementById('tab-messages').focus();")
    driver.switch_to.active_element.send_keys(Keys.TAB)
    check(active_description(driver) == "skip-to-detail", "no skip link after the tabs")
    driver.switch_to.active_element.send_keys(Keys.ENTER)
    wait_for(driver, "the focus in the detail", active_description,
             lambda where: where.startswith(("action ", "detail ")))
    driver.switch_to.active_element.send_keys("/")
    wait_for(driver, "the search focused by /", active_id, lambda i: i == "search-text")
    driver.execute_script(f"document.querySelector('{row(second['id'])} button').focus();")
    driver.switch_to.active_element.send_keys("j")
    wait_containing(driver, "#detail-body", sent["id"])
    driver.switch_to.active_element.send_keys("k")
    wait_containing(driver, "#detail-body", second["id"])

    # Delete asks; Enter on its dialog is Cancel; only "Delete" deletes.
    for keys in ((Keys.DELETE, Keys.ENTER), (Keys.ENTER, Keys.DELETE, Keys.ENTER)):
        for key in keys:
            if confirmation_open(driver):
                driver.switch_to.active_element.send_keys(key)
            else:
                press(driver, row(second["id"]) + " button.row", key)
        wait_for(driver, "the confirmation closed", confirmation_open, lambda shown: not shown)
        check(inbox.get("messages/" + second["id"])[0] == 200, f"{keys} deleted without asking")
    press(driver, row(second["id"]) + " button.row", Keys.DELETE)
    wait_for(driver, "the confirmation", confirmation_open)
    check(active_id(driver) == "confirm-cancel", "the confirmation does not focus Cancel")
    click(driver, "#confirm-yes")
    wait_listed(driver, second["id"], listed=False)
    check(inbox.get("messages/" + second["id"])[0] == 404, "the deleted message is still stored")
    wait_for(driver, "the focus on the row after the deleted one", active_description,
             lambda where: where == "row " + sent["id"])
    wait_containing(driver, "#detail-body", sent["id"])


def fault_banner(driver, library):
    """A fault rule set on the page shows a banner until it clears itself."""
    check(not driver.find_element(By.ID, "fault-banner").is_displayed(), "a banner without a fault")
    Select(driver.find_element(By.ID, "fault-kind")).select_by_value("slow")
    click(driver, "#fault-set")
    banner = wait_containing(driver, "#fault-banner", "slow, until cleared")
    check("answered late on purpose" in banner and "fail" not in banner, f"slow banner: {banner}")
    click(driver, "#fault-banner-clear")
    wait_shown(driver, "#fault-banner", False)
    Select(driver.find_element(By.ID, "fault-kind")).select_by_value("http_500")
    press(driver, "#fault-count", Keys.CONTROL, "a")
    press(driver, "#fault-count", "1")
    click(driver, "#fault-set")
    wait_shown(driver, "#fault-banner")
    wait_containing(driver, "#fault-banner", "http_500, 1 more")
    faulted = library.send("601234569", b"Ahoj")
    check(faulted["code"] == 500, f"send under the fault: {faulted}")
    wait_shown(driver, "#fault-banner", False)
    wait_text(driver, "#fault-current", "none")
    check(library.send("601234569", b"Ahoj")["code"] == 0, "the fault did not clear itself")


def request_texts(driver, outcome=None):
    """The Requests view's rows as their texts, read at one instant."""
    return driver.execute_script(
        "return [...document.querySelectorAll('#request-list tr')]"
        ".filter(r => !arguments[0] || r.dataset.outcome === arguments[0])"
        ".map(r => r.dataset.outcome + ' ' + r.innerText);", outcome)


def open_request(driver, css_of_row):
    click(driver, css_of_row)
    wait_shown(driver, "#request-detail")
    return wait_containing(driver, "#request-detail-body", "The answer sent")


def request_log(driver, library, inbox, sent, output_dir):
    """The Requests view: refusals and faults, a report's id, the raw request, links both ways."""
    refused = library.send("601234571", b"Ahoj", password=WRONG_PASSWORD)
    check(refused["code"] not in (0, 500), f"a wrong password was not refused: {refused}")
    check(library.report(sent["id"])["code"] == 0, "the report was refused")
    click(driver, "#tab-requests")
    wait_shown(driver, "#request-table")
    wait_for(driver, "the refused send in the log", lambda d: request_texts(d, "refused"),
             lambda rows: any("/apixml30/receiver" in row and LOGIN in row and
                              BAD_LOGIN_TEXT in row for row in rows))
    wait_for(driver, "the faulted send in the log", lambda d: request_texts(d, "fault"),
             lambda rows: any("http_500" in row and "/apixml30/receiver" in row for row in rows))
    wait_for(driver, "accepted sends in the log", lambda d: request_texts(d, "accepted"),
             lambda rows: len(rows) >= 3)
    wait_for(driver, "the report with the id it asked about", request_texts,
             lambda rows: any("/apixml30/sender" in row and sent["id"] in row for row in rows))
    Select(driver.find_element(By.ID, "outcome-filter")).select_by_value("refused")
    wait_for(driver, "only refusals listed", request_texts,
             lambda rows: rows and all(row.startswith("refused ") for row in rows))
    Select(driver.find_element(By.ID, "outcome-filter")).select_by_value("")
    Select(driver.find_element(By.ID, "route-filter")).select_by_value("/apixml30/sender")
    wait_for(driver, "only reports listed", request_texts,
             lambda rows: rows and all("/apixml30/sender" in row for row in rows))
    Select(driver.find_element(By.ID, "route-filter")).select_by_value("")
    wait_for(driver, "every outcome listed again", request_texts,
             lambda rows: any(row.startswith("accepted ") for row in rows))

    # The raw request of the refused send: the password masked everywhere.
    raw = open_request(driver, '#request-list tr[data-outcome="refused"]')
    check(f"POST /apixml30/receiver?login={LOGIN}&password=***" in raw and
          "<outgoing_message>" in raw and "content-type: text/xml" in raw.lower() and
          BAD_LOGIN_TEXT in raw, f"the raw request: {raw}")
    check(WRONG_PASSWORD not in driver.page_source and PASSWORD not in driver.page_source,
          "the password shows on the page")
    driver.save_screenshot(os.path.join(output_dir, "inbox-page-request.png"))
    press(driver, "#request-detail", Keys.ESCAPE)
    wait_shown(driver, "#request-detail", False)
    check(driver.execute_script("return document.activeElement.dataset.outcome;") == "refused",
          "the focus is not back on the entry")

    # From the report to its message, and from the message to its requests.
    report_row = f'#request-list tr[data-outcome="accepted"] a[href="#/messages/{sent["id"]}"]'
    click(driver, report_row)
    wait_shown(driver, "#messages-panel")
    wait_containing(driver, "#detail-body", sent["id"])
    click(driver, "#detail-body .requests-link")
    wait_shown(driver, "#message-filter")
    wait_for(driver, "the requests about the message", request_texts,
             lambda rows: len(rows) >= 2 and all(sent["id"] in row for row in rows) and
             any("/apixml30/sender" in row for row in rows) and
             any("/apixml30/receiver" in row for row in rows))
    click(driver, "#message-filter-clear")
    wait_for(driver, "every request again", request_texts, lambda rows: len(rows) > 2)
    driver.save_screenshot(os.path.join(output_dir, "inbox-page-requests.png"))
    click(driver, "#tab-messages")
    wait_shown(driver, "#message-list")


def czech_text(driver, gateway):
    """Czech text sent as raw UTF-8 shows as UTF-8, with the raw-bytes warning; markup warned of."""
    czech_id = gateway.send_one("601234570", CZECH)
    wait_listed(driver, czech_id)
    choose(driver, czech_id)
    wait_text(driver, "#detail-body .bubble", CZECH)
    detail = wait_containing(driver, "#detail-body", "raw bytes above 0x7F")
    check(f"{len(CZECH)} characters \u00b7 UCS-2 \u00b7 1 part" in detail, detail)
    bold = gateway.send_one("601234575", "Ahoj <b>tu\u010dn\u011b</b>")
    choose(driver, bold)
    wait_containing(driver, "#detail-body .warnings", "holds markup (<b>)")
    return czech_id


def search_and_filter(driver, library, inbox, sent, czech_id):
    """Search by text, number and id whatever the accents; filter by status; nothing matches."""
    plain = library.send("601234576",
                         "P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd".encode("cp1250"))
    check(plain["code"] == 0, f"the library's Czech send: {plain}")
    both = [plain["id"], czech_id]
    for q in ("zlutoucky", "\u017elu\u0165ou\u010dk\u00fd", "\u017dLU\u0164OU\u010cK\u00dd"):
        found = inbox.get("messages?q=" + urllib.parse.quote(q))[1]
        check([m["id"] for m in found["messages"]] == both, f"the API's q={q}: {found}")
        search(driver, q)
        wait_for(driver, f"the search for {q!r}", listed_ids, lambda ids: ids == both)
    for q, expected in (("601 234 567", [sent["id"]]), (czech_id, [czech_id])):
        search(driver, q)
        wait_for(driver, f"the search for {q!r}", listed_ids, lambda ids: ids == expected)
        wait_text(driver, "#total", "(1)")
    search(driver, "", "delivered")
    wait_for(driver, "the delivered ones", listed_ids, lambda ids: ids == [sent["id"]])
    search(driver, "nic takoveho")
    wait_for(driver, "nothing matches", list_state,
             lambda s: s == ["filtered-empty", "No message matches \u201cnic takoveho\u201d."])
    search(driver, "")
    wait_for(driver, "every message again", listed_ids, lambda ids: len(ids) > 3)


def credit_after_save(driver, gateway, inbox):
    """The credit field shows the live credit right after "Save", while sends go on."""
    field = "#credit-kiwi"
    press(driver, field, Keys.CONTROL, "a")
    press(driver, field, Keys.BACK_SPACE)
    check(not driver.execute_script(
        "return document.getElementById('credit-kiwi').form.checkValidity();"),
        "an empty credit field would be saved as 0")
    press(driver, field, "2000000000", Keys.ENTER)
    wait_containing(driver, "#account-list .credit-problem", "At most 1000000000.00")
    press(driver, field, Keys.ESCAPE)
    wait_for(driver, "the live credit back in the field",
             lambda d: d.find_element(By.CSS_SELECTOR, field).get_attribute("value"),
             lambda value: value == f"{inbox.credit():.2f}")
    check(inbox.credit() < 1000, "an amount over the maximum was saved")

    press(driver, field, Keys.CONTROL, "a")
    press(driver, field, "500", Keys.ENTER)
    wait_for(driver, "the saved credit", lambda d: inbox.credit(), lambda credit: credit == 500)
    check(active_id(driver) == "credit-kiwi", "the field lost its focus")
    gateway.send("601234572", [f"Kredit {i}" for i in range(4)])
    check(inbox.credit() == 495, f"credit after four sends: {inbox.credit()}")
    wait_for(driver, "the live credit in the field after Save",
             lambda d: d.find_element(By.CSS_SELECTOR, field).get_attribute("value"),
             lambda value: value == "495.00")
    wait_containing(driver, "#account-list", f"{inbox.total()} stored messages")


def paging(driver, gateway, inbox, sent):
    """The oldest message is reached past the newest pages; new ones while on page 2 are counted."""
    last = gateway.send("601234573", [f"Zprava {i}" for i in range(2 * PAGE_SIZE + 5)])[-1]
    wait_for(driver, "the last one on top", listed_ids, lambda ids: ids[:1] == [last])
    check(len(listed_ids(driver)) == PAGE_SIZE, "the first page is not full")
    check(sent["id"] not in listed_ids(driver), "the oldest message is on the newest page")
    click(driver, "#older-page")
    wait_containing(driver, "#page-position", f"{PAGE_SIZE + 1}\u2013")
    first_on_page = listed_ids(driver)[0]
    total = inbox.total()
    gateway.send("601234577", ["Nova 1", "Nova 2", "Nova 3"])
    wait_text(driver, "#show-new-messages", "3 new messages \u2014 show")
    wait_text(driver, "#page-position", f"{PAGE_SIZE + 4}\u2013{2 * PAGE_SIZE + 3} of {total + 3}")
    check(listed_ids(driver)[0] == first_on_page, "the page shifted under the reader")
    click(driver, "#show-new-messages")
    wait_for(driver, "the newest page", lambda d: d.find_element(By.ID, "page-position").text,
             lambda text: text.startswith("1\u2013"))
    wait_shown(driver, "#new-messages", False)
    check(listed_ids(driver)[0] != first_on_page, "still the older page")
    for page in range(1, 5):
        click(driver, "#older-page")
        wait_containing(driver, "#page-position", f"{page * PAGE_SIZE + 1}\u2013")
        if sent["id"] in listed_ids(driver):
            break
    check(sent["id"] in listed_ids(driver), "the oldest message is on no page")
    check(driver.find_element(By.ID, "older-page").get_attribute("disabled") is not None,
          "there is an older page after the oldest")
    check(listed_ids(driver)[-1] == sent["id"], "the oldest message is not last")
    click(driver, "#newest-page")
    wait_for(driver, "the newest page", lambda d: d.find_element(By.ID, "page-position").text,
             lambda text: text.startswith("1\u2013"))


def detail_in_view(driver, output_dir):
    """After choosing row 91 the detail is inside the window, at every width above a phone's."""
    for width in (1400, 1024, 800):
        driver.set_window_size(width, 900)
        if driver.find_element(By.ID, "detail-back").is_displayed():
            click(driver, "#detail-back")  # the one chosen at the wider width
        message_id = wait_for(driver, "row 91", lambda d: listed_ids(d)[90])
        choose(driver, message_id)
        box = wait_for(driver, f"the detail inside the window at {width} px",
                       lambda d: d.execute_script("""
            const r = document.getElementById('detail-body').getBoundingClientRect();
            return {top: r.top, left: r.left, bottom: r.bottom, right: r.right,
                    width: innerWidth, height: innerHeight,
                    page: document.scrollingElement.scrollHeight};"""),
            lambda b: b["top"] >= 0 and b["left"] >= 0 and b["right"] <= b["width"] and
            b["top"] < b["height"] - 100 and b["page"] <= b["height"])
        check(box["bottom"] > box["top"], f"an empty detail at {width}: {box}")
        if width <= 1024:
            click(driver, "#detail-back")
            wait_shown(driver, "#detail-body", False)
            wait_for(driver, "the focus back on row 91", active_description,
                     lambda where: where == "row " + message_id)
    driver.set_window_size(1280, 900)


def requests_paging(driver, inbox, output_dir):
    """The log's pages go past 200 entries, the positions told."""
    total = inbox.get("requests?limit=1")[1]["total"]
    check(200 < total < 300, f"log entries for three pages: {total}")
    click(driver, "#tab-requests")
    wait_text(driver, "#requests-position", f"1\u2013100 of {total}")
    for page in (1, 2):
        click(driver, "#requests-older")
        wait_containing(driver, "#requests-position", f"{page * 100 + 1}\u2013")
    wait_text(driver, "#requests-position", f"201\u2013{total} of {total}")
    oldest = inbox.get(f"requests?limit=1000")[1]["requests"][-1]["sequence"]
    check(driver.execute_script(
        "return Number(document.querySelector('#request-list tr:last-child').dataset.sequence);")
        == oldest, "the last page does not end with the oldest entry")
    check(driver.find_element(By.ID, "requests-older").get_attribute("disabled") is not None,
          "an older page after the oldest")
    click(driver, "#requests-newest")
    wait_containing(driver, "#requests-position", "1\u2013100 of")
    click(driver, "#tab-messages")
    wait_shown(driver, "#message-list")


def url_state(driver, czech_id):
    """The chosen message, the search and the tab live in the URL: reload and Back keep them."""
    search(driver, "zlutoucky")
    wait_for(driver, "the search", listed_ids, lambda ids: czech_id in ids)
    choose(driver, czech_id)
    wait_for(driver, "the URL", lambda d: d.current_url,
             lambda url: f"#/messages/{czech_id}?" in url and "q=zlutoucky" in url)
    driver.refresh()
    wait_containing(driver, "#detail-body", czech_id)
    check(driver.find_element(By.ID, "search-text").get_attribute("value") == "zlutoucky",
          "the search is lost on reload")
    wait_for(driver, "the search's rows after reload", listed_ids, lambda ids: czech_id in ids)
    click(driver, "#tab-requests")
    wait_shown(driver, "#request-table")
    driver.back()
    wait_shown(driver, "#message-list")
    wait_containing(driver, "#detail-body", czech_id)
    driver.back()  # the message not yet chosen
    wait_shown(driver, "#detail-body", False)
    search(driver, "")
    wait_for(driver, "every message again", listed_ids, lambda ids: len(ids) == PAGE_SIZE)


def title_while_hidden(driver, gateway):
    """While the page is hidden its title counts the new messages."""
    driver.execute_script("""
        Object.defineProperty(document, 'hidden', {configurable: true, get: () => true});
        document.dispatchEvent(new Event('visibilitychange'));""")
    gateway.send("601234578", ["Skryta 1", "Skryta 2"])
    wait_for(driver, "the count in the title", lambda d: d.title,
             lambda title: title == "(2) KalvexSandbox inbox")
    driver.execute_script("""
        Object.defineProperty(document, 'hidden', {configurable: true, get: () => false});
        document.dispatchEvent(new Event('visibilitychange'));""")
    wait_for(driver, "the title again", lambda d: d.title, lambda t: t == "KalvexSandbox inbox")


def kept_messages(driver, gateway, inbox, sent):
    """Messages removed by --keep leave the page shown, and the detail says so."""
    sequence = inbox.get("messages/" + sent["id"])[1]["sequence"]
    driver.execute_script(f"location.hash = '#/messages/{sent['id']}?before={sequence + 1}';")
    wait_for(driver, "the oldest page", listed_ids, lambda ids: ids[:1] == [sent["id"]])
    wait_containing(driver, "#detail-body", sent["id"])
    total = inbox.total()
    check(total < KEEP, f"{total} messages before --keep: too many for this section")
    gateway.send("601234574", [f"Navic {i}" for i in range(KEEP - total + 2)])
    wait_listed(driver, sent["id"], listed=False)
    wait_containing(driver, "#detail-body", "was removed")
    click(driver, "#newest-page")
    wait_for(driver, "the newest page", lambda d: d.find_element(By.ID, "page-position").text,
             lambda text: text.startswith("1\u2013"))


def confirmation_open(driver):
    return driver.execute_script("return document.getElementById('confirm').open;")


def clear_all(driver, inbox):
    """ "Clear all" asks first; only its confirmation removes everything."""
    click(driver, "#clear-all")
    wait_for(driver, "the confirmation", confirmation_open)
    check(active_id(driver) == "confirm-cancel", "the confirmation does not focus Cancel")
    click(driver, "#confirm-cancel")
    wait_for(driver, "the confirmation closed", confirmation_open, lambda shown: not shown)
    check(inbox.total() > 0 and listed_ids(driver), "Cancel removed messages")
    click(driver, "#clear-all")
    click(driver, "#confirm-yes")
    wait_for(driver, "an empty list", listed_ids, lambda ids: ids == [])
    check(inbox.total() == 0, "messages are still stored")
    wait_text(driver, "#total", "(0)")


def contrast(driver, output_dir):
    """Every text of the page at 4.5:1 or more, in light and in dark mode."""
    for scheme, dark in (("light", False), ("dark", True)):
        cdp(driver, "Emulation.setEmulatedMedia",
            {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
        for tab in ("messages", "requests"):
            click(driver, f"#tab-{tab}")
            result = driver.execute_script(CONTRAST)
            check(result["checked"] > 20, f"too few texts checked: {result}")
            check((result["page"] < 0.05) == dark, f"{scheme} mode not in effect: {result}")
            check(result["failures"] == [], f"{scheme} {tab}: contrast below 4.5: {result}")
        click(driver, "#tab-messages")
        if dark:
            driver.save_screenshot(os.path.join(output_dir, "inbox-page-dark.png"))
    cdp(driver, "Emulation.setEmulatedMedia", {"features": []})


def phone_window(driver, output_dir):
    """A phone-sized window: tabs put every control one tap away; the detail over the list."""
    driver.set_window_size(390, 844)
    wait_shown(driver, "#tab-accounts")
    check(not driver.find_element(By.ID, "credit-kiwi").is_displayed(), "accounts shown beside")
    click(driver, "#tab-accounts")
    wait_shown(driver, "#credit-kiwi")
    wait_shown(driver, "#fault-set")
    check(not driver.find_element(By.ID, "search-text").is_displayed(), "messages shown beside")
    press(driver, "#tab-accounts", Keys.ARROW_LEFT)
    wait_shown(driver, "#requests-title")
    check(active_id(driver) == "tab-requests", "the arrow key did not move along the tabs")
    click(driver, "#tab-messages")
    wait_shown(driver, "#detail-back")  # the message chosen before lies over the list
    click(driver, "#detail-back")
    wait_shown(driver, "#search-text")
    driver.save_screenshot(os.path.join(output_dir, "inbox-page-phone.png"))
    first = listed_ids(driver)[0]
    choose(driver, first)
    wait_shown(driver, "#detail-back")
    driver.save_screenshot(os.path.join(output_dir, "inbox-page-phone-detail.png"))
    click(driver, "#detail-back")
    wait_shown(driver, "#search-text")
    driver.set_window_size(1280, 900)


def stopped_sandbox(driver, restart, console):
    """The sandbox stopped: a banner with the time since the last contact, "reconnecting";
    started again: live, the banner gone."""
    start_again = restart()
    wait_shown(driver, "#outage")
    wait_for(driver, "the outage's words", text_of("#outage-text"),
             lambda text: text.startswith("No contact with the sandbox for") and
             "trying again" in text)
    wait_for(driver, "the reconnecting state", list_state, lambda s: s[0] == "reconnecting")
    wait_text(driver, "#connection", "reconnecting\u2026")
    start_again()
    wait_text(driver, "#connection", "live")
    wait_shown(driver, "#outage", False)
    wait_for(driver, "the list live again", list_state, lambda s: s[0] in ("", "empty"))
    console.allow("net::ERR_")


def every_control_labelled(driver):
    unlabelled = driver.execute_script(
        "return [...document.querySelectorAll('input, select')]"
        ".filter(c => c.labels.length === 0).map(c => c.id || c.name);")
    check(unlabelled == [], f"controls without a label: {unlabelled}")


def run(driver, library, gateway, inbox, ui, output_dir, restart):
    console = Console(driver, os.path.join(output_dir, "inbox-page-console.log"))
    loading_then_empty(driver, ui)
    console.check()
    blocked_api(driver, console)
    console.check()
    sent, second = messages_and_outcomes(driver, library)
    keyboard_paths(driver, library, inbox, sent, second)
    fault_banner(driver, library)
    request_log(driver, library, inbox, sent, output_dir)
    czech_id = czech_text(driver, gateway)
    search_and_filter(driver, library, inbox, sent, czech_id)
    credit_after_save(driver, gateway, inbox)
    paging(driver, gateway, inbox, sent)
    detail_in_view(driver, output_dir)
    requests_paging(driver, inbox, output_dir)
    url_state(driver, czech_id)
    title_while_hidden(driver, gateway)
    # A message beyond the page, chosen through the URL as a shared link would.
    driver.execute_script(f"location.hash = '#/messages/{czech_id}';")
    wait_text(driver, "#detail-body .bubble", CZECH)
    driver.save_screenshot(os.path.join(output_dir, "inbox-page.png"))
    contrast(driver, output_dir)
    phone_window(driver, output_dir)
    every_control_labelled(driver)
    console.check()
    kept_messages(driver, gateway, inbox, sent)
    clear_all(driver, inbox)
    console.check()
    stopped_sandbox(driver, restart, console)
    console.check()


def login_form(driver, sandbox, work, output_dir):
    """With --allow-remote the API wants the token; the page asks for it."""
    token = "page-test-" + os.urandom(12).hex()
    state_dir = os.path.join(work, "remote-state")
    os.mkdir(state_dir)
    process, _, _, ui = start_sandbox(sandbox, state_dir, ["--allow-remote"],
                                      {"KALVEX_SANDBOX_TOKEN": token})
    try:
        check(InboxApi(ui).get("messages")[0] == 401, "the API answers without the token")
        driver.get(ui)
        wait_shown(driver, "#login-token")
        check(not driver.find_element(By.ID, "search-text").is_displayed(), "messages before login")
        press(driver, "#login-token", "not-" + token, Keys.ENTER)
        wait_text(driver, "#login-problem", "wrong token")
        driver.save_screenshot(os.path.join(output_dir, "inbox-page-login.png"))
        press(driver, "#login-token", Keys.CONTROL, "a")
        press(driver, "#login-token", token, Keys.ENTER)
        wait_text(driver, "#connection", "live")
        wait_shown(driver, "#search-text")
        check(all(token not in cookie["value"] for cookie in driver.get_cookies()),
              "the cookie holds the token")
        check(token not in driver.page_source, "the token shows on the page")
        click(driver, "#logout")
        wait_shown(driver, "#login-token")
        status = driver.execute_async_script(
            "fetch('/api/v1/faults').then(r => arguments[0](r.status));")
        check(status == 401, f"the page's API after the logout: {status}")
    finally:
        process.terminate()
        process.wait(timeout=30)


def console_errors(driver, log_path, allowed=None):
    """The browser console since the last call, written to `log_path`; its
    errors but those that name `allowed`."""
    entries = driver.get_log("browser")
    with open(log_path, "w") as log:
        for entry in entries:
            log.write(f"{entry['level']} {entry['message']}\n")
    return [entry for entry in entries if entry["level"] == "SEVERE" and
            not (allowed and allowed in entry["message"])]


def main(argv):
    sandbox, client, chromedriver, chromium, output_dir = argv[1:6]
    os.makedirs(output_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="kalvex-inbox-page-")
    state_dir = os.path.join(work, "state")
    os.mkdir(state_dir)
    processes = []
    driver = None
    try:
        process, port, ca_file, ui = start_sandbox(sandbox, state_dir)
        processes.append(process)
        ui_port = int(ui.rstrip("/").rsplit(":", 1)[1])

        def restart():
            """Stops the sandbox; returns what starts it again on the same ports."""
            processes[-1].terminate()
            processes[-1].wait(timeout=30)

            def start_again():
                again, _, _, _ = start_sandbox(sandbox, state_dir, ports=(port, ui_port))
                processes.append(again)
            return start_again

        driver = start_browser(chromedriver, chromium, os.path.join(work, "profile"))
        try:
            run(driver, Library(client, port, ca_file), RawGateway(port, ca_file), InboxApi(ui),
                ui, output_dir, restart)
            # The login's refused requests are errors in the console, and only they may be.
            login_form(driver, sandbox, work, output_dir)
            login_console = os.path.join(output_dir, "inbox-page-login-console.log")
            errors = console_errors(driver, login_console,
                                    "the server responded with a status of 401")
            check(errors == [], f"console errors around the login: {errors}")
        except Exception:
            driver.save_screenshot(os.path.join(output_dir, "inbox-page-failure.png"))
            console_errors(driver, os.path.join(output_dir, "inbox-page-failure-console.log"))
            raise
    finally:
        if driver is not None:
            driver.quit()
        for process in processes:
            if process.poll() is None:
                process.terminate()
                process.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)
    print("inbox page: all checks passed")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Failure as failure:
        print(f"inbox page: {failure}", file=sys.stderr)
        sys.exit(1)
