#!/usr/bin/env python3
"""Hostile requests against the web interface, sent raw or through the
browser: sessions and form tokens, cross-site posts, methods, report paths,
injected parameters, an oversized body, cookie flags and the clear listener."""
import os
import urllib.parse

import qvweb
from qvweb import rawhttp

FORGED_TOKEN = "0123456789ABCDEF0123456789ABCDEF"


class HostileTest(qvweb.WebTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.engine = cls.start_class_engine()
        cls.account, cls.password = cls.make_admin_user(cls.engine)
        cls.origin = cls.engine.url("")
        cls.sessions = [cls.open_session() for _ in range(2)]

    @classmethod
    def open_session(cls):
        """A raw session: (Token, its FormToken read from the stop page)."""
        token, response = cls.raw_log_on(cls.engine, cls.account, cls.password)
        assert token, f"log-on refused: {response.status} {response.text()[:300]}"
        page = cls.get("/QV/StopProcessingEvents.html", token)
        form_token = cls.form_token(page)
        assert form_token, "the stop page carries no FormToken"
        return token, form_token

    @classmethod
    def get(cls, path, token=None):
        return rawhttp.request(cls.engine.https_port, "GET", path, tls=True,
                               cookies={"Token": token} if token else None)

    def post(self, path, form, token=None, headers=None):
        return rawhttp.request(self.engine.https_port, "POST", path, tls=True, form=form,
                               cookies={"Token": token} if token else None,
                               headers=headers if headers is not None else {"Origin": self.origin})

    def processing(self):
        body = self.get("/QV/ServerStatus.html", self.sessions[0][0]).text()
        self.assertIn("Processing Events", body)
        return "Not Processing Events" not in body

    def assertSentToLogOn(self, response, what):
        self.assertEqual(response.status, 200, what)
        self.assertTrue((rawhttp.redirect_target(response) or "").startswith("/QV/login.html"),
                        f"{what}: {response.text()[:300]}")

    def test_pages_need_a_live_session(self):
        logged_out, _ = self.raw_log_on(self.engine, self.account, self.password)
        self.post("/QV/Logout.Action", {}, logged_out)
        for label, token in (("none", None), ("forged", FORGED_TOKEN), ("logged out", logged_out)):
            with self.subTest(label):
                self.assertSentToLogOn(self.get("/QV/ServerStatus.html", token), label)
                self.assertSentToLogOn(self.get("/QV/StopProcessingEvents.html?t=1", token), label)

    def test_actions_need_own_form_token_and_own_origin(self):
        (token, form_token), (_, other_form_token) = self.sessions
        stop = "/QV/StopProcessingEvents.Action"
        refused = [
            ("no form token", {"Reason": "hostile"}, {"Origin": self.origin}),
            ("other session's form token", {"Reason": "hostile", "FormToken": other_form_token},
             {"Origin": self.origin}),
            ("foreign origin", {"Reason": "hostile", "FormToken": form_token}, {"Origin": "https://example.org"}),
            ("foreign referer", {"Reason": "hostile", "FormToken": form_token},
             {"Referer": "https://example.org/QV/StopProcessingEvents.html"}),
        ]
        self.assertTrue(self.processing())
        for label, form, headers in refused:
            with self.subTest(label):
                self.assertEqual(self.post(stop, form, token, headers).status, 403)
                self.assertTrue(self.processing())
        # The same post with its own token and origin goes through, and back.
        for expected in (False, True):
            response = self.post(stop, {"Reason": "maintenance", "FormToken": form_token}, token)
            self.assertEqual(rawhttp.redirect_target(response), "ServerStatus.html")
            self.assertEqual(self.processing(), expected)

    def test_pages_are_read_with_get_and_actions_posted(self):
        token, form_token = self.sessions[0]
        self.assertEqual(self.get("/QV/StopProcessingEvents.Action", token).status, 403)
        self.assertEqual(self.post("/QV/ServerStatus.html", {"FormToken": form_token}, token).status, 403)

    def test_wizard_pages_only_in_setup_mode(self):
        response = self.get("/QV/wizard/WizardProxy.html", self.sessions[0][0])
        if response.status == 404:
            self.skipTest("this build has no setup wizard pages")
        self.assertTrue((rawhttp.redirect_target(response) or "").startswith("/QV/ServerStatus.html"))

    def test_reports_stay_in_their_folder_and_need_a_session(self):
        token = self.sessions[0][0]
        log_dir = self.engine.log_dir
        with open(os.path.join(log_dir, "web-test.log"), "w") as f:
            f.write("a report line\n")
        os.symlink(self.engine.facts["SALT_FILE"], os.path.join(log_dir, "salt-link.log"))
        up = os.path.relpath(self.engine.facts["SALT_FILE"], log_dir)
        for path in ("/QV/reports/logs/" + up.replace("/", "%2f"), "/QV/reports/logs/" + up,
                     "/QV/reports/logs/salt-link.log", "/QV/reports/logs/web-test.log%00.txt"):
            with self.subTest(path):
                # The request layer refuses a path that climbs out (400), the router what leads out (404).
                self.assertIn(self.get(path, token).status, (400, 404))
        self.assertEqual(self.get("/QV/reports/logs/web-test.log", token).body, b"a report line\n")
        self.assertSentToLogOn(self.get("/QV/reports/logs/web-test.log"), "report without a session")

    def test_injected_parameters_stay_text_and_redirects_stay_home(self):
        page = self.new_page()
        script = "<script>alert(1)</script>"
        self.open_and_screenshot(page, self.engine.url("/QV/login.html?e=" + urllib.parse.quote(script)),
                                 "script-in-e")
        self.assertEqual(page.text("#ErrorMessage"), "")  # no page shows a message from its URL
        for label, calling_page in (("foreign-site", "https://example.org/"),
                                    ("javascript", "javascript:alert(1)"),
                                    ("quote", "ServerStatus.html?x='><script>alert(2)</script>")):
            with self.subTest(label):
                page = self.new_page()
                self.log_on(page, self.engine, self.account, self.password, urllib.parse.quote(calling_page))
                page.screenshot("after-" + label)
                self.assertOnPage(page, "ServerStatus.html")
                page.assert_clean()

    def test_oversized_log_on_post_is_refused_and_engine_answers(self):
        status = rawhttp.oversized_post(self.engine.https_port, "/QV/AuthUser.Action", "Admin", self.origin, tls=True)
        self.assertEqual(status, 413)
        self.assertEqual(self.get("/QV/login.html").status, 200)

    def test_security_headers(self):
        for path in ("/QV/login.html", "/QV/skins/quorvane.css", "/QV/missing.html"):
            with self.subTest(path):
                response = self.get(path)
                self.assertEqual(response.header("strict-transport-security"), "max-age=31536000")
                self.assertEqual(response.header("x-content-type-options"), "nosniff")
        policy = self.get("/QV/login.html").header("content-security-policy") or ""
        directives = dict(d.strip().split(" ", 1) for d in policy.split(";") if d.strip())
        for name, sources in (("default-src", "'self'"), ("script-src", "'self'"), ("style-src", "'self'"),
                              ("object-src", "'none'"), ("frame-ancestors", "'none'"), ("form-action", "'self'")):
            self.assertEqual(directives.get(name), sources, policy)

    def test_inline_script_and_style_are_refused_and_reported(self):
        # What markup injected into a page could do: an inline handler, a
        # javascript: link, an inline script and a style attribute. None runs,
        # and the browser tests see each as a failure.
        page = self.new_page()
        self.open_and_screenshot(page, self.engine.url("/QV/login.html"), "login")
        page.evaluate("""(() => {
            const d = window.__probe = document.createElement('div');
            d.setAttribute('onclick', 'window.__ran = "handler"');
            document.body.appendChild(d);
            d.click();
            const a = document.createElement('a');
            a.href = 'javascript:window.__ran = "link"';
            document.body.appendChild(a);
            a.click();
            const s = document.createElement('script');
            s.textContent = 'window.__ran = "script"';
            document.body.appendChild(s);
            d.setAttribute('style', 'color: red');
            return true; })()""")
        page._wait(lambda: len(page.csp_violations) >= 4, "four CSP violations to be reported")
        self.assertIsNone(page.evaluate("window.__ran === undefined ? null : window.__ran"))
        self.assertNotEqual(page.evaluate("getComputedStyle(window.__probe).color"), "rgb(255, 0, 0)")
        with self.assertRaisesRegex(AssertionError, "Content Security Policy"):
            page.assert_clean()
        with self.assertRaisesRegex(AssertionError, "CSP violation"):
            page.assert_csp_clean()
        page.forget_problems()

    def test_session_cookie_flags_on_https(self):
        _, response = self.raw_log_on(self.engine, self.account, self.password)
        value, attributes = response.cookies()["Token"]
        self.assertRegex(value, r"^[0-9A-F]{32}$")
        lowered = [a.lower() for a in attributes]
        for flag in ("httponly", "samesite=strict", "secure", "path=/qv"):
            self.assertIn(flag, lowered)

    def test_clear_ui_request_goes_to_https_and_monitors_stay_on_clear(self):
        # The redirect names the configured address, whatever Host the request names.
        for host in (f"127.0.0.1:{self.engine.http_port}", "evil.example"):
            with self.subTest(host):
                response = rawhttp.send_raw(
                    self.engine.http_port,
                    f"GET /QV/login.html?r=Events.html HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n"
                    .encode())
                self.assertEqual(response.status, 200)
                self.assertEqual(rawhttp.redirect_target(response),
                                 f"https://127.0.0.1:{self.engine.https_port}/QV/login.html?r=Events.html")
                self.assertIsNone(response.header("strict-transport-security"))
        self.assertTrue(self.engine.heartbeat(tls=False, guid="{7E57A0A0-0000-4000-8000-0000000000C1}"))


class ClearOnlyTest(qvweb.WebTest):
    def test_ui_on_clear_listener_sets_cookie_without_secure(self):
        engine = self.start_engine(https=False)
        account, password = self.make_admin_user(engine)
        token, response = self.raw_log_on(engine, account, password)
        self.assertIsNotNone(token)
        lowered = [a.lower() for a in response.cookies()["Token"][1]]
        self.assertIn("httponly", lowered)
        self.assertIn("samesite=strict", lowered)
        self.assertNotIn("secure", lowered)
        status = rawhttp.request(engine.http_port, "GET", "/QV/ServerStatus.html", cookies={"Token": token})
        self.assertIn("Processing Events", status.text())


if __name__ == "__main__":
    qvweb.main()
