#!/usr/bin/env python3
"""The events, runtime configuration and log management pages in the browser
against a real engine on the test domain controller, and the hostile requests
they must refuse."""
import glob
import os
import sqlite3
import urllib.parse
import xml.etree.ElementTree as ET

import qvweb
from qvweb import rawhttp

FDN_HOSTILE = "CN=<script>alert(1)</script> & Co,OU=Sales,DC=qvtest,DC=lan"


class EventPagesTest(qvweb.WebTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.engine = cls.start_class_engine()
        cls.account, cls.password = cls.make_admin_user(cls.engine)
        cls.origin = cls.engine.url("")

    def setUp(self):
        # The tests share the engine: each starts without transactions.
        with self.database() as db:
            db.execute("DELETE FROM transactions")

    # -- helpers ------------------------------------------------------------
    def database(self):
        files = glob.glob(os.path.join(self.engine.root, "**", "dbase.db"), recursive=True)
        self.assertEqual(len(files), 1, files)
        return sqlite3.connect(files[0], timeout=10)

    def add_transactions(self, fdns):
        """Rows of pending create-user events (eligible far in the future, so no worker takes them)."""
        with self.database() as db:
            for i, fdn in enumerate(fdns):
                db.execute("INSERT INTO transactions (event_type, object_guid, object_fdn, object_type, "
                           "event_trigger_time, next_eligible_time, state, event_source) "
                           "VALUES (1, ?, ?, 1, 1700000000, 32000000000, 1, 'Monitor')",
                           (f"{{7E57{i:04d}-0000-4000-8000-{self.engine.tag[:12]:0>12}}}", fdn))

    def transaction_count(self):
        with self.database() as db:
            return db.execute("SELECT COUNT(*) FROM transactions").fetchone()[0]

    def config_bytes(self):
        with open(self.engine.config_file, "rb") as f:
            return f.read()

    def logger_settings(self):
        logger = ET.parse(self.engine.config_file).getroot().find("Logger")
        values = {e.tag: (e.text or "") for e in logger if len(e) == 0}
        categories = {c.findtext("Category"): c.findtext("Level") for c in logger.iter("CategoryConfig")}
        return values, categories

    def raw_session(self):
        token, response = self.raw_log_on(self.engine, self.account, self.password)
        self.assertTrue(token, response.text()[:300])
        form_token = self.form_token(self.get("/QV/Events.html", token))
        return token, form_token

    def get(self, path, token=None):
        return rawhttp.request(self.engine.https_port, "GET", path, tls=True,
                               cookies={"Token": token} if token else None)

    def post(self, path, form, token=None):
        return rawhttp.request(self.engine.https_port, "POST", path, tls=True, form=form,
                               cookies={"Token": token} if token else None, headers={"Origin": self.origin})

    # -- the pages ----------------------------------------------------------
    def test_events_list_and_abort(self):
        page = self.new_page()
        self.log_on(page, self.engine, self.account, self.password)
        self.add_transactions(["CN=first,DC=qvtest,DC=lan", FDN_HOSTILE, "CN=third,DC=qvtest,DC=lan"])
        self.open_and_screenshot(page, self.engine.url("/QV/Events.html"), "three-events")
        self.assertEqual(page.text("#EventCount"), "3")
        rows = page.evaluate("[...document.querySelectorAll('#EventsTable tbody tr')].map(r => r.innerText)")
        self.assertEqual(len(rows), 3)
        self.assertIn("Create User", rows[0])
        self.assertIn("Nov 14 2023", rows[0])  # the trigger time, local (the tests run in UTC)
        # The FDN is text, not markup.
        self.assertIn("<script>alert(1)</script> & Co", rows[1])
        self.assertEqual(page.evaluate("document.querySelectorAll('#EventsTable script').length"), 0)

        # Tick the first two, Abort: one row left, two rows gone from the database.
        page.evaluate("document.getElementById('id_0').checked = true; "
                      "document.getElementById('id_1').checked = true; true")
        page.click("#AbortButton")
        self.assertOnPage(page, "Events.html")
        page.screenshot("after-abort")
        self.assertEqual(page.text("#EventCount"), "1")
        self.assertEqual(self.transaction_count(), 1)

        page.evaluate("document.getElementById('id_0').checked = true; true")
        page.click("#AbortButton")
        page.screenshot("none")
        self.assertEqual(self.transaction_count(), 0)
        self.assertTrue(page.evaluate("getComputedStyle(document.getElementById('NoEvents')).display !== 'none'"))
        self.assertEqual(page.evaluate("getComputedStyle(document.getElementById('EventsForm')).display"), "none")
        self.assertEqual(page.text("#EventCount"), "0")
        page.assert_clean()

    def test_runtime_configuration_report(self):
        page = self.new_page()
        self.log_on(page, self.engine, self.account, self.password)
        self.add_transactions([FDN_HOSTILE])
        self.open_and_screenshot(page, self.engine.url("/QV/RuntimeConfig.html"), "reports")
        before = page.evaluate("document.querySelectorAll('#ReportList tbody tr').length")
        page.submit("#RuntimeConfigForm")
        self.assertOnPage(page, "RuntimeConfig.html")
        page.screenshot("created")
        rows = page.evaluate("[...document.querySelectorAll('#ReportList tbody tr')].map(r => r.innerText)")
        self.assertEqual(len(rows), before + 1)
        for row in rows:
            self.assertRegex(row, r"RuntimeConfig-\d{8}-\d{6}\.cfg\s+\w{3} \d\d \d{4} [\d:]{8}\s+\d+KB")
        newest = page.evaluate("[...document.querySelectorAll('#ReportList tbody a')].map(a => a.href).sort().pop()")
        self.assertIn("/QV/RuntimeConfigView.html?f=RuntimeConfig-", newest)
        self.open_and_screenshot(page, newest, "report")
        self.assertOnPage(page, "RuntimeConfigView.html")
        text = page.text("#ReportText")
        for section in ("C O N F I G U R A T I O N", "S E R V E R   I N F O R M A T I O N", "F L A G S",
                        "E V E N T   S E R V E R S", "P O L I C Y   L I S T", "A C T I V E   E V E N T S",
                        "P R O C E S S   L I S T", "R E P O R T   C O M P L E T E"):
            self.assertIn(section, text)
        self.assertIn("  Object FDN= " + FDN_HOSTILE, text)
        self.assertEqual(page.evaluate("document.querySelectorAll('#ReportText script').length"), 0)
        # Inside the site's frame, its menu entry marked, with a way back; the text wraps to the window (a
        # report line is longer than it: the engine's OS line) and keeps its line breaks.
        self.assertEqual(page.text("#PageTitle"), "Runtime Configuration")
        self.assertEqual(page.evaluate("document.querySelector('#Sidebar a[aria-current=page]').pathname"),
                         "/QV/RuntimeConfig.html")
        self.assertEqual(page.evaluate("new URL(document.getElementById('BackToReports').href).pathname"),
                         "/QV/RuntimeConfig.html")
        self.assertTrue(page.evaluate("document.documentElement.scrollWidth <= window.innerWidth"),
                        "the report is wider than the window")
        self.assertIn("\nS E R V E R", text.replace("------- ", ""))
        page.assert_clean()

    def test_log_management(self):
        page = self.new_page()
        self.log_on(page, self.engine, self.account, self.password)
        self.open_and_screenshot(page, self.engine.url("/QV/LogManagement.html"), "log-settings")
        page.evaluate("(() => { const f = document.getElementById('LogForm');"
                      "f.elements['defaultloglevel'].value = '8'; f.elements['logfilerollovertype'].value = '2';"
                      "f.elements['logfilerollovertype'].dispatchEvent(new Event('change'));"
                      "f.elements['logfileretentionlimit'].value = '3';"
                      "f.elements['logfileretentioncount'].value = '4';"
                      "f.elements['Advanced'].checked = true;"
                      "f.elements['Advanced'].dispatchEvent(new Event('change'));"
                      "f.elements['webui'].value = '7'; return true; })()")
        page.evaluate("document.getElementById('SaveLogSettings').scrollIntoView(); true")
        page.click("#SaveLogSettings")
        self.assertOnPage(page, "LogManagement.html")
        page.screenshot("saved")
        shown = page.evaluate("(() => { const f = document.getElementById('LogForm'); return ["
                              "f.elements['defaultloglevel'].value, f.elements['logfilerollovertype'].value,"
                              "f.elements['logfileretentionlimit'].value, f.elements['logfileretentioncount'].value,"
                              "f.elements['Advanced'].checked, f.elements['webui'].value,"
                              "f.elements['webui'].disabled]; })()")
        self.assertEqual(shown, ["8", "2", "3", "4", True, "7", False])
        values, categories = self.logger_settings()
        self.assertEqual((values["Level"], values["RolloverType"], values["RetentionLimit"],
                          values["RetentionCount"]), ("8", "2", "3145728", "4"))
        self.assertEqual(categories.get("Web UI"), "7")

        # Daily: the limit input is disabled on the page.
        page.evaluate("document.getElementById('LogForm').elements['logfilerollovertype'].value = '3'; true")
        page.evaluate("document.getElementById('SaveLogSettings').scrollIntoView(); true")
        page.click("#SaveLogSettings")
        page.screenshot("daily")
        self.assertTrue(page.evaluate("document.getElementById('LogForm').elements['logfileretentionlimit']"
                                      ".disabled"))

        # A log file link gives the log's text (read through the page's session).
        link = page.evaluate("document.querySelector('#EngineLogs tbody a').getAttribute('href')")
        self.assertTrue(link.startswith("/QV/reports/logs/"), link)
        log = page.evaluate(f"fetch({link!r}).then(r => r.text())")
        with open(os.path.join(self.engine.log_dir, urllib.parse.unquote(link.rsplit("/", 1)[1])),
                  encoding="utf-8", errors="replace", newline="") as f:
            self.assertEqual(log[:300], f.read(300))
        self.assertGreater(len(log), 0)
        # Without a session: the log-on page.
        response = self.get(link)
        self.assertTrue((rawhttp.redirect_target(response) or "").startswith("/QV/login.html"),
                        response.text()[:200])
        page.assert_clean()

    # -- hostile ------------------------------------------------------------
    def test_report_view_refuses_other_files(self):
        token, form_token = self.raw_session()
        self.assertEqual(rawhttp.redirect_target(self.post("/QV/RuntimeConfig.Action", {"FormToken": form_token},
                                                           token)),
                         "RuntimeConfig.html")
        folders = glob.glob(os.path.join(self.engine.root, "**", "rtconfig"), recursive=True)
        self.assertEqual(len(folders), 1, folders)
        salt = self.engine.facts["SALT_FILE"]
        with open(salt, encoding="utf-8", errors="replace") as f:
            salt_text = f.read().strip()
        os.symlink(salt, os.path.join(folders[0], "RuntimeConfig-evil.cfg"))
        for name in ("../config/salt.dat", salt, "RuntimeConfig-x/../../salt.dat", "RuntimeConfig-evil.cfg",
                     "../../" + os.path.basename(salt)):
            with self.subTest(name):
                response = self.get("/QV/RuntimeConfigView.html?f=" + urllib.parse.quote(name, safe=""), token)
                body = response.text()
                self.assertNotIn(salt_text[:40], body)
                self.assertIn("Invalid File Name",
                              rawhttp.error_box(self.engine.https_port, response, cookies={"Token": token}) or "",
                              body[:300])

    def test_actions_refuse_missing_token_session_and_bad_settings(self):
        token, form_token = self.raw_session()
        self.add_transactions(["CN=kept,DC=qvtest,DC=lan"])
        count = self.transaction_count()
        with self.database() as db:
            kept = str(db.execute("SELECT MAX(id) FROM transactions").fetchone()[0])
        page = self.get("/QV/Events.html", token).text()
        self.assertIn('name="0"', page)
        # No form token: 403, nothing aborted.
        self.assertEqual(self.post("/QV/ManageEvents.Action", {"Abort": "Abort", "0": kept}, token).status, 403)
        self.assertEqual(self.transaction_count(), count)
        # Without a session the actions lead to the log-on page and change nothing.
        before = self.config_bytes()
        for path in ("/QV/ManageEvents.Action", "/QV/SaveLogManagement.Action", "/QV/RuntimeConfig.Action"):
            with self.subTest(path):
                response = self.post(path, {"Abort": "Abort", "0": kept, "defaultloglevel": "8"})
                self.assertTrue((rawhttp.redirect_target(response) or "").startswith("/QV/login.html"))
        self.assertEqual(self.transaction_count(), count)
        # Rollover by age and a limit beyond 64 bits: settings unchanged.
        for form in ({"defaultloglevel": "8", "logfilerollovertype": "4", "logfileretentionlimit": "3"},
                     {"defaultloglevel": "8", "logfilerollovertype": "2",
                      "logfileretentionlimit": "99999999999999999999"}):
            with self.subTest(form["logfilerollovertype"]):
                form["FormToken"] = form_token
                self.post("/QV/SaveLogManagement.Action", form, token)
                self.assertEqual(self.config_bytes(), before)
        # Script in the number fields: read as numbers, shown as numbers.
        self.post("/QV/SaveLogManagement.Action",
                  {"defaultloglevel": "4", "logfilerollovertype": "2", "logfileretentionlimit": "<script>",
                   "logfileretentioncount": "<script>alert(1)</script>", "FormToken": form_token}, token)
        page = self.get("/QV/LogManagement.html", token).text()
        self.assertNotIn("<script>alert", page)
        # A body over the cap: 413 before the body is read, nothing aborted.
        with rawhttp.connect(self.engine.https_port, tls=True) as sock:
            sock.sendall((f"POST /QV/ManageEvents.Action HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: {self.origin}\r\n"
                          f"Cookie: Token={token}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          f"Content-Length: {11 * 1024 * 1024}\r\nConnection: close\r\n\r\n"
                          f"Abort=Abort&0={kept}&FormToken={form_token}&pad=").encode())
            self.assertEqual(rawhttp.read_response(sock).status, 413)
        self.assertEqual(self.transaction_count(), count)



if __name__ == "__main__":
    qvweb.main()
