#!/usr/bin/env python3
"""The setup wizard's account step from Setup Mode against the
test DC, and the product updates page against a local HTTPS update service
the engine is told to trust."""
import http.server
import os
import ssl
import stat
import tempfile
import threading
import xml.etree.ElementTree as ET

import qvweb
from qvweb import rawhttp
from qvengine import make_certificate


class UpdateService:
    """An HTTPS server answering POST /qv/index.php with `reply` (bytes)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qv-updates-")
        self.certificate = os.path.join(self.dir, "updates.pem")
        make_certificate(self.certificate)
        self.reply = b""
        self.requests = []
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                service.requests.append((self.path, self.rfile.read(length)))
                self.send_response(200)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", str(len(service.reply)))
                self.end_headers()
                self.wfile.write(service.reply)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.certificate)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ProductUpdatesTest(qvweb.WebTest):
    def test_updates_page(self):
        service = UpdateService()
        self.addCleanup(service.close)
        engine, page = self.start_engine_and_log_on(
            settings={"UpdateServer": f"127.0.0.1:{service.port}", "UpdateCAFile": service.certificate})
        url = engine.url("/QV/ProductUpdates.html")

        service.reply = (b"<QV><ENGINE-AD><VERSION>9.8.7.6</VERSION>"
                         b"<URL>https://updates.example/qv?v=9&amp;x=1</URL></ENGINE-AD></QV>")
        self.open_and_screenshot(page, url, "good-reply")
        self.assertEqual(service.requests[-1], ("/qv/index.php", b"o=xml"))
        self.assertTrue(page.text("#CurrentVersion").strip())
        self.assertEqual(page.text("#AvailableVersion"), "9.8.7.6")
        self.assertEqual(page.evaluate("document.querySelector('#UpdateURL a').href"),
                         "https://updates.example/qv?v=9&x=1")

        service.reply = b"<ENGINE-AD><VERSION>9.8.7.7</VERSION></ENGINE-AD>"
        self.open_and_screenshot(page, url, "no-url")
        self.assertIn("Received invalid update data.", page.text("body"))
        self.assertEqual(page.text("#AvailableVersion"), "9.8.7.7")

        service.reply = (b"<ENGINE-AD><VERSION>&lt;script&gt;alert(1)&lt;/script&gt;</VERSION>"
                         b"<URL>javascript:alert(2)</URL></ENGINE-AD>")
        self.open_and_screenshot(page, url, "hostile-reply")  # fails on any dialog
        self.assertEqual(page.text("#AvailableVersion"), "<script>alert(1)</script>")
        self.assertEqual(page.text("#UpdateURL"), "javascript:alert(2)")
        self.assertIsNone(page.evaluate("document.querySelector('#UpdateURL a') && 'link'"))

        service.close()
        self.open_and_screenshot(page, url, "unreachable")
        self.assertIn("Cannot connect to the Quorvane\u2122 updates server.", page.text("body"))

        response = rawhttp.request(engine.https_port, "GET", "/QV/ProductUpdates.html", tls=True)
        self.assertIn("login.html", rawhttp.redirect_target(response) or "")


class SetupWizardTest(qvweb.WebTest):
    def names(self, engine):
        proxy, rights, admins = engine.tag + "wzp", engine.tag + "wzr", engine.tag + "wza"
        for name in (proxy, rights, admins):
            self.addCleanup(self.dc.delete, self.dc.users_dn(name))
        return proxy, rights, admins

    def test_wizard_sets_up_the_accounts(self):
        engine, page = self.start_engine_and_log_on(setup_mode=True)
        proxy, rights, admins = self.names(engine)
        netbios = self.dc.netbios
        self.assertOnPage(page, "wizard/WizardProxy.html")
        page.screenshot("wizard")
        self.assertIn(self.dc["ADMIN_NAME"], page.text("#LoggedInAs"))
        self.assertEqual(page.text("#NTDomain"), netbios)
        self.assertEqual(page.text("#Platform"), "AD")

        self.open_and_screenshot(page, engine.url("/QV/ServerStatus.html"), "not-in-setup-mode")
        self.assertOnPage(page, "wizard/WizardProxy.html")
        self.assertIn("not accessible when the Quorvane engine is in Setup Mode", page.text("body"))

        # An empty proxy name is reported first; nothing is created.
        page.submit("#ProxyForm", {"proxycontext": "", "proxygroupfdn": "", "groupfdn": ""})
        page.screenshot("empty-names")
        self.assertIn("Please provide a name for the Quorvane\u2122 proxy object.", page.text("body"))

        page.submit("#ProxyForm", {"proxycontext": proxy, "proxygroupfdn": rights, "groupfdn": admins})
        page.screenshot("finished")
        self.assertOnPage(page, "wizard/WizardFinished.html")
        salt = os.path.join(engine.data_dir, "salt.dat")
        if os.path.exists(salt):
            self.assertEqual(stat.S_IMODE(os.stat(salt).st_mode), 0o600)
        config = ET.parse(engine.config_file).getroot()
        self.assertEqual(config.findtext("Engine/AdminsGroup"), f"{netbios}\\{admins}")
        page.assert_clean()


if __name__ == "__main__":
    qvweb.main()
