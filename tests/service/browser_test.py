#!/usr/bin/env python3
"""The service's main page in a real browser: headless chromium, driven
through its WebDriver (chromedriver), loads "/", types a folder into the
form, submits it, sees "Configuration Saved." and finds the folder on the
next load and in the settings file.

Usage: browser_test.py <service program>. Exit code 77 (skipped, with the
reason on the output) when chromium or chromedriver is missing or chromium
cannot start.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
CHROMIUM_CANDIDATES = ["/usr/lib/chromium/chromium", "/usr/bin/chromium"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class WebDriver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as reply:
            return json.loads(reply.read().decode())["value"]

    def start(self, chromium, profile):
        args = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile]
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": chromium, "args": args}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def s(self, path):
        return "/session/%s%s" % (self.session, path)

    def go(self, url):
        self.call("POST", self.s("/url"), {"url": url})

    def find(self, css):
        found = self.call("POST", self.s("/element"), {"using": "css selector", "value": css})
        return list(found.values())[0]

    def source(self):
        return self.call("GET", self.s("/source"))

    def quit(self):
        if self.session:
            try:
                self.call("DELETE", self.s(""))
            except Exception:
                pass


def main():
    if len(sys.argv) != 2:
        print("usage: browser_test.py <service program>")
        return 2
    program = sys.argv[1]
    chromium = next((c for c in CHROMIUM_CANDIDATES if os.access(c, os.X_OK)), None)
    driver_program = shutil.which("chromedriver")
    if not chromium or not driver_program:
        print("SKIPPED: chromium and chromedriver are needed (scripts/packages.txt)")
        return SKIP

    work = tempfile.mkdtemp(prefix="vantorell-browser-")
    home = os.path.join(work, "home")
    temp = os.path.join(work, "temp")
    os.makedirs(home)
    os.makedirs(temp)
    env = dict(os.environ, HOME=home, TEMP=temp, TMP=temp, TMPDIR=temp)
    output = tempfile.TemporaryFile(dir=work)
    service = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=output,
                               stderr=subprocess.STDOUT, env=env)
    driver_port = free_port()
    driver = subprocess.Popen([driver_program, "--port=%d" % driver_port],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=dict(env, HOME=work))
    browser = WebDriver(driver_port)

    def service_output():
        output.seek(0)
        return output.read().decode(errors="replace")

    try:
        text = wait_for(lambda: "To stop, enter q + Enter." in service_output() and service_output(),
                        30, "the service to start")
        port = int(re.search(r"Active on Port (\d+)", text).group(1))
        # A browser that cannot start here (no display libraries, a sandbox
        # the machine refuses) is a missing tool, not a fault of the page.
        try:
            wait_for(lambda: _driver_ready(driver_port), 20, "chromedriver")
            browser.start(chromium, os.path.join(work, "profile"))
        except Exception as e:
            print("SKIPPED: headless chromium could not start: %s" % e)
            return SKIP

        page = "http://127.0.0.1:%d/" % port
        browser.go(page)
        assert "Vantorell Remote Service 11.14.0, Build 10" in browser.source()
        folders = browser.find("textarea[name=watchchecksumfolders]")
        browser.call("POST", browser.s("/element/%s/clear" % folders), {})
        browser.call("POST", browser.s("/element/%s/value" % folders),
                     {"text": "/srv/from the browser"})
        submit = browser.find("input[type=submit]")
        browser.call("POST", browser.s("/element/%s/click" % submit), {})
        wait_for(lambda: "Configuration Saved." in browser.source(), 20, "the saved page")
        assert "/srv/from the browser" in browser.source()

        browser.go(page)
        folders = browser.find("textarea[name=watchchecksumfolders]")
        value = browser.call("GET", browser.s("/element/%s/property/value" % folders))
        assert value.strip() == "/srv/from the browser", repr(value)

        settings = open(os.path.join(home, ".Vantorell", "VantorellRemoteService.xml")).read()
        assert "/srv/from the browser" in settings, settings
        print("PASSED: the form saved the folder through headless chromium")
        return 0
    finally:
        browser.quit()
        driver.terminate()
        try:
            driver.wait(10)
        except subprocess.TimeoutExpired:
            driver.kill()
        try:
            service.stdin.write(b"q\n")
            service.stdin.flush()
            service.wait(15)
        except Exception:
            service.kill()
        shutil.rmtree(work, ignore_errors=True)


def _driver_ready(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/status" % port, timeout=2) as reply:
            return json.loads(reply.read().decode())["value"].get("ready", False)
    except Exception:
        return False


if __name__ == "__main__":
    sys.exit(main())
