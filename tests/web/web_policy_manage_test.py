#!/usr/bin/env python3
"""Managing a policy in the browser: the policy list, the schedules, an
on-demand synchronization that changes the group in the test DC, and the
deletion (refused while an event still names the policy); then hostile
requests to the synchronization and deletion pages and actions."""
import re
import time
import urllib.parse

import policy_fixture
from qvweb import rawhttp

SCRIPT = "\"'><script>alert(1)</script>"
TRADE = "\u2122"


class PolicyManageTest(policy_fixture.PolicyPagesTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start_policy_engine("pm", users=("alice", "bob", "carol", "dave"), members=("carol", "dave"))

    # -- helpers ------------------------------------------------------------
    def sync_rows(self):
        return self.query(f"SELECT COUNT(*) FROM transactions WHERE event_type = 200 AND policy_id = {self.pid}")[0][0]

    def wait_for(self, what, condition, timeout=60):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                self.fail(f"not within {timeout} s: {what}")
            time.sleep(0.2)

    def stop_processing(self, page):
        self.open_and_screenshot(page, self.engine.url("/QV/StopProcessingEvents.html"), "stop-form")
        page.submit("#StopForm", {"Reason": "policy management test"})
        self.assertEqual(page.text("#ProcessingState"), "Not Processing Events")

    def start_processing(self, page):
        page.click("#Sidebar a[data-submit-form]")
        self.assertIsNotNone(page.text("#Sidebar a.menu[href='/QV/StopProcessingEvents.html']"))

    def open_from_list(self, page, link, label):
        self.open_and_screenshot(page, self.engine.url("/QV/AllPolicies.html"), "list-" + label)
        page.click(f"#PoliciesTable a[href*='{link}']")
        page.screenshot(label)

    # -- the road -------------------------------------------------------------
    def test_1_list_schedules_and_synchronize(self):
        page = self.logged_on_page()
        type(self).pid = self.create_sales_policy(page)

        page.click("#Sidebar a[href='/QV/AllPolicies.html']")
        page.screenshot("policies")
        self.assertOnPage(page, "AllPolicies.html")
        rows = self.js(page, "return Array.from(document.querySelectorAll('#PoliciesTable tbody tr')).map(r => ["
                             "r.querySelector('img.icon').getAttribute('src'), r.cells[0].innerText.trim(), "
                             "r.querySelector('input[type=checkbox]').checked, "
                             "Array.from(r.querySelectorAll('a')).map(a => a.innerText.trim())]);")
        self.assertEqual(rows, [["/QV/img/group.gif", "Sales Team", True, ["Edit", "Preview", "Sync", "Delete"]]])
        self.assertFalse(self.js(page, "return document.getElementById('NoPolicies').checkVisibility();"))

        page.click("#Sidebar a[href='/QV/Schedule.html']")
        page.screenshot("schedules")
        (start, next_run), = self.query(f"SELECT start_date, next_run FROM schedules WHERE policy_id = {self.pid}")
        cells = self.js(page, "return Array.from(document.querySelectorAll('#SchedulesTable tbody tr')).map(r => "
                              "Array.from(r.cells).map(c => c.innerText.trim()));")
        self.assertEqual(cells, [["Sales Team", time.strftime("%b %d %Y %H:%M", time.gmtime(start)),
                                  time.strftime("%b %d %Y %H:%M", time.localtime(next_run)), "Every Monday"]])
        self.assertTrue(cells[0][1].endswith("00:00"))

        # With processing stopped the queued synchronization stays visible.
        self.stop_processing(page)
        self.open_from_list(page, "PolicySync.html", "sync-prompt")
        self.assertEqual(page.text("#Prompt"),
                         f"Do you want to synchronize the Quorvane{TRADE} policy for '{self.group_account}'?")
        page.click("#SyncForm button[value=Sync]")
        page.screenshot("synchronized")
        self.assertOnPage(page, "AllPolicies.html")
        self.assertEqual(self.sync_rows(), 1)

        self.start_processing(page)
        want = sorted([self.users["alice"], self.users["carol"]])
        self.wait_for("members alice and carol", lambda: self.group_members() == want)
        self.wait_for("the synchronization done", lambda: self.sync_rows() == 0)

        self.open_and_screenshot(page, self.engine.url("/QV/AllPolicies.html"), "list-after-sync")
        popup = self.open_popup(page, "#PoliciesTable a[data-popup][href*='PolicyPreview.html']", "preview-again")
        counts = [re.sub(r"\s+", " ", popup.text(f"#PreviewList p:nth-of-type({i})")) for i in (1, 2, 3)]
        self.assertEqual(counts, ["Number of current members: 2", "Number of added members: 0",
                                  "Number of removed members: 0"])
        page.assert_clean()

    # -- hostile requests -----------------------------------------------------
    def test_2_hostile_requests_change_nothing(self):
        page = self.logged_on_page()
        # The id as read is shown as text: the form posts it back unchanged.
        for prompt, form in (("PolicySync.html", "#SyncForm"), ("PolicyDelete.html", "#DeleteForm")):
            with self.subTest(prompt):
                text = f"{self.pid}{SCRIPT}"
                self.open_and_screenshot(page, self.engine.url(f"/QV/{prompt}?id=" + urllib.parse.quote(text)),
                                         "script-" + prompt)
                self.assertEqual(self.js(page, f"return document.querySelector('{form} input[name=PolicyId]')"
                                               ".value;"), text)

        token, form_token = self.session()
        self.post("StopProcessingEvents.Action", {"Reason": "hostile"}, token, form_token)
        sync = {"PolicyId": str(self.pid), "Sync": "Sync"}
        delete = {"PolicyId": str(self.pid), "Delete": "Delete"}
        for label, action, form in (("sync", "PolicySync.Action", sync), ("delete", "PolicyDelete.Action", delete)):
            with self.subTest(label):
                self.assertEqual(self.post(action, form, token).status, 403)  # no form token
                no_session = rawhttp.request(self.engine.https_port, "POST", "/QV/" + action, tls=True,
                                             form=dict(form, FormToken=form_token),
                                             headers={"Origin": self.engine.url("")})
                self.assertTrue((rawhttp.redirect_target(no_session) or "").startswith("/QV/login.html"))
                self.assertEqual(self.post_oversized(action, token), 413)
                self.assertEqual(self.sync_rows(), 0)
                self.assertEqual(self.query("SELECT COUNT(*) FROM policies")[0][0], 1)

        # Where the actions return, and what a cancel does.
        for cookie in ("https://example.org/", "/QV/SavePolicy.Action", None):
            for label, action, form in (("cancel sync", "PolicySync.Action", dict(sync, Sync="Cancel")),
                                        ("cancel delete", "PolicyDelete.Action", dict(delete, Delete="Cancel"))):
                with self.subTest(label, cookie=cookie):
                    response = self.post(action, form, token, form_token,
                                         cookies={"Redirect": cookie} if cookie else None)
                    self.assertEqual(rawhttp.redirect_target(response), "AllPolicies.html")
        self.assertEqual(self.sync_rows(), 0)
        self.assertEqual(self.query("SELECT COUNT(*) FROM policies")[0][0], 1)
        response = self.post("PolicySync.Action", dict(sync, Sync="sYnC"), token, form_token,
                             cookies={"Redirect": "/QV/TreeWalk.html"})
        self.assertEqual(rawhttp.redirect_target(response), "/QV/TreeWalk.html")
        self.assertEqual(self.sync_rows(), 1)
        self.post("StopProcessingEvents.Action", {}, token, form_token)  # started again
        self.wait_for("the synchronization done", lambda: self.sync_rows() == 0)

    def test_2_setup_mode_session_without_proxy_is_refused(self):
        engine = self.start_engine(setup_mode=True)
        admin, password = self.admin_account()
        token, _ = self.raw_log_on(engine, admin, password)
        wizard = rawhttp.request(engine.https_port, "GET", "/QV/wizard/WizardProxy.html", tls=True,
                                 cookies={"Token": token})
        form_token = self.form_token(wizard)
        self.assertIsNotNone(form_token)
        for action, form in (("PolicySync.Action", {"PolicyId": "1", "Sync": "Sync"}),
                             ("PolicyDelete.Action", {"PolicyId": "1", "Delete": "Delete"})):
            with self.subTest(action):
                response = rawhttp.request(engine.https_port, "POST", "/QV/" + action, tls=True,
                                           form=dict(form, FormToken=form_token), cookies={"Token": token},
                                           headers={"Origin": engine.url("")})
                # Refused, the reason kept on the server for the next page.
                self.assertIsNotNone(rawhttp.redirect_target(response))
                self.assertTrue(response.cookies().get("Notice", ("",))[0])

    # -- deletion ---------------------------------------------------------------
    def test_3_delete_waits_for_queued_events(self):
        page = self.logged_on_page()
        self.stop_processing(page)
        token, form_token = self.session()
        self.post("PolicySync.Action", {"PolicyId": str(self.pid), "Sync": "Sync"}, token, form_token)
        self.assertEqual(self.sync_rows(), 1)

        self.open_from_list(page, "PolicyDelete.html", "delete-prompt")
        self.assertEqual(page.text("#Prompt"),
                         f"Do you want to delete the Quorvane{TRADE} policy for '{self.group_account}'?")
        page.click("#DeleteForm button[value=Delete]")
        page.screenshot("delete-refused")
        self.assertOnPage(page, "PolicyDelete.html")
        self.assertEqual(page.text("#ErrorMessage"),
                         f"The Quorvane{TRADE} Policy was not deleted: a synchronization of its group is queued or "
                         "running. Delete it once the synchronization has ended (the Events page shows it).")
        self.assertEqual(self.query("SELECT COUNT(*) FROM policies")[0][0], 1)

        self.start_processing(page)
        self.wait_for("the synchronization done", lambda: self.sync_rows() == 0)
        self.open_from_list(page, "PolicyDelete.html", "delete-again")
        page.click("#DeleteForm button[value=Delete]")
        page.screenshot("deleted")
        self.assertOnPage(page, "AllPolicies.html")
        self.assertEqual(self.query("SELECT COUNT(*) FROM policies")[0][0], 0)
        self.assertTrue(self.js(page, "return document.getElementById('NoPolicies').checkVisibility();"))
        self.assertFalse(self.js(page, "return document.getElementById('PoliciesTable').checkVisibility();"))

        self.open_and_screenshot(page, self.engine.url("/QV/TreeWalk.html?t=" + urllib.parse.quote(self.ou, safe="")),
                                 "walk-after-delete")
        self.assertIn("Create", self.row_text(page, "Sales Team"))
        self.open_and_screenshot(page, self.engine.url("/QV/Schedule.html"), "no-schedules")
        self.assertEqual(page.text("#ScheduleNotice"),
                         f"There are no Quorvane{TRADE} Policies with a defined schedule.")
        page.assert_clean()


if __name__ == "__main__":
    policy_fixture.qvweb.main()
