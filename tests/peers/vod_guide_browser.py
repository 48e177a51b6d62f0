#!/usr/bin/python3
"""Drives the panel's VOD guide page in headless Chromium over the DevTools pipe, as a user would.

Usage: vod_guide_browser.py --url URL [--blocked] [--shot FILE] -- CHROMIUM [FLAGS...]
  URL        the page's keyed address (the panel's visit key gives the cookie, then the page)
  --blocked  the page's local storage throws on every use, as in a profile that blocks site data
  --shot     a PNG of the page at 400 px wide
The window is 400 px wide. Prints one line per step:
  "load a=<0|1> b=<0|1> sideways=<1 when the page is wider than its window> width=<innerWidth> title=<title>"
  "clicked a=.. b=.. stored=<the stored text>"  (not with --blocked: both ticks clicked)
  "reload a=.. b=.."                             (after a reload)
  "errors <count of script exceptions>"
  "shot <file>", then "done"; "fail <why>" and exit 1 on a failure.
"""
import argparse
import base64
import json
import os
import select
import subprocess
import sys
import time

BLOCK_STORAGE = """Object.defineProperty(window, 'localStorage', {configurable: true, get: function () {
  throw new DOMException('The user blocked site data.', 'SecurityError'); }});"""

STATE = """JSON.stringify({a: document.getElementById('done-a').checked ? 1 : 0,
  b: document.getElementById('done-b').checked ? 1 : 0,
  sideways: document.documentElement.scrollWidth > document.documentElement.clientWidth ? 1 : 0,
  width: window.innerWidth, title: document.title})"""


def fail(why):
    print("fail " + why, flush=True)
    sys.exit(1)


class Pipe:
    def __init__(self, argv):
        to_r, to_w = os.pipe()
        from_r, from_w = os.pipe()

        def fds():
            # Chromium reads fd 3 and writes fd 4; copies first, so that neither end is overwritten.
            a, b = os.dup(to_r), os.dup(from_w)
            os.dup2(a, 3)
            os.dup2(b, 4)

        self.proc = subprocess.Popen(argv + ["--remote-debugging-pipe"], pass_fds=(3, 4, to_r, from_w),
                                     preexec_fn=fds, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_r)
        os.close(from_w)
        self.w, self.r = to_w, from_r
        self.buf = b""
        self.n = 0
        self.events = []

    def read_message(self, deadline):
        while b"\0" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                fail("chromium did not answer")
            ready, _, _ = select.select([self.r], [], [], left)
            if ready:
                chunk = os.read(self.r, 65536)
                if not chunk:
                    fail("chromium closed its pipe")
                self.buf += chunk
        msg, _, self.buf = self.buf.partition(b"\0")
        return json.loads(msg)

    def call(self, method, params=None, session=None, timeout=30):
        self.n += 1
        msg = {"id": self.n, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.w, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            got = self.read_message(deadline)
            if got.get("id") == self.n:
                if "error" in got:
                    fail(method + ": " + json.dumps(got["error"]))
                return got.get("result", {})
            self.events.append(got)

    def wait_event(self, name, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == name:
                    del self.events[i]
                    return e
            self.events.append(self.read_message(deadline))

    def count(self, name):
        return sum(1 for e in self.events if e.get("method") == name)

    def close(self):
        try:
            self.call("Browser.close", timeout=10)
        except SystemExit:
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def main():
    args = sys.argv[1:]
    if "--" not in args:
        fail("usage")
    at = args.index("--")
    p = argparse.ArgumentParser()
    p.add_argument("--url", required=True)
    p.add_argument("--blocked", action="store_true")
    p.add_argument("--shot")
    a = p.parse_args(args[:at])
    b = Pipe(args[at + 1:])
    target = b.call("Target.createTarget", {"url": "about:blank"})["targetId"]
    s = b.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    for m in ("Page.enable", "Runtime.enable"):
        b.call(m, session=s)
    b.call("Emulation.setDeviceMetricsOverride",
           {"width": 400, "height": 900, "deviceScaleFactor": 1, "mobile": False}, session=s)
    if a.blocked:
        b.call("Page.addScriptToEvaluateOnNewDocument", {"source": BLOCK_STORAGE}, session=s)

    def state():
        v = b.call("Runtime.evaluate", {"expression": STATE, "returnByValue": True}, session=s)
        if "exceptionDetails" in v:
            fail("the page's ticks are missing")
        return json.loads(v["result"]["value"])

    def evaluate(expr):
        return b.call("Runtime.evaluate", {"expression": expr, "returnByValue": True}, session=s)["result"].get("value")

    b.call("Page.navigate", {"url": a.url}, session=s)
    b.wait_event("Page.loadEventFired")
    st = state()
    print("load a=%d b=%d sideways=%d width=%d title=%s" % (st["a"], st["b"], st["sideways"], st["width"], st["title"]),
          flush=True)
    if not a.blocked:
        evaluate("document.getElementById('done-a').click(); document.getElementById('done-b').click(); 1")
        stored = evaluate("window.localStorage.getItem('kv_vodguide_done')")
        st = state()
        print("clicked a=%d b=%d stored=%s" % (st["a"], st["b"], stored), flush=True)
    else:
        evaluate("document.getElementById('done-a').click(); 1")  # saving fails quietly
    b.call("Page.reload", session=s)
    b.wait_event("Page.loadEventFired")
    st = state()
    print("reload a=%d b=%d" % (st["a"], st["b"]), flush=True)
    print("errors %d" % b.count("Runtime.exceptionThrown"), flush=True)
    if a.shot:
        shot = b.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True}, session=s)
        with open(a.shot, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        print("shot " + a.shot, flush=True)
    b.close()
    print("done", flush=True)


if __name__ == "__main__":
    main()
