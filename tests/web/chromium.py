"""Headless Chromium driven over the DevTools protocol on a pipe.

Chromium runs with --remote-debugging-pipe: it reads commands from file
descriptor 3 and writes answers and events to descriptor 4, each message one
JSON text ended by a NUL byte. Nothing listens on a port.

    with Browser(artifacts_dir) as browser:
        page = browser.new_page()
        page.open("http://127.0.0.1:8080/QV/login.html")
        page.screenshot("login")
        page.assert_clean()

Every page records what a user would see as breakage: a script error or
console error, a resource that failed to load or answered 4xx/5xx, and any
dialog (alert, confirm, prompt: a dialog nobody asked for is the sign of
injected script). `assert_clean` fails on any of them. A Content Security
Policy violation (an inline script, handler, javascript: link or style
attribute the page's policy refused) is breakage on every page, an error
page opened on purpose too; `assert_csp_clean` fails on those alone.
"""
import base64
import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

# Every engine of the tests serves HTTPS with a self-signed certificate of its
# own: the browser trusts them from its start, in every window. The same
# setting sent over DevTools on the browser connection missed one pop-up
# (window.open) in a few, which then showed a certificate error page.
CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run",
    "--disable-component-update", "--disable-sync", "--remote-debugging-pipe", "--window-size=1280,900",
    "--disable-features=Translate,MediaRouter,OptimizationHints", "--password-store=basic",
    "--use-mock-keychain", "--no-default-browser-check", "--ignore-certificate-errors", "about:blank",
]


def chromium_program():
    for candidate in ("/usr/lib/chromium/chromium", shutil.which("chromium") or "", shutil.which("chromium-browser")
                      or ""):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    raise RuntimeError("chromium is not installed (tools/setup installs it)")


class ProtocolError(RuntimeError):
    pass


# How long one DevTools command may take before it counts as lost, and the
# default deadline of a page's waits. A loaded two-core machine running the
# suite beside the engine, the DC and other browsers answers a full-page
# screenshot in tens of seconds now and then; QV_WEB_TIMEOUT overrides it.
DEFAULT_TIMEOUT = float(os.environ.get("QV_WEB_TIMEOUT") or 120)


class Browser:
    """One Chromium process; pages are its targets."""

    def __init__(self, artifacts_dir, timeout=None):
        self.artifacts_dir = artifacts_dir
        self.timeout = timeout or DEFAULT_TIMEOUT
        self._next_id = 0
        self._answers = {}
        self._abandoned = set()  # ids of commands whose answer came too late to be read
        self._events = []  # (session id, method, params)
        self._cond = threading.Condition()
        self._closed = False
        self._profile = tempfile.mkdtemp(prefix="qv-chromium-")
        os.makedirs(artifacts_dir, exist_ok=True)
        cmd_r, cmd_w = os.pipe()
        ans_r, ans_w = os.pipe()
        # Keep the child's ends clear of 3 and 4 before they are moved there.
        child_in = fcntl.fcntl(cmd_r, fcntl.F_DUPFD_CLOEXEC, 10)
        child_out = fcntl.fcntl(ans_w, fcntl.F_DUPFD_CLOEXEC, 10)
        os.close(cmd_r)
        os.close(ans_w)

        def wire_pipe():
            os.dup2(child_in, 3)
            os.dup2(child_out, 4)

        self._log = open(os.path.join(artifacts_dir, "chromium.log"), "wb")
        self._process = subprocess.Popen(
            [chromium_program(), f"--user-data-dir={self._profile}"] + CHROMIUM_FLAGS, stdin=subprocess.DEVNULL,
            stdout=self._log, stderr=subprocess.STDOUT, preexec_fn=wire_pipe, close_fds=False)
        os.close(child_in)
        os.close(child_out)
        self._writer = os.fdopen(cmd_w, "wb", buffering=0)
        self._reader = os.fdopen(ans_r, "rb", buffering=0)
        self._thread = threading.Thread(target=self._read_loop, daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _read_loop(self):
        buffer = b""
        while True:
            chunk = self._reader.read(65536)
            if not chunk:
                break
            buffer += chunk
            while b"\0" in buffer:
                raw, buffer = buffer.split(b"\0", 1)
                message = json.loads(raw)
                with self._cond:
                    if "id" in message:
                        if message["id"] in self._abandoned:
                            self._abandoned.discard(message["id"])
                        else:
                            self._answers[message["id"]] = message
                    else:
                        self._events.append((message.get("sessionId"), message["method"], message.get("params", {})))
                    self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def send(self, method, params=None, session=None, timeout=None):
        with self._cond:
            self._next_id += 1
            ident = self._next_id
        message = {"id": ident, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self._writer.write(json.dumps(message).encode() + b"\0")
        limit = timeout or self.timeout
        deadline = time.monotonic() + limit
        with self._cond:
            while ident not in self._answers:
                left = deadline - time.monotonic()
                if self._closed:
                    raise ProtocolError(f"no answer to {method}: the browser is gone")
                if left <= 0:
                    self._abandoned.add(ident)
                    raise ProtocolError(f"no answer to {method} within {limit:.0f} s")
                self._cond.wait(left)
            answer = self._answers.pop(ident)
        if "error" in answer:
            raise ProtocolError(f"{method}: {answer['error'].get('message')}")
        return answer.get("result", {})

    def take_events(self, session):
        with self._cond:
            mine = [(m, p) for s, m, p in self._events if s == session]
            self._events = [e for e in self._events if e[0] != session]
        return mine

    def new_page(self, name=None):
        # A window of its own, not a tab: a page behind another tab is hidden, and a screenshot of a hidden
        # page waited out the whole time-out on a loaded machine.
        target = self.send("Target.createTarget", {"url": "about:blank", "newWindow": True})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        return Page(self, target, session, name)

    def close(self):
        if self._process.poll() is None:
            try:
                self.send("Browser.close", timeout=5)
            except (ProtocolError, OSError):
                pass
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        for f in (self._writer, self._reader, self._log):
            try:
                f.close()
            except OSError:
                pass
        shutil.rmtree(self._profile, ignore_errors=True)


class Page:
    """One tab. Its problems list collects what assert_clean reports."""

    def __init__(self, browser, target, session, name):
        self.browser = browser
        self.target = target
        self.session = session
        self.name = name or "page"
        self.problems = []
        self.csp_violations = []
        self.dialogs = []
        self._events = []
        self._shots = 0
        self._allowed_status = {}  # URL -> HTTP status a test expects (an error page on purpose)
        self._location = "about:blank"  # the last URL opened or landed on, for error texts
        for domain in ("Page", "Runtime", "Network", "Log"):
            self.send(f"{domain}.enable")

    def send(self, method, params=None, timeout=None):
        """One DevTools command to this page; a failure names the page, where it was and the command."""
        try:
            return self.browser.send(method, params, session=self.session, timeout=timeout)
        except ProtocolError as e:
            raise ProtocolError(f"{self.name} at {self._location}: {e}") from None

    def _collect(self):
        """Moves the browser's new events of this page into its own list, recording problems."""
        for method, p in self.browser.take_events(self.session):
            self._events.append((method, p))
            if method == "Runtime.exceptionThrown":
                d = p["exceptionDetails"]
                self.problems.append(f"script error: {d.get('exception', {}).get('description') or d.get('text')}")
            elif method == "Runtime.consoleAPICalled" and p["type"] in ("error", "assert"):
                self.problems.append("console error: " + " ".join(str(a.get("value", a.get("description")))
                                                                   for a in p["args"]))
            elif method == "Log.entryAdded" and p["entry"].get("source") == "security":
                # Chromium reports what the policy blocked here, with the document's URL.
                violation = f"CSP violation: {p['entry']['text']} ({p['entry'].get('url', '')})"
                self.csp_violations.append(violation)
                self.problems.append(violation)
            elif method == "Log.entryAdded" and p["entry"]["level"] == "error":
                entry = p["entry"]
                if self._allowed_status.get(entry.get("url")) is None:
                    self.problems.append(f"console: {entry['text']} ({entry.get('url', '')})")
            elif method == "Network.responseReceived":
                status, url = p["response"]["status"], p["response"]["url"]
                if status >= 400 and self._allowed_status.get(url) != status:
                    self.problems.append(f"HTTP {status} for {url}")
            elif method == "Network.loadingFailed" and not p.get("canceled"):
                self.problems.append(f"load failed: {p.get('errorText')} ({p.get('type')})")
            elif method == "Page.javascriptDialogOpening":
                self.dialogs.append(p["message"])
                self.problems.append(f"unexpected {p['type']} dialog: {p['message']}")
                self.browser.send("Page.handleJavaScriptDialog", {"accept": False}, session=self.session)

    def _wait(self, predicate, what, timeout=None):
        deadline = time.monotonic() + (timeout or self.browser.timeout)
        while True:
            self._collect()
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.name} at {self._location}: timed out after "
                                     f"{timeout or self.browser.timeout:.0f} s waiting for {what}; "
                                     f"problems: {self.problems}")
            time.sleep(0.05)

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page (JSON-compatible values)."""
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise AssertionError(f"{self.name}: {expression}: {result['exceptionDetails'].get('text')}")
        return result["result"].get("value")

    def url(self):
        self._location = self.evaluate("location.href")
        return self._location

    def _settled(self, away_from_blank=False):
        # A new document (the marker gone), loaded, and no meta refresh about to move on. One evaluation, so
        # that all of it holds for the same document: a new window's about:blank is complete while its first
        # page is still on the way.
        blank = " && location.href !== 'about:blank'" if away_from_blank else ""
        try:
            return self.evaluate("window.__qvMarker === undefined && document.readyState === 'complete' && "
                                 "!document.querySelector('meta[http-equiv=refresh]')" + blank)
        except (AssertionError, ProtocolError):
            return False  # between documents

    def _navigate(self, action, timeout=None, what="the next page to load"):
        """Runs an action that leaves the current document; waits until the browser rests on a page."""
        self.evaluate("window.__qvMarker = 1")
        action()
        self._wait(self._settled, what, timeout)
        return self.url()

    def open(self, url, expect_status=None):
        """Navigates and waits until the page (and any redirect pages after it) has loaded; returns the URL."""
        if expect_status:
            self._allowed_status[url] = expect_status

        def navigate():
            self._location = url
            answer = self.send("Page.navigate", {"url": url})
            if answer.get("errorText"):
                raise AssertionError(f"{self.name}: cannot open {url}: {answer['errorText']}")
        return self._navigate(navigate, what=f"{url} to load")

    def submit(self, form_selector, fields=None, button_selector=None):
        """Fills the form's fields (name -> value) and clicks its submit button; returns the URL landed on."""
        for name, value in (fields or {}).items():
            self.evaluate(f"(() => {{ const e = document.querySelector({json.dumps(form_selector)})"
                          f".elements[{json.dumps(name)}]; e.value = {json.dumps(value)}; return true; }})()")
        return self.click(button_selector or f"{form_selector} [type=submit]")

    def click(self, selector):
        """Clicks an element as a user would (the mouse on its centre) and waits for the next page."""
        # Scrolled into view first: the mouse lands on viewport coordinates, and a long page (a container
        # with many objects) may have the element outside them. A loaded browser may still be laying the
        # page out: wait until the element is there with a size, and take its centre after the scroll.
        box = self._wait(lambda: self.evaluate(
            f"(() => {{ const e = document.querySelector({json.dumps(selector)}); if (!e) return null; "
            "e.scrollIntoView({block: 'center', inline: 'center'}); const r = e.getBoundingClientRect(); "
            "return r.width > 0 && r.height > 0 ? [r.x + r.width / 2, r.y + r.height / 2] : null; })()"),
            f"{selector} to be shown, to click it")

        def press():
            for kind in ("mousePressed", "mouseReleased"):
                self.send("Input.dispatchMouseEvent", {"type": kind, "x": box[0], "y": box[1], "button": "left",
                                                       "clickCount": 1})
        return self._navigate(press, what=f"the page after clicking {selector}")

    def text(self, selector):
        """The visible text of the first element the selector finds (None when there is none)."""
        return self.evaluate(f"(() => {{ const e = document.querySelector({json.dumps(selector)}); "
                             "return e ? e.innerText : null; })()")

    def html(self):
        return self.evaluate("document.documentElement.outerHTML")

    # Taller pages are shot as far as the window shows: a container listing
    # thousands of objects (what other tests left in the test domain) makes a
    # full-page image of tens of megapixels that a loaded browser takes minutes
    # to render, and that shows nothing more to a reader.
    FULL_PAGE_LIMIT = 8000

    def screenshot(self, label):
        """Writes <artifacts>/<nn>-<label>.png (the whole page up to FULL_PAGE_LIMIT px) and returns its path."""
        self._collect()
        self._shots += 1
        try:
            full = (self.evaluate("document.documentElement.scrollHeight") or 0) <= self.FULL_PAGE_LIMIT
        except AssertionError:
            full = False
        # Chromium draws no frames for a hidden page (a tab behind the pop-up it opened): its capture would
        # only time out. The page comes to the front first.
        if self.evaluate("document.visibilityState") != "visible":
            self.send("Page.bringToFront")
            self._wait(lambda: self.evaluate("document.visibilityState") == "visible",
                       f"the page to come to the front for screenshot {label!r}")
        # A loaded browser can drop or delay a capture: one more try before failing.
        for attempt in (1, 2):
            try:
                data = self.send("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": full})["data"]
                break
            except ProtocolError as e:
                if attempt == 2 or "browser is gone" in str(e):
                    raise ProtocolError(f"screenshot {label!r}: {e}") from None
        path = os.path.join(self.browser.artifacts_dir, f"{self._shots:02d}-{label}.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def cookies(self):
        return self.send("Network.getCookies")["cookies"]

    def set_cookie(self, name, value, url):
        self.send("Network.setCookie", {"name": name, "value": value, "url": url})

    def assert_clean(self):
        """Fails when the page had a script error, a failed load, a CSP violation or an unexpected dialog."""
        self._collect()
        if self.problems:
            raise AssertionError(f"{self.name}: " + "; ".join(self.problems))

    def assert_csp_clean(self):
        """Fails when the page's policy refused anything it carried."""
        self._collect()
        if self.csp_violations:
            raise AssertionError(f"{self.name}: " + "; ".join(self.csp_violations))

    def forget_problems(self):
        """Drops what was recorded so far (after a test provoked it on purpose)."""
        self._collect()
        self.problems.clear()
        self.csp_violations.clear()
