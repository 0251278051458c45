#!/usr/bin/env python3
"""The membership preview pop-up in the browser: a saved policy from the
policy list, the editor's unsaved settings, their time-out, and hostile
policy ids."""
import os
import sqlite3
import time
import urllib.parse

import qvweb
from qvweb import rawhttp

SCRIPT = "\"'><script>alert(1)</script>"


class PolicyPreviewTest(qvweb.WebTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.engine = cls.start_class_engine()
        cls.account, cls.password = cls.make_admin_user(cls.engine)
        # The test monitor registers the test domain as its MonitoredServer.
        assert cls.engine.heartbeat(domain=cls.dc["BASE_DN"])
        cls.make_sales_ou(cls.engine.tag)

    @classmethod
    def make_sales_ou(cls, tag):
        """alice and bob (Sales), carol and dave (HR); "Sales Team" holds carol and dave. Its account name
        holds "&lt" (read as "<" by a browser when written unescaped)."""
        cls.ou = f"OU={tag}pp,{cls.dc['BASE_DN']}"
        cls.names = {name: tag + name for name in ("alice", "bob", "carol", "dave")}
        cls.users = {name: f"CN={name},{cls.ou}" for name in cls.names}
        cls.group = f"CN=Sales Team,{cls.ou}"
        cls.group_account = f"{cls.dc.netbios}\\{tag}S&ltT"
        cls.addClassCleanup(cls.dc.delete, cls.ou)
        cls.dc.modify(f"dn: {cls.ou}\nchangetype: add\nobjectClass: organizationalUnit\n")
        for name, department in (("alice", "Sales"), ("bob", "Sales"), ("carol", "HR"), ("dave", "HR")):
            cls.addClassCleanup(cls.dc.delete, cls.users[name])
            cls.dc.modify(f"dn: {cls.users[name]}\nchangetype: add\nobjectClass: user\n"
                          f"sAMAccountName: {cls.names[name]}\ndepartment: {department}\n")
        cls.addClassCleanup(cls.dc.delete, cls.group)
        cls.dc.modify(f"dn: {cls.group}\nchangetype: add\nobjectClass: group\nsAMAccountName: {tag}S&ltT\n"
                      f"member: {cls.users['carol']}\nmember: {cls.users['dave']}\n")

    # -- helpers ------------------------------------------------------------
    def js(self, page, statement):
        return page.evaluate(f"(() => {{ {statement} }})()")

    def logged_on_page(self, engine=None):
        page = self.new_page()
        engine = engine or self.engine
        account, password = (self.account, self.password) if engine is self.engine else engine.account
        self.log_on(page, engine, account, password)
        return page

    def open_editor(self, page, engine, query):
        self.open_and_screenshot(page, engine.url("/QV/PolicyEdit.html?" + query), "editor")

    def set_rules(self, page, department):
        """Replaces the editor's rules by "department equal to <department>"."""
        self.js(page, "const e = document.getElementById('PolicyForm').elements;"
                      "while (e.QueryList.options.length) e.QueryList.remove(0);"
                      "e.RuleAttribute.value = 'department'; e.RuleOperator.value = '0';"
                      f"e.RuleValue.value = {department!r}; document.getElementById('AddRule').click();"
                      "return true;")

    def preview(self, popup):
        """What the pop-up shows: its names, the three counts and the rows (account, icon's alt, FDN)."""
        return self.js(popup, "const q = s => document.querySelector(s);"
                              "return {policy: q('#PolicyName').innerText, group: q('#GroupName').innerText,"
                              " header: q('#PreviewList th').innerText,"
                              " counts: Array.from(document.querySelectorAll('#PreviewList > p'))"
                              "  .map(p => p.innerText),"
                              " rows: Array.from(document.querySelectorAll('#PreviewList tbody tr')).map(r => "
                              "  [r.className, r.cells[0].innerText, r.cells[0].querySelector('img').alt,"
                              "   r.cells[1].innerText])};")

    def counts(self, current, added, removed):
        return [f"Number of current members: {current}", f"Number of added members: {added}",
                f"Number of removed members: {removed}"]

    def row(self, css, name, alt):
        return [css, f"{self.dc.netbios}\\{self.names[name]}", alt, self.users[name]]

    def assert_error_popup(self, page, message):
        self.assertOnPage(page, "error.html")
        self.assertIn("IsPopup=true", page.url())
        self.assertEqual(page.text("#ErrorMessage"), message)
        self.assertEqual(self.js(page, "return document.getElementById('CloseWindow').classList"
                                       ".contains('Hidden');"), False)

    def policy_query(self, engine):
        with sqlite3.connect(os.path.join(engine.data_dir, "dbase.db"), timeout=30) as db:
            return db.execute("SELECT id, query FROM policies").fetchall()

    # -- the pop-up -----------------------------------------------------------
    def test_1_saved_policy_from_the_list_and_the_editors_unsaved_settings(self):
        page = self.logged_on_page()
        # The "Sales Team" policy, made through the editor: department equal to Sales, carol included, bob
        # excluded, weekly.
        self.open_editor(page, self.engine, "id=-1&t=" + urllib.parse.quote(self.group, safe=""))
        self.set_rules(page, "Sales")
        self.js(page, f"setSelectedObject('ContainerList', {self.ou!r});"
                      f"setSelectedObject('IncludeList', {self.users['carol']!r});"
                      f"setSelectedObject('ExcludeList', {self.users['bob']!r});"
                      "document.getElementById('weekly').click(); return true;")
        page.click("button[name=Submit][value='3132']")
        (pid, saved_query), = self.policy_query(self.engine)

        self.open_and_screenshot(page, self.engine.url("/QV/AllPolicies.html"), "policies")
        popup = self.open_popup(page, "a[data-popup][href*='PolicyPreview.html']", "preview-saved")
        self.assertOnPage(popup, "PolicyPreview.html")
        self.assertEqual(self.preview(popup), {
            "policy": "Sales Team", "group": self.group_account,
            "header": f"Effective Membership for '{self.group_account}':",
            "counts": self.counts(2, 1, 1),
            "rows": [self.row("d0", "alice", "user added"), self.row("d1", "carol", "user unchanged"),
                     self.row("d0", "dave", "user removed")]})
        popup.assert_clean()

        # The editor's Preview with other rules shows the form's members in a window of its own; the
        # editor keeps what was typed, and nothing is saved.
        self.open_editor(page, self.engine, f"id={pid}")
        self.set_rules(page, "HR")
        self.js(page, "document.getElementById('ldap_query').value = '(department=R&D)'; return true;")
        popup = self.open_popup(page, "#PreviewButton", "preview-unsaved")
        self.assertOnPage(popup, "PolicyPreview.html")
        self.assertEqual(self.preview(popup), {
            "policy": "Unsaved Policy", "group": self.group_account,
            "header": f"Effective Membership for '{self.group_account}':",
            "counts": self.counts(2, 0, 0),
            "rows": [self.row("d0", "carol", "user unchanged"), self.row("d1", "dave", "user unchanged")]})
        popup.assert_clean()
        self.assertOnPage(page, "PolicyEdit.html")
        self.assertEqual(self.js(page, "return document.getElementById('ldap_query').value;"), "(department=R&D)")
        self.assertEqual(self.policy_query(self.engine), [(pid, saved_query)])

        # The editor's settings are handed out once.
        self.open_and_screenshot(popup, popup.url(), "preview-again")
        self.assert_error_popup(popup, "Preview timed out")
        page.assert_clean()

    def test_2_unsaved_settings_expire_with_the_session_time_out(self):
        timeout = 6
        engine, page = self.start_engine_and_log_on(settings={"UserSessionTimeout": timeout})
        token = next(c["value"] for c in page.cookies() if c["name"] == "Token")
        self.open_editor(page, engine, "id=-1&t=" + urllib.parse.quote(self.group, safe=""))
        self.set_rules(page, "HR")
        # A preview stored and never opened ...
        form_token = self.js(page, "return document.querySelector('input[name=FormToken]').value;")
        stored = rawhttp.redirect_target(rawhttp.request(
            engine.https_port, "POST", "/QV/SavePolicy.Action", tls=True, cookies={"Token": token},
            headers={"Origin": engine.url("")},
            form={"FormToken": form_token, "Submit": "3147", "PolicyId": "-1", "GroupFdn": self.group}))
        self.assertRegex(stored, r"^/QV/PolicyPreview\.html\?id=-1&PreviewIdx=\d+$")
        # ... while the session is kept alive past the time-out (the key is the second it was stored in) ...
        key = int(stored.rsplit("=", 1)[1])
        while time.time() <= key + timeout + 1:
            alive = rawhttp.request(engine.https_port, "GET", "/QV/ServerStatus.html", tls=True,
                                    cookies={"Token": token})
            self.assertIsNone(rawhttp.redirect_target(alive))
            time.sleep(0.5)
        # ... is dropped by the next preview's.
        popup = self.open_popup(page, "#PreviewButton", "preview-after-time-out")
        self.assertEqual(self.preview(popup)["policy"], "Unsaved Policy")
        self.open_and_screenshot(popup, engine.url(stored), "expired")
        self.assert_error_popup(popup, "Preview timed out")

    # -- hostile ids ----------------------------------------------------------
    def test_3_hostile_ids_stay_text(self):
        page = self.logged_on_page()
        pid = self.policy_query(self.engine)[0][0]
        # A leading number names the policy: the rest comes back as text only.
        self.open_and_screenshot(page, self.engine.url(f"/QV/PolicyPreview.html?id={pid}" +
                                                       urllib.parse.quote(SCRIPT)), "id-with-script")
        self.assertEqual(self.js(page, "return [document.getElementById('PolicyPreview').dataset.policyId, "
                                       "document.scripts.length];"), [f"{pid}{SCRIPT}", 1])
        for label, query, message in (
                ("id-script", "id=" + urllib.parse.quote(SCRIPT), "Invalid Policy Id"),
                ("id-minus-5", "id=-5", "Invalid Policy Id"),
                ("unsaved-without-key", "id=-1", "The URI value in the HTTP request is invalid.")):
            with self.subTest(label):
                self.open_and_screenshot(page, self.engine.url("/QV/PolicyPreview.html?" + query), label)
                self.assert_error_popup(page, message)


if __name__ == "__main__":
    qvweb.main()
