#!/usr/bin/python3
"""The inbox page in real headless Chromium, driven by Selenium, against the
real KalvexSandbox program, with the client library (through
kalvex_inbox_library_client) on the gateway side.

    inbox_page_test.py SANDBOX LIBRARY_CLIENT CHROMEDRIVER CHROMIUM OUTPUT_DIR

It checks that a message sent through the library appears without a reload,
that "Deliver now" changes the badge and the library's next report says "1",
that a fault set on the page fails the next send with the library's code,
that Czech text shows as UTF-8, that the controls work from the keyboard and
are labelled, and that the browser console holds no error. It saves a
screenshot (and, on a failure, the console) in OUTPUT_DIR.
"""

import json
import os
import select
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import http.client

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import Select, WebDriverWait

LOGIN = "kiwi"
PASSWORD = "kiwi"
WAIT_SECONDS = 20
# "Příliš žluťoučký kůň úpěl ďábelské ódy." as any client other than the
# library might send it: raw UTF-8 in the text element.
CZECH = "P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148 \u00fap\u011bl \u010f\u00e1belsk\u00e9 \u00f3dy."
# „Ahoj“ – 5 € in Windows-1250, which the library sends as character references.
LIBRARY_TEXT = b"\x84Ahoj\x93 \x96 5 \x80"
LIBRARY_TEXT_SHOWN = "\u201eAhoj\u201c \u2013 5 \u20ac"


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def start_sandbox(sandbox, state_dir):
    env = dict(os.environ, KALVEX_SANDBOX_ACCOUNTS=f"{LOGIN}:{PASSWORD}")
    for proxy in ("http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
        env.pop(proxy, None)
    process = subprocess.Popen(
        [sandbox, "--port", "0", "--ui-port", "0", "--state-dir", state_dir,
         "--delivery-delay-ms", "600000", "--quiet"],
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

    def run(self, *args):
        env = dict(os.environ, KALVEX_TEST_PASSWORD=PASSWORD)
        done = subprocess.run([self.client, str(self.port), self.ca_file, *args],
                              env=env, capture_output=True, timeout=60, check=True)
        return json.loads(done.stdout)

    def send(self, recipient, text):
        return self.run("send", LOGIN, recipient, text)

    def report(self, message_id):
        return self.run("report", LOGIN, message_id)


def send_raw(port, ca_file, recipient, text):
    """A send as a hand-written client makes it: raw UTF-8, no references."""
    context = ssl.create_default_context(cafile=ca_file)
    connection = http.client.HTTPSConnection("localhost", port, context=context, timeout=30)
    body = ('<?xml version="1.0" encoding="UTF-8"?><outgoing_message><text>' + text +
            "</text><recipient>" + recipient + "</recipient></outgoing_message>").encode()
    connection.request("POST", f"/apixml30/receiver?login={LOGIN}&password={PASSWORD}", body,
                       {"Content-Type": "text/xml; charset=utf-8"})
    answer = connection.getresponse().read().decode("cp1250")
    connection.close()
    check("<id>" in answer, f"raw send refused: {answer}")
    return answer.split("<id>")[1].split("</id>")[0]


def start_browser(chromedriver, chromium, profile_dir):
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1280,1000",
                 f"--user-data-dir={profile_dir}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(chromedriver), options=options)


def message_item(driver, message_id):
    return WebDriverWait(driver, WAIT_SECONDS).until(
        EC.presence_of_element_located((By.CSS_SELECTOR, f'li[data-id="{message_id}"]')))


def wait_for_badge(driver, message_id, text):
    WebDriverWait(driver, WAIT_SECONDS).until(
        lambda d: d.find_element(By.CSS_SELECTOR, f'li[data-id="{message_id}"] .badge').text == text)


def run(driver, library, port, ca_file, ui, output_dir):
    driver.get(ui)
    WebDriverWait(driver, WAIT_SECONDS).until(
        EC.text_to_be_present_in_element((By.ID, "connection"), "live"))
    marker = driver.execute_script("window.notReloaded = true; return window.notReloaded;")
    check(marker, "cannot mark the page")

    # A message through the library appears without a reload.
    sent = library.send("+420 601 234 567", LIBRARY_TEXT)
    check(sent["code"] == 0, f"library send failed: {sent}")
    item = message_item(driver, sent["id"])
    check(driver.execute_script("return window.notReloaded === true;"), "the page was reloaded")
    bubble = item.find_element(By.CSS_SELECTOR, ".bubble").text
    check(bubble == LIBRARY_TEXT_SHOWN, f"library text shown as {bubble!r}")
    check("+420 601 234 567" in item.text and "98.75" in item.text, item.text)
    check(item.find_element(By.CSS_SELECTOR, ".badge").text == "pending", item.text)

    # "Deliver now": the badge changes, the library's next report says "1".
    item.find_element(By.XPATH, './/button[text()="Deliver now"]').click()
    wait_for_badge(driver, sent["id"], "delivered")
    report = library.report(sent["id"])
    check(report["code"] == 0 and report["status"] == "1", f"report after delivery: {report}")

    # "Not delivered" from the keyboard: focus the button and press Enter.
    second = library.send("601234568", b"Druha")
    check(second["code"] == 0, f"second send failed: {second}")
    button = message_item(driver, second["id"]).find_element(
        By.XPATH, './/button[text()="Not delivered"]')
    driver.execute_script("arguments[0].focus();", button)
    check(driver.switch_to.active_element == button, "the button takes no focus")
    button.send_keys(Keys.ENTER)
    wait_for_badge(driver, second["id"], "not delivered")
    check(library.report(second["id"])["status"] == "-", "report after non-delivery")

    # A fault set on the page fails the next send with the library's code.
    Select(driver.find_element(By.ID, "fault-kind")).select_by_value("http_500")
    count = driver.find_element(By.ID, "fault-count")
    count.clear()
    count.send_keys("1")
    driver.find_element(By.ID, "fault-set").click()
    WebDriverWait(driver, WAIT_SECONDS).until(
        EC.text_to_be_present_in_element((By.ID, "fault-current"), "http_500"))
    faulted = library.send("601234569", b"Ahoj")
    check(faulted["code"] == 500, f"send under the fault: {faulted}")
    WebDriverWait(driver, WAIT_SECONDS).until(
        EC.text_to_be_present_in_element((By.ID, "fault-current"), "none"))
    check(library.send("601234569", b"Ahoj")["code"] == 0, "the fault did not clear itself")

    # Czech text sent as raw UTF-8 shows as UTF-8, with the raw-bytes warning.
    czech_id = send_raw(port, ca_file, "601234570", CZECH)
    czech = message_item(driver, czech_id)
    shown = czech.find_element(By.CSS_SELECTOR, ".bubble").text
    check(shown == CZECH, f"Czech text shown as {shown!r}")
    check(f"{len(CZECH)} characters" in czech.text, czech.text)
    check("raw bytes above 0x7F" in czech.text, f"no warning: {czech.text}")

    driver.save_screenshot(os.path.join(output_dir, "inbox-page.png"))

    # Credit edited on the page is what the account then has.
    credit = driver.find_element(By.ID, "credit-kiwi")
    credit.clear()
    check(not driver.execute_script("return arguments[0].form.checkValidity();", credit),
          "an empty credit field would be saved as 0")
    credit.send_keys("500" + Keys.ENTER)
    after = None
    for _ in range(WAIT_SECONDS * 10):
        api = json.loads(http_get(ui + "api/v1/accounts"))
        if api[0]["credit"] == 500:
            after = api[0]["credit"]
            break
        time.sleep(0.1)
    check(after == 500, "the credit was not saved")

    # Every control has a label.
    unlabelled = driver.execute_script(
        "return [...document.querySelectorAll('input, select')]"
        ".filter(c => c.labels.length === 0).map(c => c.id || c.name);")
    check(unlabelled == [], f"controls without a label: {unlabelled}")

    # Live messages beyond the first load's 200 push the oldest out of the list.
    last_id = None
    for i in range(200):
        last_id = send_raw(port, ca_file, "601234570", f"Zprava {i}")
    message_item(driver, last_id)
    shown = len(driver.find_elements(By.CSS_SELECTOR, "#message-list > li"))
    check(shown == 200, f"{shown} messages in the list")
    check(not driver.find_elements(By.CSS_SELECTOR, f'li[data-id="{sent["id"]}"]'),
          "the oldest message is still shown")

    # "Clear all" empties the list.
    driver.find_element(By.ID, "clear-all").click()
    WebDriverWait(driver, WAIT_SECONDS).until(
        lambda d: not d.find_elements(By.CSS_SELECTOR, "#message-list li"))


def http_get(url):
    host_port = url.split("//")[1].split("/")[0]
    path = "/" + url.split("//")[1].split("/", 1)[1]
    connection = http.client.HTTPConnection(host_port, timeout=10)
    connection.request("GET", path)
    body = connection.getresponse().read().decode()
    connection.close()
    return body


def main(argv):
    sandbox, client, chromedriver, chromium, output_dir = argv[1:6]
    os.makedirs(output_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="kalvex-inbox-page-")
    state_dir = os.path.join(work, "state")
    os.mkdir(state_dir)
    process = driver = None
    try:
        process, port, ca_file, ui = start_sandbox(sandbox, state_dir)
        driver = start_browser(chromedriver, chromium, os.path.join(work, "profile"))
        failure = None
        try:
            run(driver, Library(client, port, ca_file), port, ca_file, ui, output_dir)
        except Exception as error:  # noqa: BLE001 - reported with the console below
            failure = error
            driver.save_screenshot(os.path.join(output_dir, "inbox-page-failure.png"))
        console = driver.get_log("browser")
        with open(os.path.join(output_dir, "inbox-page-console.log"), "w") as log:
            for entry in console:
                log.write(f"{entry['level']} {entry['message']}\n")
        errors = [entry for entry in console if entry["level"] == "SEVERE"]
        if failure is not None:
            raise failure
        check(errors == [], f"console errors: {errors}")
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
