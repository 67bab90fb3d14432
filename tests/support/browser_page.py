"""What the tests of the web pages share: a headless Chromium driven by
Selenium, waits that find what they read within the same call (so a redraw
never fails a test), the DevTools protocol, the colours' contrast as the page
shows them, and the browser's console read section by section.

The tests put this folder on sys.path and import it."""

import os

from selenium import webdriver
from selenium.common.exceptions import (ElementClickInterceptedException,
                                        ElementNotInteractableException, NoSuchElementException,
                                        StaleElementReferenceException, TimeoutException)
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

WAIT_SECONDS = 20


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def start_browser(chromedriver, chromium, profile_dir):
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--lang=en-GB", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1280,900",
                 f"--user-data-dir={profile_dir}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(chromedriver), options=options)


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


def cdp(driver, command, parameters=None):
    return driver.execute_cdp_cmd(command, parameters or {})


# The contrast of every text the page shows against what it stands on:
# {failures, checked, page (the body's luminance)}.
CONTRAST = """
const channels = (css) => {
  const m = css.match(/rgba?\\(([^)]+)\\)/);
  if (!m) return null;
  const p = m[1].split(/[\\s,\\/]+/).filter(Boolean).map(Number);
  return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
};
const luminance = ([r, g, b]) => {
  const c = [r, g, b].map(v => {
    v /= 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
};
const over = (top, bottom) =>
  top.slice(0, 3).map((v, i) => v * top[3] + bottom[i] * (1 - top[3])).concat(1);
const background = (node) => {
  const layers = [];
  for (let n = node; n; n = n.parentElement) {
    const c = channels(getComputedStyle(n).backgroundColor);
    if (c && c[3] > 0) { layers.push(c); if (c[3] === 1) break; }
  }
  let colour = [255, 255, 255, 1];
  if (!layers.length || layers[layers.length - 1][3] < 1) {
    colour = channels(getComputedStyle(document.documentElement).backgroundColor) || colour;
  }
  for (const layer of layers.reverse()) colour = over(layer, colour);
  return colour;
};
const failures = [];
let checked = 0;
for (const node of document.querySelectorAll('body *')) {
  if (!node.getClientRects().length || getComputedStyle(node).visibility === 'hidden') continue;
  const own = [...node.childNodes].some(c => c.nodeType === 3 && c.textContent.trim()) ||
              (['INPUT', 'SELECT'].includes(node.tagName) && node.value);
  if (!own || node.closest('.visually-hidden')) continue;
  const style = getComputedStyle(node);
  const ink = over(channels(style.color), background(node));
  const back = background(node);
  const [a, b] = [luminance(ink), luminance(back)].sort((x, y) => y - x);
  const ratio = (a + 0.05) / (b + 0.05);
  checked += 1;
  if (ratio < 4.5) failures.push(node.tagName + '.' + node.className + ' "' +
      (node.innerText || node.value || '').slice(0, 30) + '" ' + ratio.toFixed(2));
}
return {failures, checked, page: luminance(background(document.body))};
"""


class Console:
    """The browser's console, read section by section: errors fail the test
    but the network's own in the sections that cut the network."""

    def __init__(self, driver, log_path):
        self.driver, self.log_path, self.allowed = driver, log_path, []
        self.log = open(log_path, "w")

    def allow(self, words):
        self.allowed.append(words)

    def check(self):
        entries = self.driver.get_log("browser")
        for entry in entries:
            self.log.write(f"{entry['level']} {entry['message']}\n")
        self.log.flush()
        errors = [entry["message"] for entry in entries if entry["level"] == "SEVERE" and
                  not any(words in entry["message"] for words in self.allowed)]
        self.allowed = []
        check(errors == [], f"console errors: {errors}")
