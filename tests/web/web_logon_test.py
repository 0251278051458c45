#!/usr/bin/env python3
"""Log-on, server status, processing control and log-off in the browser,
against an engine in normal mode on the test domain controller."""
import os
import re
import time
import urllib.parse

import qvweb
from qvweb import rawhttp

HOSTILE_REASON = "<img src=x onerror=alert(1)>&"


class LogOnTest(qvweb.WebTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.engine = cls.start_class_engine()
        cls.account, cls.password = cls.make_admin_user(cls.engine)

    def log_on_as_admin(self, page, calling_page=None):
        return self.log_on(page, self.engine, self.account, self.password, calling_page)

    def test_member_of_nested_group_sees_framed_status_page(self):
        page = self.new_page()
        self.log_on_as_admin(page)
        self.assertOnPage(page, "ServerStatus.html")
        page.screenshot("status")
        page.assert_clean()
        user = self.account.split("\\")[1]
        self.assertIn(user.lower(), page.text("#UserName").lower())
        self.assertEqual(page.text("#PageTitle"), "Server Status")
        self.assertRegex(page.text("#Footer"), r"version \S+")
        self.assertEqual(page.text("#ProcessingState"), "Processing Events")
        self.assertTrue(page.text("#QVAdminsGroup").endswith(self.engine.admins_group))
        # The frame's menu and no message box while there is no message.
        self.assertIsNotNone(page.text("#Sidebar a.menu[href='/QV/StopProcessingEvents.html']"))
        self.assertFalse(page.evaluate("document.getElementById('ErrorMessage').offsetHeight > 0"))

    def test_refused_log_ons_show_their_message_on_the_log_on_page(self):
        admin, admin_password = self.admin_account()
        cases = [
            ("domain-admin-outside-group", admin, admin_password, "Login Failure: This user is not a Quorvane admin."),
            ("wrong-password", self.account, self.password + "x", "Login Failure: Invalid username or password."),
            ("empty-name", "", self.password, "Please enter a valid username."),
        ]
        for label, account, password, message in cases:
            with self.subTest(label):
                page = self.new_page()
                page.open(self.engine.url("/QV/login.html"))
                page.submit("#LoginForm", {"Admin": account, "Password": password})
                page.screenshot(label)
                self.assertOnPage(page, "login.html")
                self.assertEqual(page.text("#ErrorMessage"), message)
                self.assertIsNone(page.evaluate("document.cookie.match(/Token=/)"))
                page.assert_clean()

    def test_stop_with_markup_in_reason_then_start_from_menu(self):
        page = self.new_page()
        self.log_on_as_admin(page)
        self.open_and_screenshot(page, self.engine.url("/QV/StopProcessingEvents.html"), "stop-form")
        page.submit("#StopForm", {"Reason": HOSTILE_REASON})
        page.screenshot("stopped")
        self.assertOnPage(page, "ServerStatus.html")
        self.assertEqual(page.text("#ProcessingState"), "Not Processing Events")
        self.assertEqual(page.text("#ProcessingReason"), HOSTILE_REASON)
        self.assertEqual(page.evaluate("document.querySelectorAll('#MainContent img').length"), 1)
        page.assert_clean()  # no dialog, no load of "x"

        page.click("#Sidebar a[data-submit-form]")
        page.screenshot("started")
        self.assertOnPage(page, "ServerStatus.html")
        self.assertEqual(page.text("#ProcessingState"), "Processing Events")
        self.assertIsNotNone(page.text("#Sidebar a.menu[href='/QV/StopProcessingEvents.html']"))
        page.assert_clean()

    def test_monitor_tags_filled_only_for_exactly_one_monitor(self):
        page = self.new_page()
        self.log_on_as_admin(page)
        status = self.engine.url("/QV/ServerStatus.html")
        unfilled = "document.querySelector('#MonitoredDomain monitoreddomain') !== null"

        self.open_and_screenshot(page, status, "no-monitor")
        self.assertTrue(page.evaluate(unfilled))

        self.assertTrue(self.engine.heartbeat(name="DC1", guid="{7E57A0A0-0000-4000-8000-0000000000A1}"))
        self.open_and_screenshot(page, status, "one-monitor")
        self.assertFalse(page.evaluate(unfilled))
        self.assertEqual(page.text("#MonitoredDomain"), self.dc["BASE_DN"])
        self.assertEqual(page.text("#LastEventReceived"), "None")
        self.assertEqual(page.text("#EventCount"), "0")

        self.assertTrue(self.engine.heartbeat(name="DC2", guid="{7E57A0A0-0000-4000-8000-0000000000A2}",
                                              domain="DC=second,DC=test"))
        self.open_and_screenshot(page, status, "two-monitors")
        self.assertTrue(page.evaluate(unfilled))

    def test_log_off_ends_the_session(self):
        page = self.new_page()
        self.log_on_as_admin(page)
        token = next(c["value"] for c in page.cookies() if c["name"] == "Token")
        page.click("#UserBox button[type=submit]")
        page.screenshot("logged-off")
        self.assertOnPage(page, "login.html")
        page.assert_clean()
        self.assertNotIn("Token", [c["name"] for c in page.cookies()])
        # The old token opens no page any more.
        for name in ("ServerStatus.html", "StopProcessingEvents.html"):
            response = rawhttp.request(self.engine.https_port, "GET", "/QV/" + name, tls=True,
                                       cookies={"Token": token})
            self.assertEqual(response.status, 200)
            self.assertTrue(rawhttp.redirect_target(response).startswith("/QV/login.html"), name)


class SessionTimeoutTest(qvweb.WebTest):
    def test_idle_session_returns_to_the_page_after_a_new_log_on(self):
        engine, page = self.start_engine_and_log_on(settings={"UserSessionTimeout": 5})
        account, password = engine.account
        time.sleep(6.5)  # idle beyond the session time-out
        target = engine.url("/QV/StopProcessingEvents.html?t=1")
        self.open_and_screenshot(page, target, "expired")
        self.assertOnPage(page, "login.html")
        self.assertEqual(page.text("#ErrorMessage"), "Your session has expired.")
        page.submit("#LoginForm", {"Admin": account, "Password": password})
        page.screenshot("back")
        self.assertEqual(page.url(), target)
        page.assert_clean()


class LogOnThrottleTest(qvweb.WebTest):
    """An engine of its own: the throttle counts every failure from this address."""

    def test_failures_make_attempts_wait_and_a_success_resets(self):
        engine = self.start_engine()
        account, password = self.make_admin_user(engine)

        def message(response):
            return rawhttp.error_box(engine.https_port, response) or ""
        for i in range(5):  # the free failures
            token, response = self.raw_log_on(engine, account, f"{password}x{i}")
            self.assertIsNone(token)
            self.assertIn("Invalid username or password", message(response), i)
        # Now even the right password waits, answered on the log-on page with
        # the wait; the directory is not asked. The refused attempt counts for
        # the address: the sixth failure's delay is told.
        token, response = self.raw_log_on(engine, account, password)
        self.assertIsNone(token)
        self.assertTrue((rawhttp.redirect_target(response) or "").startswith("/QV/login.html"))
        told = re.search(r"Too many failed log-ons\. Please wait ([34]) seconds, then try again\.$", message(response))
        self.assertIsNotNone(told, message(response))
        log, line = os.path.join(engine.log_dir, "qvengine-ad.log"), f"{account} [127.0.0.1] LOGIN THROTTLED"
        deadline = time.monotonic() + 30
        while line not in open(log, errors="replace").read():
            self.assertLess(time.monotonic(), deadline, f"no '{line}' in {log}")
            time.sleep(0.2)
        # After the wait told the right password logs on, and clears the count.
        time.sleep(int(told.group(1)))
        token, response = self.raw_log_on(engine, account, password)
        self.assertIsNotNone(token, message(response))
        token, response = self.raw_log_on(engine, account, password + "x")
        self.assertIsNone(token)
        self.assertIn("Invalid username or password", message(response))


if __name__ == "__main__":
    qvweb.main()
