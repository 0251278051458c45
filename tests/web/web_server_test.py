#!/usr/bin/env python3
"""The engine's web server without a session: the static error pages of the
web root and the icon on both listeners, the test monitor's heartbeat, and
an error page as the browser shows it."""
import os

import qvweb
from qvweb import rawhttp


def web_root_file(name):
    with open(os.path.join(os.environ["QV_SOURCE_DIR"], "engine", "webui", "www", name), "rb") as f:
        return f.read()


class WebServerTest(qvweb.WebTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.engine = cls.start_class_engine()

    def test_error_pages_and_icon_come_from_the_web_root(self):
        cases = [
            ("GET", "/elsewhere.html", 400, "400.html"),
            ("POST", "/elsewhere", 400, "400.html"),
            ("GET", "/QV/" + "a" * 1100 + ".html", 414, "414.html"),
            ("POST", "/QV/" + "a" * 1100, 414, "414.html"),
            ("GET", "/favicon.ico", 200, "favicon.ico"),
        ]
        for tls in (False, True):
            port = self.engine.https_port if tls else self.engine.http_port
            for method, path, status, page in cases:
                with self.subTest(method=method, path=path[:40], tls=tls):
                    response = rawhttp.request(port, method, path, tls=tls)
                    self.assertEqual(response.status, status)
                    self.assertEqual(response.body, web_root_file(page))
                    expected_type = "text/html" if page.endswith(".html") else "image/"
                    self.assertIn(expected_type, response.header("content-type") or "")

    def test_unknown_page_is_not_found(self):
        response = rawhttp.request(self.engine.https_port, "GET", "/QV/NoSuchPage.html", tls=True)
        self.assertEqual(response.status, 404)
        self.assertEqual(response.body, web_root_file("404.html"))

    def test_test_monitor_heartbeat_is_authorized(self):
        self.assertTrue(self.engine.heartbeat())

    def test_error_page_in_the_browser(self):
        page = self.new_page()
        url = self.engine.url("/QV/NoSuchPage.html")
        self.open_and_screenshot(page, url, "404", expect_status=404)
        self.assertEqual(page.text("h1"), "404 Not Found")
        # The stylesheet applied: the card is centred on the page.
        self.assertEqual(page.evaluate("getComputedStyle(document.body).display"), "flex")


if __name__ == "__main__":
    qvweb.main()
