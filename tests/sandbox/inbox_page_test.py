#!/usr/bin/python3
"""The inbox page in real headless Chromium, driven by Selenium, against the
real KalvexSandbox program, with the client library (through
kalvex_inbox_library_client) and hand-written HTTPS requests on the gateway
side.

    inbox_page_test.py SANDBOX LIBRARY_CLIENT CHROMEDRIVER CHROMIUM OUTPUT_DIR

It checks, in one browser session: a message sent through the library
appears in the list without a reload and shows in the detail pane; "Deliver
now" and "Not delivered" (from the keyboard) decide it for the library's next
report; a fault rule set on the page shows a banner and fails the next send;
the Requests view shows a refused send and the faulted one, never the
password; Czech text sent as raw UTF-8 shows as UTF-8 with its warning;
search and the status filter; the credit field follows the live credit after
"Save" while sends go on; paging past the newest page; messages removed by
--keep leave the list; delete one; "Clear all" only after its confirmation;
the tabs of a phone-sized window; every control labelled; no console error.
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

from selenium import webdriver
from selenium.common.exceptions import (ElementClickInterceptedException,
                                        ElementNotInteractableException, NoSuchElementException,
                                        StaleElementReferenceException, TimeoutException)
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

LOGIN = "kiwi"
PASSWORD = "kiwi"
WRONG_PASSWORD = "not-kiwi-7Qx"
WAIT_SECONDS = 20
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


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


# ------------------------------------------------------------------ peers


def start_sandbox(sandbox, state_dir, options=(), environment=None):
    env = dict(os.environ, KALVEX_SANDBOX_ACCOUNTS=f"{LOGIN}:{PASSWORD}", **(environment or {}))
    for proxy in ("http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
        env.pop(proxy, None)
    process = subprocess.Popen(
        [sandbox, "--port", "0", "--ui-port", "0", "--state-dir", state_dir,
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


def start_browser(chromedriver, chromium, profile_dir):
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1280,900",
                 f"--user-data-dir={profile_dir}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(chromedriver), options=options)


# ------------------------------------------------------------------ waits


def wait_for(driver, what, read, accept=bool):
    """Waits until accept(read(driver)) and returns that value. `read` finds
    what it reads itself: an element redrawn between finding and reading (or
    not yet ready for a click) is found again on the next try."""
    seen = []

    def probe(d):
        value = read(d)
        seen[:] = [value]
        return accept(value)

    try:
        WebDriverWait(driver, WAIT_SECONDS, poll_frequency=0.05,
                      ignored_exceptions=(NoSuchElementException, StaleElementReferenceException,
                                          ElementClickInterceptedException,
                                          ElementNotInteractableException)).until(probe)
    except TimeoutException:
        raise Failure(f"{what}: last seen {seen[0]!r}" if seen else f"{what}: never found")
    return seen[0]


def text_of(css):
    return lambda d: d.find_element(By.CSS_SELECTOR, css).text


def wait_text(driver, css, expected):
    return wait_for(driver, f"{css} to read {expected!r}", text_of(css), lambda t: t == expected)


def wait_containing(driver, css, part):
    return wait_for(driver, f"{css} to hold {part!r}", text_of(css), lambda t: part in t)


def wait_shown(driver, css, shown=True):
    wait_for(driver, f"{css} {'shown' if shown else 'hidden'}",
             lambda d: d.find_element(By.CSS_SELECTOR, css).is_displayed(), lambda v: v == shown)


def click(driver, css):
    """Clicks the element that `css` names when it can be clicked, finding it
    again if it was redrawn."""

    def attempt(d):
        d.find_element(By.CSS_SELECTOR, css).click()
        return True

    wait_for(driver, f"a click on {css}", attempt)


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

    click(driver, '#detail-body button[data-action="delivered"]')
    wait_text(driver, row(sent["id"]) + " .badge", "delivered")
    wait_text(driver, "#detail-body .badge", "delivered")
    report = library.report(sent["id"])
    check(report["code"] == 0 and report["status"] == "1", f"report after delivery: {report}")

    # From the keyboard: Enter on the row, Enter on "Not delivered", arrows in the list.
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
    check(library.report(second["id"])["status"] == "-", "report after non-delivery")
    press(driver, row(second["id"]) + " button.row", Keys.ARROW_DOWN)
    wait_containing(driver, "#detail-body", sent["id"])
    check(driver.execute_script("return document.activeElement.closest('li').dataset.id;") ==
          sent["id"], "the arrow key did not move the focus")
    return sent, second


def fault_banner(driver, library):
    """A fault rule set on the page shows a banner until it clears itself."""
    check(not driver.find_element(By.ID, "fault-banner").is_displayed(), "a banner without a fault")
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


def request_log(driver, library, output_dir):
    """A refused send and the faulted one show in the Requests view, the password nowhere."""
    refused = library.send("601234571", b"Ahoj", password=WRONG_PASSWORD)
    check(refused["code"] not in (0, 500), f"a wrong password was not refused: {refused}")
    click(driver, "#tab-requests")
    wait_shown(driver, "#request-table")
    wait_for(driver, "the refused send in the log", lambda d: request_texts(d, "refused"),
             lambda rows: any("/apixml30/receiver" in row and LOGIN in row and
                              BAD_LOGIN_TEXT in row for row in rows))
    wait_for(driver, "the faulted send in the log", lambda d: request_texts(d, "fault"),
             lambda rows: any("http_500" in row and "/apixml30/receiver" in row for row in rows))
    wait_for(driver, "accepted sends in the log", lambda d: request_texts(d, "accepted"),
             lambda rows: len(rows) >= 3)
    Select(driver.find_element(By.ID, "outcome-filter")).select_by_value("refused")
    wait_for(driver, "only refusals listed", request_texts,
             lambda rows: rows and all(row.startswith("refused ") for row in rows))
    Select(driver.find_element(By.ID, "outcome-filter")).select_by_value("")
    wait_for(driver, "every outcome listed again", request_texts,
             lambda rows: any(row.startswith("accepted ") for row in rows))
    check(WRONG_PASSWORD not in driver.page_source, "the password shows on the page")
    driver.save_screenshot(os.path.join(output_dir, "inbox-page-requests.png"))
    click(driver, "#tab-messages")
    wait_shown(driver, "#message-list")


def czech_text(driver, gateway, output_dir):
    """Czech text sent as raw UTF-8 shows as UTF-8, with the raw-bytes warning."""
    czech_id = gateway.send_one("601234570", CZECH)
    wait_listed(driver, czech_id)
    choose(driver, czech_id)
    wait_text(driver, "#detail-body .bubble", CZECH)
    detail = wait_containing(driver, "#detail-body", "raw bytes above 0x7F")
    check(f"{len(CZECH)} characters" in detail, detail)
    driver.save_screenshot(os.path.join(output_dir, "inbox-page.png"))
    return czech_id


def search_and_filter(driver, sent, second, czech_id):
    """Search by text, number and id; filter by status."""
    for q, expected in (("druha", [second["id"]]), ("601 234 567", [sent["id"]]),
                        (czech_id, [czech_id])):
        search(driver, q)
        wait_for(driver, f"the search for {q!r}", listed_ids, lambda ids: ids == expected)
        wait_text(driver, "#total", "(1)")
    search(driver, "", "delivered")
    wait_for(driver, "the delivered ones", listed_ids, lambda ids: ids == [sent["id"]])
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
    press(driver, field, Keys.ESCAPE)
    wait_for(driver, "the live credit back in the field",
             lambda d: d.find_element(By.CSS_SELECTOR, field).get_attribute("value"),
             lambda value: value == f"{inbox.credit():.2f}")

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


def paging(driver, gateway, sent):
    """The oldest message is reached past the newest pages, and back."""
    last = gateway.send("601234573", [f"Zprava {i}" for i in range(2 * PAGE_SIZE + 5)])[-1]
    wait_for(driver, "the last one on top", listed_ids, lambda ids: ids[:1] == [last])
    check(len(listed_ids(driver)) == PAGE_SIZE, "the first page is not full")
    check(sent["id"] not in listed_ids(driver), "the oldest message is on the newest page")
    for page in range(1, 4):
        click(driver, "#older-page")
        wait_containing(driver, "#page-position", f"{page * PAGE_SIZE + 1}\u2013")
        if sent["id"] in listed_ids(driver):
            break
    check(sent["id"] in listed_ids(driver), "the oldest message is on no page")
    check(driver.find_element(By.ID, "older-page").get_attribute("disabled") is not None,
          "there is an older page after the oldest")
    check(listed_ids(driver)[-1] == sent["id"], "the oldest message is not last")


def kept_messages(driver, gateway, inbox, sent, second):
    """Messages removed by --keep leave the page shown, and the detail says so."""
    choose(driver, sent["id"])
    total = inbox.total()
    check(total < KEEP, f"{total} messages before --keep: too many for this section")
    gateway.send("601234574", [f"Navic {i}" for i in range(KEEP - total + 2)])
    wait_listed(driver, sent["id"], listed=False)
    wait_listed(driver, second["id"], listed=False)
    wait_containing(driver, "#detail-body", "was removed")
    click(driver, "#newest-page")
    wait_for(driver, "the newest page", lambda d: d.find_element(By.ID, "page-position").text,
             lambda text: text.startswith("1\u2013"))


def delete_one(driver, inbox):
    victim = listed_ids(driver)[0]
    total = inbox.total()
    choose(driver, victim)
    click(driver, '#detail-body button[data-action="delete"]')
    wait_listed(driver, victim, listed=False)
    wait_containing(driver, "#detail-body", "was removed")
    check(inbox.get("messages/" + victim)[0] == 404, "the deleted message is still stored")
    wait_text(driver, "#total", f"({total - 1})")


def confirmation_open(driver):
    return driver.execute_script("return document.getElementById('confirm-clear').open;")


def clear_all(driver, inbox):
    """ "Clear all" asks first; only its confirmation removes everything."""
    click(driver, "#clear-all")
    wait_for(driver, "the confirmation", confirmation_open)
    check(active_id(driver) == "confirm-clear-cancel", "the confirmation does not focus Cancel")
    click(driver, "#confirm-clear-cancel")
    wait_for(driver, "the confirmation closed", confirmation_open, lambda shown: not shown)
    check(inbox.total() > 0 and listed_ids(driver), "Cancel removed messages")
    click(driver, "#clear-all")
    click(driver, "#confirm-clear-yes")
    wait_for(driver, "an empty list", listed_ids, lambda ids: ids == [])
    check(inbox.total() == 0, "messages are still stored")
    wait_text(driver, "#total", "(0)")


def phone_window(driver, output_dir):
    """A phone-sized window: tabs put every control one tap away."""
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
    wait_shown(driver, "#search-text")
    driver.save_screenshot(os.path.join(output_dir, "inbox-page-phone.png"))
    driver.set_window_size(1280, 900)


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


def every_control_labelled(driver):
    unlabelled = driver.execute_script(
        "return [...document.querySelectorAll('input, select')]"
        ".filter(c => c.labels.length === 0).map(c => c.id || c.name);")
    check(unlabelled == [], f"controls without a label: {unlabelled}")


def run(driver, library, gateway, inbox, ui, output_dir):
    driver.get(ui)
    wait_text(driver, "#connection", "live")
    sent, second = messages_and_outcomes(driver, library)
    fault_banner(driver, library)
    request_log(driver, library, output_dir)
    czech_id = czech_text(driver, gateway, output_dir)
    search_and_filter(driver, sent, second, czech_id)
    credit_after_save(driver, gateway, inbox)
    paging(driver, gateway, sent)
    kept_messages(driver, gateway, inbox, sent, second)
    delete_one(driver, inbox)
    clear_all(driver, inbox)
    phone_window(driver, output_dir)
    every_control_labelled(driver)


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
    process = driver = None
    console = os.path.join(output_dir, "inbox-page-console.log")
    try:
        process, port, ca_file, ui = start_sandbox(sandbox, state_dir)
        driver = start_browser(chromedriver, chromium, os.path.join(work, "profile"))
        try:
            run(driver, Library(client, port, ca_file), RawGateway(port, ca_file), InboxApi(ui),
                ui, output_dir)
            errors = console_errors(driver, console)
            check(errors == [], f"console errors: {errors}")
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
        if process is not None:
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
