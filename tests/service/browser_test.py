#!/usr/bin/env python3
"""The service's main page in a real browser: headless chromium, driven
through its WebDriver (chromedriver), loads "/", types a folder into the
form, submits it, sees "Configuration Saved." and finds the folder on the
next load and in the settings file; at the end the page's terminate link
stops the service.

Between the two, the attacks on the pages that change the service, in the
browser and with curl: a page of another site (on another port) that sends
no referrer and makes the browser ask for submit.php and terminate.php by
image and by fetch; the service's own page reached under a foreign name
that resolves to this machine (DNS rebinding: the browser takes the page,
its form and its token for the foreign site's own); curl with the fetch
metadata of a cross-site request and with a foreign Host. None may change
anything; curl on the machine without them still saves and stops.

Usage: browser_test.py <service program>. Exit code 77 (skipped, with the
reason on the output) when chromium or chromedriver is missing or chromium
cannot start.
"""
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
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
        # "evil.example" resolves to this machine, as a rebinding attacker's
        # name would after its first answer.
        args = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--host-resolver-rules=MAP evil.example 127.0.0.1",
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

    def title(self):
        return self.call("GET", self.s("/title"))

    def click(self, css):
        self.call("POST", self.s("/element/%s/click" % self.find(css)), {})

    def type_into(self, css, text):
        element = self.find(css)
        self.call("POST", self.s("/element/%s/clear" % element), {})
        self.call("POST", self.s("/element/%s/value" % element), {"text": text})

    def quit(self):
        if self.session:
            try:
                self.call("DELETE", self.s(""))
            except Exception:
                pass


ATTACK_PAGE = """<!DOCTYPE html><html><head><meta name="referrer" content="no-referrer">
<title>waiting</title></head><body><script>
let left = 3;
function done() { if (--left == 0) document.title = "done"; }
</script>
<img src="http://127.0.0.1:%(port)d/submit.php?watchchecksumfolders=%%2Fevil%%2Fimage"
     onload="done()" onerror="done()">
<img src="http://127.0.0.1:%(port)d/terminate.php" onload="done()" onerror="done()">
<script>
fetch("http://127.0.0.1:%(port)d/submit.php", {method: "POST", mode: "no-cors",
      body: new URLSearchParams("watchchecksumfolders=/evil/fetch")}).then(done, done);
</script></body></html>
"""


def serve_attack_page(port):
    """Another site: a server on another port of this machine."""
    page = (ATTACK_PAGE % {"port": port}).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    # Threads of their own: a connection the browser opens ahead and never
    # uses holds up nothing.
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def curl(*args):
    """Status code and body of a curl request."""
    out = subprocess.run(["curl", "-s", "-w", "\n%{http_code}"] + list(args),
                         capture_output=True, timeout=30).stdout.decode(errors="replace")
    body, _, code = out.rpartition("\n")
    return int(code or 0), body


def main():
    if len(sys.argv) != 2:
        print("usage: browser_test.py <service program>")
        return 2
    program = sys.argv[1]
    chromium = next((c for c in CHROMIUM_CANDIDATES if os.access(c, os.X_OK)), None)
    driver_program = shutil.which("chromedriver")
    if not chromium or not driver_program or not shutil.which("curl"):
        print("SKIPPED: chromium, chromedriver and curl are needed (scripts/packages-test.txt)")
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

        settings_file = os.path.join(home, ".Vantorell", "VantorellRemoteService.xml")

        def settings():
            return open(settings_file).read()

        def running():
            code, body = curl("http://127.0.0.1:%d/status.php" % port)
            return code == 200 and "Remote Service running" in body

        page = "http://127.0.0.1:%d/" % port
        browser.go(page)
        assert "Vantorell Remote Service 11.14.0, Build 10" in browser.source()
        browser.type_into("textarea[name=watchchecksumfolders]", "/srv/from the browser")
        browser.click("input[type=submit]")
        wait_for(lambda: "Configuration Saved." in browser.source(), 20, "the saved page")
        assert "/srv/from the browser" in browser.source()

        browser.go(page)
        folders = browser.find("textarea[name=watchchecksumfolders]")
        value = browser.call("GET", browser.s("/element/%s/property/value" % folders))
        assert value.strip() == "/srv/from the browser", repr(value)
        assert "/srv/from the browser" in settings(), settings()

        # A page of another site, no referrer, images and a fetch.
        attacker = serve_attack_page(port)
        browser.go("http://127.0.0.1:%d/attack.html" % attacker.server_address[1])
        wait_for(lambda: browser.title() == "done", 20, "the attack page's requests")
        attacker.shutdown()
        assert running(), "a page of another site stopped the service"
        assert "/evil" not in settings(), settings()

        # The service's own page under a foreign name (DNS rebinding): the
        # browser sees one origin, its form and its token, and submits.
        browser.go("http://evil.example:%d/" % port)
        browser.type_into("textarea[name=watchchecksumfolders]", "/rebound")
        browser.click("input[type=submit]")
        wait_for(lambda: "Forbidden" in browser.source() or "Saved" in browser.source(), 20,
                 "the answer to the rebound form")
        assert "Configuration Saved." not in browser.source(), browser.source()
        assert "/rebound" not in settings(), settings()

        # The same with curl; and curl without them still saves.
        submit = "http://127.0.0.1:%d/submit.php" % port
        code, _ = curl("-H", "Sec-Fetch-Site: cross-site", "-d", "watchchecksumfolders=/evil/curl",
                       submit)
        assert code == 403, code
        code, _ = curl("-H", "Host: evil.example:%d" % port,
                       "-H", "Origin: http://evil.example:%d" % port,
                       "-d", "watchchecksumfolders=/evil/rebound", submit)
        assert code == 403, code
        code, _ = curl("-H", "Referer: http://evil.example/", "http://127.0.0.1:%d/terminate.php"
                       % port)
        assert code == 403, code
        assert running()
        assert "/evil" not in settings(), settings()
        code, body = curl("-d", "watchchecksumfolders=/srv/from curl",
                          "http://localhost:%d/submit.php" % port)
        assert code == 200 and "Configuration Saved." in body, (code, body)
        assert "/srv/from curl" in settings(), settings()

        # The page's own terminate link stops the service.
        browser.go(page)
        browser.click("a[href^='terminate.php']")
        wait_for(lambda: "Remote Service stopped." in browser.source(), 20, "the stop page")
        service.wait(15)
        assert service.returncode == 0, service.returncode
        print("PASSED: the form and the link work in chromium and curl; the cross-site and "
              "rebinding attacks were refused")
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
