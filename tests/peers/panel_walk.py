"""Walks the receiver's panel page in headless Chromium as a user would, driven by a step file.

Usage: panel_walk.py STEPS_FILE CHROMIUM_FLAG...

One step a line, words separated by a tab:
  open<TAB>URL                  load the address
  code<TAB>ID                   wait until the element shows six digits; print "code <digits>"
  wait<TAB>ID<TAB>TEXT          wait until the element's text holds TEXT; print "seen <ID> <text>"
  waitfile<TAB>PATH             wait until the file exists (the test's signal that it did its part)
  set<TAB>ID<TAB>VALUE          type a value into an input (or choose an option of a select)
  click<TAB>ID                  click the element
  hold<TAB>ID<TAB>MS            press the element for MS milliseconds and let go
  clickpeer<TAB>NAME<TAB>CLASS  click the button of that class in the paired PC row of that name
  count<TAB>CSS<TAB>N            the page has exactly N elements that match the selector
  shot<TAB>PATH                 save a screenshot
  pick<TAB>ID<TAB>TEXT          wait until the select has an option whose text holds TEXT and choose it
  shotof<TAB>ID<TAB>PATH        scroll the element into view and save a screenshot of it alone, after
                                checking that nothing in it reaches past its right edge (cut off) and
                                that no picture in it failed to load (broken); "shot PATH"
Every wait gives up after 60 s: "fail <step>" with what the element showed, and exit code 1.
The page's texts are read as text (textContent), the way a user reads them.
"""
import os
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

WAIT_S = 60

# What a person would see as wrong in a card: a shown element whose right edge lies past the
# card's (cut off, or a sideways scroll), or a shown picture that did not load (a broken image).
CUT_OR_BROKEN = """
const card = arguments[0], edge = card.getBoundingClientRect().right + 0.5;
for (const e of card.querySelectorAll('*')) {
  const r = e.getBoundingClientRect();
  if (r.width === 0 && r.height === 0) continue;
  if (r.right > edge) return 'cut off: ' + e.tagName + '#' + e.id + ' ' + (e.textContent || '').slice(0, 60);
  if (e.tagName === 'IMG' && !(e.complete && e.naturalWidth > 0)) return 'broken picture: #' + e.id;
}
return card.scrollWidth > card.clientWidth + 1 ? 'scrolls sideways' : '';
"""


def out(line):
    print(line, flush=True)


def text_of(driver, element_id):
    try:
        return driver.execute_script(
            "const e = document.getElementById(arguments[0]); return e ? e.textContent : null;", element_id)
    except Exception as e:  # the page is loading
        return "<%s>" % type(e).__name__


def until(check):
    end = time.monotonic() + WAIT_S
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    return None


def main():
    steps = [l.rstrip("\n").split("\t") for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    options.add_argument("--headless=new")
    options.add_argument("--window-size=1000,1600")
    for flag in sys.argv[2:]:
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        for step in steps:
            kind = step[0]
            if kind == "open":
                driver.get(step[1])
                out("opened")
            elif kind == "code":
                found = until(lambda: (lambda t: t if t and len(t) == 6 and t.isdigit() else None)(
                    text_of(driver, step[1])))
                if not found:
                    out("fail code %s" % text_of(driver, step[1]))
                    return 1
                out("code " + found)
            elif kind == "wait":
                if not until(lambda: step[2] in (text_of(driver, step[1]) or "")):
                    out("fail wait %s %r showed %r" % (step[1], step[2], text_of(driver, step[1])))
                    return 1
                out("seen %s %s" % (step[1], text_of(driver, step[1])))
            elif kind == "waitfile":
                if not until(lambda: os.path.exists(step[1])):
                    out("fail waitfile " + step[1])
                    return 1
            elif kind == "set":
                e = driver.find_element(By.ID, step[1])
                if e.tag_name == "select":
                    Select(e).select_by_value(step[2])
                else:
                    e.clear()
                    e.send_keys(step[2])
            elif kind == "click":
                driver.find_element(By.ID, step[1]).click()
            elif kind == "hold":
                ActionChains(driver).click_and_hold(driver.find_element(By.ID, step[1])).pause(
                    int(step[2]) / 1000.0).release().perform()
            elif kind == "clickpeer":
                def button():
                    for li in driver.find_elements(By.CSS_SELECTOR, "#peers li"):
                        name = li.find_element(By.CLASS_NAME, "peer-name").get_attribute("textContent")
                        if name.split(" (active)")[0] == step[1]:
                            found = li.find_elements(By.CLASS_NAME, step[2])
                            if found:
                                return found[0]
                    return None
                b = until(button)
                if not b:
                    out("fail clickpeer %s %s" % (step[1], step[2]))
                    return 1
                b.click()
            elif kind == "count":
                n = len(driver.find_elements(By.CSS_SELECTOR, step[1]))
                if n != int(step[2]):
                    out("fail count %s %d" % (step[1], n))
                    return 1
            elif kind == "pick":
                def option():
                    try:
                        for o in Select(driver.find_element(By.ID, step[1])).options:
                            if step[2] in o.get_attribute("textContent"):
                                return o
                    except Exception:  # the page is loading
                        return None
                    return None
                o = until(option)
                if not o:
                    out("fail pick %s %r" % (step[1], step[2]))
                    return 1
                Select(driver.find_element(By.ID, step[1])).select_by_visible_text(o.get_attribute("textContent"))
                out("picked %s %s" % (step[1], o.get_attribute("textContent")))
            elif kind == "shotof":
                e = driver.find_element(By.ID, step[1])
                driver.execute_script("arguments[0].scrollIntoView({block: 'start'});", e)
                trouble = driver.execute_script(CUT_OR_BROKEN, e)
                if trouble:
                    out("fail shotof %s: %s" % (step[1], trouble))
                    return 1
                e.screenshot(step[2])
                out("shot " + step[2])
            elif kind == "shot":
                driver.save_screenshot(step[1])
                out("shot " + step[1])
            else:
                out("fail unknown step " + kind)
                return 1
        out("walked")
        return 0
    finally:
        driver.quit()


if __name__ == "__main__":
    sys.exit(main())
