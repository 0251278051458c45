#!/usr/bin/env python3
"""The web tests' browser itself (chromium.py), against a small HTTPS server of
its own with a fresh self-signed certificate, as an engine of the web tests
has: every window trusts the test certificate, a pop-up that window.open
makes too, each time it opens. No engine and no DC."""
import http.server
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from chromium import Browser, Page  # noqa: E402

# A 1x1 PNG: the pop-up's image.
PIXEL = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8"
                      "0f04000009fb03fd0ba3e8b50000000049454e44ae426082")
FILES = {
    "/index.html": ("text/html", b"<!DOCTYPE html><html><body><a id='open' href='#'>open</a>"
                                 b"<script src='opener.js'></script></body></html>"),
    "/opener.js": ("text/javascript", b"document.getElementById('open').addEventListener('click', e => {"
                                      b" e.preventDefault(); window.open('popup.html', '_blank',"
                                      b" 'width=400,height=300'); });"),
    "/popup.html": ("text/html", b"<!DOCTYPE html><html><head><script src='popup.js'></script></head>"
                                 b"<body><img id='pixel' src='pixel.png' alt='pixel'></body></html>"),
    "/popup.js": ("text/javascript", b"window.popupScript = true;"),
    "/pixel.png": ("image/png", PIXEL),
    "/favicon.ico": ("image/png", PIXEL),
}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        kind, body = FILES.get(self.path, ("text/plain", None))
        self.send_response(200 if body is not None else 404)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body or b"")))
        self.end_headers()
        self.wfile.write(body or b"")

    def log_message(self, *args):
        pass


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qv-web-browser-")
        key, crt = os.path.join(cls.tmp, "key.pem"), os.path.join(cls.tmp, "crt.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", crt],
                       check=True, capture_output=True)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(crt, key)
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        cls.server.socket = context.wrap_socket(cls.server.socket, server_side=True)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        artifacts = os.environ.get("QV_WEB_ARTIFACTS") or os.path.join(os.getcwd(), "test-artifacts", "web")
        cls.browser = Browser(os.path.join(artifacts, "browser"))

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.server.shutdown()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def page_targets(self):
        return {t["targetId"] for t in self.browser.send("Target.getTargets")["targetInfos"] if t["type"] == "page"}

    def test_every_popup_trusts_the_test_certificate(self):
        # One window in a few lost the certificate setting sent on the browser connection: ten in a row.
        page = self.browser.new_page("opener")
        self.addCleanup(self.browser.send, "Target.closeTarget", {"targetId": page.target})
        page.open(f"https://127.0.0.1:{self.server.server_address[1]}/index.html")
        page.assert_clean()
        for attempt in range(1, 11):
            with self.subTest(popup=attempt):
                before = self.page_targets()
                page.send("Runtime.evaluate", {"expression": "document.getElementById('open').click()",
                                               "userGesture": True})
                opened = page._wait(lambda: self.page_targets() - before, "the pop-up to open")
                target = sorted(opened)[0]
                session = self.browser.send("Target.attachToTarget", {"targetId": target, "flatten": True})
                popup = Page(self.browser, target, session["sessionId"], f"popup-{attempt}")
                try:
                    popup._wait(lambda: popup._settled(away_from_blank=True), "the pop-up to load")
                    self.assertTrue(popup.url().endswith("/popup.html"), f"pop-up {attempt} shows {popup.url()}")
                    self.assertTrue(popup.evaluate("window.popupScript === true"), f"pop-up {attempt}: no script")
                    self.assertTrue(popup.evaluate("document.getElementById('pixel').naturalWidth === 1"),
                                    f"pop-up {attempt}: no image")
                    popup.assert_clean()
                finally:
                    self.browser.send("Target.closeTarget", {"targetId": target})
                    page._wait(lambda: target not in self.page_targets(), "the pop-up to close")


if __name__ == "__main__":
    unittest.main(verbosity=2)
