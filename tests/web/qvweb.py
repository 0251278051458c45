"""What a web test needs, in one place (see tests/web/README.md).

    class MyPageTest(qvweb.WebTest):
        def test_something(self):
            engine, page = self.start_engine_and_log_on()
            self.open_and_screenshot(page, engine.url("/QV/MyPage.html"), "my-page")
            ...

`WebTest` owns one Chromium per test class and cleans up every engine it
started; `start_engine_and_log_on` starts the engine on the test domain
controller and logs an administrator on through the log-on page;
`open_and_screenshot` opens a URL, waits for the page to settle, writes a
screenshot to <build>/test-artifacts/web/<test>/ and fails on any script
error, failed load, CSP violation or unexpected dialog. A page that saw a CSP
violation fails its test when the test ends, whatever else it checked.
"""
import html
import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import rawhttp  # noqa: E402
from chromium import Browser, Page  # noqa: E402
from qvengine import Engine, TestDC  # noqa: E402

__all__ = ["WebTest", "Engine", "TestDC", "rawhttp", "main"]


def artifacts_root():
    return os.environ.get("QV_WEB_ARTIFACTS") or os.path.join(os.getcwd(), "test-artifacts", "web")


class WebTest(unittest.TestCase):
    """Base class of the web tests: a browser per class, engines cleaned up after each test."""

    browser = None

    @classmethod
    def setUpClass(cls):
        cls.dc = TestDC()
        cls.artifacts = artifacts_root()
        cls.browser = Browser(cls.artifacts)

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.close()

    def new_page(self):
        """A fresh tab (cookies are shared by the browser: use one WebTest class per session scheme)."""
        page = self.browser.new_page(self.id().rsplit(".", 1)[-1])
        self.browser.artifacts_dir = os.path.join(self.artifacts, self._testMethodName)
        os.makedirs(self.browser.artifacts_dir, exist_ok=True)
        self.addCleanup(self._close_page, page)
        return page

    def _close_page(self, page):
        # Every page a test opened, pop-ups too, ends without a CSP violation,
        # also where the test checked nothing else of it.
        try:
            page.assert_csp_clean()
        finally:
            try:
                self.browser.send("Target.closeTarget", {"targetId": page.target})
            except Exception:  # the browser may be gone after a failure; tearDownClass reports that
                pass

    def start_engine(self, **options):
        """Starts an engine (options of qvengine.Engine) that is stopped and removed after the test."""
        engine = Engine(self._testMethodName, dc=self.dc, **options)
        self.addCleanup(engine.cleanup)
        engine.start()
        return engine

    @classmethod
    def start_class_engine(cls, **options):
        """Starts an engine shared by the tests of the class, stopped after the last of them."""
        engine = Engine(cls.__name__, dc=cls.dc, **options)
        cls.addClassCleanup(engine.cleanup)
        return engine.start()

    @classmethod
    def admin_account(cls):
        """The domain administrator as the log-on form takes it: (DOMAIN\\name, password)."""
        return f"{cls.dc.netbios}\\{cls.dc['ADMIN_NAME']}", cls.dc["ADMIN_PASSWORD"]

    def start_engine_and_log_on(self, account=None, password=None, **options):
        """Starts an engine and logs on through login.html in a new tab; returns (engine, page).

        Without an account, a user made for this engine in a group nested in
        the engine's administrators group logs on (in Setup Mode: the domain
        administrator); `engine.account` keeps (account, password). The page
        ends on the page the log-on led to."""
        engine = self.start_engine(**options)
        if account is None:
            if engine.setup_mode:
                account, password = self.admin_account()
            else:
                account, password = self.make_admin_user(engine)
        engine.account = (account, password)
        page = self.new_page()
        self.log_on(page, engine, account, password)
        return engine, page

    @classmethod
    def make_admin_user(cls, engine):
        """A user in a group nested in the engine's administrators group; returns (DOMAIN\\name, password).
        The objects are deleted after the test class."""
        nested, user = engine.tag + "nst", engine.tag + "usr"
        password = "Pw-" + engine.tag + "-7x!Q"
        cls.addClassCleanup(cls.dc.delete, cls.dc.users_dn(nested))
        cls.addClassCleanup(cls.dc.delete, cls.dc.users_dn(user))
        cls.dc.add_group(nested, member_of=[engine.admins_group])
        cls.dc.add_user(user, password, member_of=[nested])
        return f"{cls.dc.netbios}\\{user}", password

    def log_on(self, page, engine, account, password, calling_page=None, tls=None):
        """Fills and sends the log-on form; returns the URL the browser ended on."""
        url = engine.url("/QV/login.html" + (f"?r={calling_page}" if calling_page else ""), tls)
        self.open_and_screenshot(page, url, "login")
        return page.submit("#LoginForm", {"Admin": account, "Password": password})

    @staticmethod
    def raw_log_on(engine, account, password, calling_page="", tls=None):
        """Logs on with one raw POST to AuthUser.Action, as the log-on form does.

        Returns (session token or None, the response); the session's form
        token is read from a page with `form_token`."""
        tls = engine.https if tls is None else tls
        port = engine.https_port if tls else engine.http_port
        origin = engine.url("", tls)
        # A log-on binds and expands the account's groups in the directory:
        # on a loaded two-core run that took longer than the default 30 s.
        response = rawhttp.request(port, "POST", "/QV/AuthUser.Action", tls=tls,
                                   headers={"Origin": origin, "Referer": origin + "/QV/login.html"},
                                   form={"Admin": account, "Password": password, "CallingPage": calling_page},
                                   timeout=120)
        token = response.cookies().get("Token")
        return (token[0] if token and token[0] else None), response

    @staticmethod
    def form_token(response):
        """The FormToken value of the first POST form of a page answer (None when it has none)."""
        match = re.search(r'name=["\']FormToken["\'][^>]*value=["\']([^"\']*)', response.text())
        return match.group(1) if match else None

    def open_and_screenshot(self, page, url, label, expect_status=None):
        """Opens a URL, waits until it settled, screenshots it and fails on any breakage; returns the final URL."""
        final = page.open(url, expect_status=expect_status)
        page.screenshot(label)
        page.assert_clean()
        return final

    def open_popup(self, page, selector, label, timeout=None):
        """Clicks an element that opens a window of its own (window.open, or a form aimed at a named window),
        waits until that window rests on its page, screenshots it and returns it as a page.

        The click carries a user gesture, as a user's does, so the browser lets the window open."""
        def page_targets():
            return {t["targetId"] for t in self.browser.send("Target.getTargets")["targetInfos"]
                    if t["type"] == "page"}
        before = page_targets()
        page.send("Runtime.evaluate", {"expression": f"document.querySelector({json.dumps(selector)}).click()",
                                       "userGesture": True})
        timeout = timeout or self.browser.timeout
        deadline = time.monotonic() + timeout
        while not (page_targets() - before):
            if time.monotonic() > deadline:
                raise AssertionError(f"{page.name}: no window opened by {selector} within {timeout:.0f} s; "
                                     f"problems: {page.problems}")
            time.sleep(0.05)
        target = sorted(page_targets() - before)[0]
        session = self.browser.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        popup = Page(self.browser, target, session, label)
        self.addCleanup(self._close_page, popup)
        popup._wait(lambda: popup._settled(away_from_blank=True),
                    f"the window of {selector} to load", timeout)
        popup.screenshot(label)
        return popup

    def assertOnPage(self, page, name):
        """The browser shows /QV/<name> (query ignored)."""
        path = re.sub(r"^https?://[^/]+", "", page.url()).split("?")[0]
        self.assertEqual(path, "/QV/" + name, f"on {page.url()}")

    @staticmethod
    def unescape(text):
        return html.unescape(text)


def main():
    unittest.main(verbosity=2)
