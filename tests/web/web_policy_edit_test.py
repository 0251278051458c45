#!/usr/bin/env python3
"""Creating and editing a policy in the browser: the group tree walk, the
object picker, the policy editor and its save, the attribute help, checked
against the engine's database; then hostile input to the same pages."""
import datetime
import re
import urllib.parse

import policy_fixture
import qvweb
from qvweb import rawhttp

SCRIPT = "<script>alert(1)</script>\"'&"


class PolicyEditTest(policy_fixture.PolicyPagesTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start_policy_engine("pe")

    def pick(self, picker, dn_fragment):
        """What the picker hands its opener when the object's link is chosen (it closes its window)."""
        self.js(picker, "window.__picked = null; window.__closed = false; window.opener = {closed: false, "
                        "setSelectedObject: (id, dn) => { window.__picked = [id, dn]; }}; "
                        "window.close = () => { window.__closed = true; }; return true;")
        link = f"#SelectObjects a[data-select*=\"{urllib.parse.quote(dn_fragment, safe='')}\"]"
        self.assertTrue(self.js(picker, f"const a = document.querySelector({link!r}); if (!a) return false; "
                                        "a.click(); return true;"), link)
        self.assertTrue(self.js(picker, "return window.__closed;"))
        return self.js(picker, "return window.__picked;")

    def select_values(self, page, name):
        return self.js(page, f"return Array.from(document.getElementsByName({name!r})[0].options)"
                             ".map(o => o.text);")

    def stored_policy_fields(self, group):
        """The fields an editor of the group's stored policy sends (its id and stamp); a new policy's without one."""
        rows = self.query("SELECT p.id, p.modified_ts FROM policies p JOIN policy_associations a ON a.policy_id = p.id "
                          "JOIN ds_objects o ON o.id = a.object_id WHERE lower(o.fdn) = lower('" +
                          group.replace("'", "''") + "')")
        return {"PolicyId": str(rows[0][0]), "PolicyStamp": str(rows[0][1])} if rows else {"PolicyId": "-1"}

    def post_save(self, form, token, form_token):
        return self.post("SavePolicy.Action", form, token, form_token)

    # -- the walk, the editor and the save ------------------------------------
    def test_1_walk_create_save_and_reopen_a_policy(self):
        page = self.logged_on_page()
        base = self.dc["BASE_DN"]
        self.open_and_screenshot(page, self.engine.url("/QV/TreeWalk.html"), "groups-at-domain")
        self.assertEqual(page.text("#TreeContext"), self.dc["DOMAIN_DNS"] + ".")
        self.assertEqual(self.js(page, "return document.querySelectorAll('#TreeContext a').length;"), 0)

        page.click(f"#TreeObjects a[href*='{urllib.parse.quote('CN=Users,' + base, safe='')}']")
        page.screenshot("users")
        row = self.row_text(page, "Domain Users")
        self.assertIn("Not supported for management", row)

        page.click("#TreeContext a")  # back up to the domain by the dotted path
        page.click(f"#TreeObjects a[href*='{urllib.parse.quote(self.ou, safe='')}']")
        page.screenshot("test-ou")
        row = self.row_text(page, "Sales Team")
        self.assertIn("Create", row)

        page.click("#TreeObjects a[href*='PolicyEdit.html'][href*='Sales%20Team']")
        page.screenshot("empty-editor")
        self.assertEqual(page.text("#PageTitle"), "Edit the Policy for Group 'Sales Team'")
        today = datetime.datetime.now(datetime.timezone.utc).strftime("%m/%d/%Y")
        state = self.js(page, "const f = document.getElementById('PolicyForm'); const e = f.elements; return ["
                              "e.PolicyId.value, e.Enabled.checked, e.Subtree.checked, e.SourceEditor.checked, "
                              "e.QueryList.className, e.ldap_query.className, e.ScheduleID.value, "
                              "document.getElementById('daily').checked, e.StartHour.value, e.StartMinute.value, "
                              "e.StartDate.value, e.MonthlyDay.value, "
                              "['DayOfWeek1','MonthlyDay','DayOfMonth','DayOfWeek2'].every(i => "
                              "document.getElementById(i).disabled)];")
        self.assertEqual(state, ["-1", True, True, True, "SelectNormal", "FormBoxDisabled", "-1", True, "0", "0",
                                 today, "1", True])

        # The picker at the domain offers the test OU for the containers list.
        picker = self.new_page()
        self.open_and_screenshot(picker, self.engine.url("/QV/ObjectSelect.html?o=c&id=ContainerList&t=" +
                                                         urllib.parse.quote(urllib.parse.quote(base, safe=""),
                                                                            safe="")), "picker")
        self.assertEqual(self.pick(picker, self.ou), ["ContainerList", self.ou])
        # Down into the OU: the picker remembers it for its next opening.
        picker.click(f"#SelectObjects a[href*='{urllib.parse.quote(urllib.parse.quote(self.ou, safe=''), safe='')}']")
        picker.screenshot("picker-in-ou")
        picker.assert_clean()

        self.fill_sales_policy(page)
        page.screenshot("filled-editor")
        self.click(page, "button[name=Submit][value='3132']")
        page.screenshot("saved")
        self.assertOnPage(page, "TreeWalk.html")
        row = self.js(page, "const r = Array.from(document.querySelectorAll('tr')).find(r => "
                            "r.innerText.includes('Sales Team')); return r ? [r.innerText, "
                            "r.querySelector('input[type=checkbox]').checked] : null;")
        self.assertIn("Edit", row[0])
        self.assertTrue(row[1])

        page.click("#TreeObjects a[href*='PolicyEdit.html'][href*='Sales%20Team']")
        page.screenshot("reopened-editor")
        self.assertEqual(self.select_values(page, "QueryList"), ["department equal to Sales"])
        self.assertEqual(self.select_values(page, "ContainerList"), [self.ou])
        self.assertEqual(self.select_values(page, "IncludeList"), [self.users["carol"]])
        self.assertEqual(self.select_values(page, "ExcludeList"), [self.users["bob"]])
        self.assertEqual(self.js(page, "const e = document.getElementById('PolicyForm').elements; return ["
                                       "document.getElementById('weekly').checked, e.DayOfWeek1.value, "
                                       "e.StartHour.value, e.StartMinute.value, e.DayOfWeek1.disabled];"),
                         [True, "1", "2", "30", False])
        page.assert_clean()

        # The picker comes back to the container it showed last.
        again = self.new_page()
        self.open_and_screenshot(again, self.engine.url("/QV/ObjectSelect.html?o=u&id=IncludeList"),
                                 "picker-again")
        self.assertEqual(self.pick(again, self.users["alice"]), ["IncludeList", self.users["alice"]])

        help_page = self.new_page()
        self.open_and_screenshot(help_page, self.engine.url("/QV/AttributeHelp.html"), "attribute-help")
        names = self.js(help_page, "return Array.from(document.querySelectorAll('tbody tr td:first-child'))"
                                   ".map(td => [td.innerText, !!td.querySelector('strong')]);")
        self.assertIn(["userAccountEnabled", True], names)
        self.assertEqual([n for n, _ in names], sorted(n for n, _ in names))

        # The database holds what the form said.
        (pid, name, description, enabled, flags, query, modifier), = self.query(
            "SELECT id, name, description, enabled, container_search_flags, query, modifier FROM policies")
        self.assertEqual((name, description, enabled, flags),
                         ("Sales Team", "Quorvane&trade; policy for 'Sales Team'.", 1, 3))
        self.assertIn("<AttributeName>department</AttributeName><Operator>0</Operator><Value>Sales</Value>", query)
        self.assertEqual(modifier.lower(), self.account.lower())
        fdn = "SELECT o.fdn FROM {0} t JOIN ds_objects o ON o.id = t.object_id WHERE t.policy_id = ?"
        self.assertEqual(self.query(fdn.format("policy_associations").replace("?", str(pid))), [(self.group,)])
        self.assertEqual(self.query(fdn.format("policy_query_targets").replace("?", str(pid))), [(self.ou,)])
        self.assertEqual(self.query("SELECT e.exception_type, o.fdn FROM exceptions e JOIN ds_objects o "
                                    f"ON o.id = e.object_id WHERE e.policy_id = {pid} ORDER BY 1"),
                         [(0, self.users["carol"]), (1, self.users["bob"])])
        (start, offset, recurrence, weekly, command, policy), = self.query(
            "SELECT start_date, time_offset, recurrence, weekly_day, command, policy_id FROM schedules")
        self.assertEqual((start % 86400, offset, recurrence, weekly, command, policy), (0, 9000, 3, 1, 500007, pid))

        # Preview and save-and-synchronize land on their pages with the key and the group.
        token, form_token = self.session()
        form = {"PolicyId": str(pid), "GroupFdn": self.group, "GroupName": "Sales Team", "Enabled": "enabled",
                "StartDate": today, "recurrence": "2", **self.stored_policy_fields(self.group)}
        preview = rawhttp.redirect_target(self.post_save(dict(form, Submit="3147"), token, form_token))
        self.assertRegex(preview, r"^/QV/PolicyPreview\.html\?id=-1&PreviewIdx=\d+$")
        sync = rawhttp.redirect_target(self.post_save(dict(form, Submit="3152"), token, form_token))
        self.assertEqual(sync, f"/QV/PolicySync.html?id={pid}&t=" + urllib.parse.quote(self.group, safe=""))

    # -- hostile input ------------------------------------------------------
    def test_2_hostile_values_stay_text_and_bad_saves_write_nothing(self):
        token, form_token = self.session()
        before = self.query("SELECT COUNT(*) FROM policies")[0][0]
        base_form = {"PolicyId": "-1", "GroupFdn": self.group, "GroupName": "Sales Team", "Submit": "3132",
                     "StartDate": "01/05/2026"}
        refused = [
            ("no form token", dict(base_form), None),
            ("group found nowhere", dict(base_form, GroupFdn="CN=nowhere," + self.ou), form_token),
            ("start date without zeros", dict(base_form, StartDate="5/4/2025"), form_token),
        ]
        for label, form, ft in refused:
            with self.subTest(label):
                fields = dict(form)
                if ft:
                    fields["FormToken"] = ft
                response = rawhttp.request(self.engine.https_port, "POST", "/QV/SavePolicy.Action", tls=True,
                                           form=fields, cookies={"Token": token},
                                           headers={"Origin": self.engine.url("")})
                if ft is None:
                    self.assertEqual(response.status, 403)
                self.assertEqual(self.query("SELECT COUNT(*) FROM policies")[0][0], before)
        # A filter the directory cannot parse is refused with the reason, nothing stored.
        bad_filter = dict(base_form, query_source="filter", FormToken=form_token,
                          ldap_query=urllib.parse.quote("(&(department=Sales)(title=Manager)"))
        response = rawhttp.request(self.engine.https_port, "POST", "/QV/SavePolicy.Action", tls=True,
                                   form=bad_filter, cookies={"Token": token},
                                   headers={"Origin": self.engine.url("")})
        self.assertEqual(self.notice(response, token), "The policy was not saved: its LDAP filter is not a valid "
                                                       "filter (the item that starts at character 1 has no ')').")
        self.assertEqual(self.query("SELECT COUNT(*) FROM policies")[0][0], before)
        no_session = rawhttp.request(self.engine.https_port, "POST", "/QV/SavePolicy.Action", tls=True,
                                     form=dict(base_form, FormToken=form_token),
                                     headers={"Origin": self.engine.url("")})
        self.assertTrue((rawhttp.redirect_target(no_session) or "").startswith("/QV/login.html"))
        self.assertEqual(self.query("SELECT COUNT(*) FROM policies")[0][0], before)

        # A body over the cap is refused before the action runs.
        self.assertEqual(self.post_oversized("SavePolicy.Action", token), 413)
        self.assertEqual(self.query("SELECT COUNT(*) FROM policies")[0][0], before)

        # Script, quotes and "&" in every text the form carries are stored and shown as text.
        rule = ("&lt;QueryRule&gt;&lt;AttributeName&gt;department&lt;/AttributeName&gt;&lt;Operator&gt;0"
                "&lt;/Operator&gt;&lt;Value&gt;" + SCRIPT.replace("&", "&amp;amp;").replace("<", "&amp;lt;")
                .replace(">", "&amp;gt;").replace("\"", "&amp;quot;").replace("'", "&amp;apos;") +
                "&lt;/Value&gt;&lt;/QueryRule&gt;")
        # The group's first policy, or the one it holds, as its editor would send it.
        hostile = dict(base_form, **self.stored_policy_fields(self.group), GroupName=SCRIPT,
                       GroupDescription=SCRIPT, QueryList=rule,
                       ldap_query=urllib.parse.quote("(department=" + SCRIPT + ")"),
                       origin_uri="javascript:alert(1)", FormToken=form_token)
        response = rawhttp.request(self.engine.https_port, "POST", "/QV/SavePolicy.Action", tls=True,
                                   form=hostile, cookies={"Token": token, "Redirect": "javascript:alert(2)"},
                                   headers={"Origin": self.engine.url("")})
        self.assertFalse((rawhttp.redirect_target(response) or "").startswith("javascript"))
        pid = self.query("SELECT id FROM policies WHERE name = ?".replace("?", "'" + SCRIPT.replace("'", "''") + "'"))
        self.assertEqual(len(pid), 1)

        page = self.logged_on_page()
        for label, path in (
                ("editor", f"/QV/PolicyEdit.html?id={pid[0][0]}"),
                ("editor-t-script", "/QV/PolicyEdit.html?t=" + urllib.parse.quote(SCRIPT)),
                ("tree-walk", "/QV/TreeWalk.html?t=" + urllib.parse.quote(self.ou, safe="")),
                ("picker-hostile", "/QV/ObjectSelect.html?o=" + urllib.parse.quote("c'\"><script>alert(3)</script>") +
                 "&id=" + urllib.parse.quote(SCRIPT) + "&dn=" + urllib.parse.quote(SCRIPT))):
            with self.subTest(label):
                self.open_and_screenshot(page, self.engine.url(path), label)
        # The picker's links stay intact: each names one ObjectSelect.html URL.
        hrefs = self.js(page, "return Array.from(document.querySelectorAll('#SelectObjects a[href]'))"
                              ".map(a => a.getAttribute('href'));")
        for href in hrefs:
            if not href.startswith("javascript:"):
                self.assertTrue(href.startswith("/QV/ObjectSelect.html?t="), href)

        self.open_and_screenshot(page, self.engine.url(f"/QV/PolicyEdit.html?id={pid[0][0]}"), "hostile-editor")
        self.assertEqual(page.text("#GroupName"), "Sales Team")
        self.assertEqual(self.select_values(page, "QueryList"), ["department equal to " + SCRIPT])

        # The policy's id with another group's FDN.
        self.open_and_screenshot(page, self.engine.url(f"/QV/PolicyEdit.html?id={pid[0][0]}&t=" +
                                                       urllib.parse.quote(self.users["alice"], safe="")),
                                 "different-group")
        self.assertIn("Policy applies to a different group.", page.text("body"))

    def test_4_refused_filters_keep_the_typed_form_and_the_engine(self):
        name = f"Filters {self.engine.tag}"
        group = f"CN={name},{self.ou}"
        self.addCleanup(self.dc.delete, group)
        self.dc.modify(f"dn: {group}\nchangetype: add\nobjectClass: group\nsAMAccountName: {self.engine.tag}flt\n")
        policies = "SELECT COUNT(*) FROM policies"
        before = self.query(policies)

        page = self.logged_on_page()
        editor = self.engine.url("/QV/PolicyEdit.html?t=" + urllib.parse.quote(group, safe=""))
        self.open_and_screenshot(page, editor, "editor")
        form = ("const e = document.getElementById('PolicyForm').elements; return [e.SourceFilter.checked, "
                "e.ldap_query.value, e.Enabled.checked, e.Subtree.checked, e.ldap_query.className];")
        self.js(page, "const e = document.getElementById('PolicyForm').elements;"
                      "e.RuleAttribute.value = 'department'; e.RuleOperator.value = '0';"
                      "e.RuleValue.value = 'HR'; document.getElementById('AddRule').click();"
                      "e.SourceFilter.click(); e.ldap_query.value = '(department=Sales';"
                      "e.Enabled.checked = false; e.Subtree.checked = false; return true;")
        self.click(page, "button[name=Submit][value='3132']")
        page.screenshot("refused")
        # Back as typed, with the reason; nothing stored.
        self.assertEqual(page.text("#ErrorMessage"), "The policy was not saved: its LDAP filter is not a valid "
                                                     "filter (the item that starts at character 1 has no ')').")
        self.assertEqual(self.js(page, form), [True, "(department=Sales", False, False, "FormBox"])
        self.assertEqual(self.select_values(page, "QueryList"), ["department equal to HR"])
        self.assertEqual(self.query(policies), before)
        page.assert_clean()
        # Shown once: a new policy's editor again.
        self.open_and_screenshot(page, editor, "reopened")
        self.assertEqual(page.text("#ErrorMessage"), "")
        self.assertEqual(self.js(page, form), [False, "", True, True, "FormBoxDisabled"])

        # A filter nested 5,000 deep: Preview refuses it as Save does, and the engine answers on.
        token, form_token = self.session()
        deep = "(&" * 4999 + "(cn=x)" + ")" * 4999
        fields = {"PolicyId": "-1", "GroupFdn": group, "GroupName": name, "Enabled": "enabled",
                  "query_source": "filter", "ldap_query": urllib.parse.quote(deep), "FormToken": form_token}
        why = ("its LDAP filter is not a valid filter (the item that starts at character 513 is nested more than "
               "256 deep).")
        # A preview saves nothing: its refusal says what it could not do.
        for label, submit, refusal in (("preview", "3147", "The policy cannot be previewed: " + why),
                                       ("save", "3132", "The policy was not saved: " + why)):
            with self.subTest(label):
                response = rawhttp.request(self.engine.https_port, "POST", "/QV/SavePolicy.Action", tls=True,
                                           form=dict(fields, Submit=submit), cookies={"Token": token},
                                           headers={"Origin": self.engine.url(""), "Referer": editor})
                self.assertEqual(self.notice(response, token), refusal)
                self.assertEqual(self.get_status("/QV/ServerStatus.html", token), 200)
        self.assertEqual(self.query(policies), before)

        # A filter pasted over several lines, tabs and line feeds between its items, is saved as typed.
        pasted = "(&\n\t(department=Sales)\n\t(title=Manager)\n)"
        response = rawhttp.request(self.engine.https_port, "POST", "/QV/SavePolicy.Action", tls=True,
                                   form=dict(fields, Submit="3132", ldap_query=urllib.parse.quote(pasted)),
                                   cookies={"Token": token}, headers={"Origin": self.engine.url(""), "Referer": editor})
        self.assertFalse(self.notice(response, token))
        self.assertEqual(self.query("SELECT ldap_query FROM policies WHERE name = '" + name + "'"), [(pasted,)])

    def test_5_a_save_from_an_editor_opened_before_another_change_is_refused(self):
        name = f"Shared {self.engine.tag}"
        group = f"CN={name},{self.ou}"
        self.addCleanup(self.dc.delete, group)
        self.dc.modify(f"dn: {group}\nchangetype: add\nobjectClass: group\nsAMAccountName: {self.engine.tag}shr\n")
        # Another administrator of the engine, in the same nested group.
        other, other_password = f"{self.engine.tag}us2", "Pw-" + self.engine.tag + "-8y!R"
        self.addCleanup(self.dc.delete, self.dc.users_dn(other))
        self.dc.add_user(other, other_password, member_of=[self.engine.tag + "nst"])
        other = f"{self.dc.netbios}\\{other}"

        token, form_token = self.session()
        fields = {"PolicyId": "-1", "GroupFdn": group, "GroupName": name, "Enabled": "enabled", "Submit": "3132",
                  "StartDate": "01/05/2026", "recurrence": "2"}
        self.post_save(fields, token, form_token)
        (pid,), = self.query(f"SELECT id FROM policies WHERE name = '{name}'")
        rules = f"SELECT query FROM policies WHERE id = {pid}"
        excluded = f"SELECT COUNT(*) FROM exceptions WHERE policy_id = {pid} AND exception_type = 1"

        # This administrator opens the editor and adds a rule.
        page = self.logged_on_page()
        editor = self.engine.url(f"/QV/PolicyEdit.html?id={pid}")
        self.open_and_screenshot(page, editor, "editor")
        add_rule = ("const e = document.getElementById('PolicyForm').elements; e.RuleAttribute.value = 'department';"
                    "e.RuleOperator.value = '0'; e.RuleValue.value = 'HR'; document.getElementById('AddRule').click();"
                    "return true;")
        self.js(page, add_rule)
        # Meanwhile the other opens it too and saves an exclusion.
        other_token, _ = self.raw_log_on(self.engine, other, other_password)
        other_editor = rawhttp.request(self.engine.https_port, "GET", f"/QV/PolicyEdit.html?id={pid}", tls=True,
                                       cookies={"Token": other_token})
        stamp = re.search(r'name="PolicyStamp"[^>]*value="(\d+)"', other_editor.text()).group(1)
        other_form_token = self.form_token(other_editor)
        saved = self.post_save(dict(fields, PolicyId=str(pid), PolicyStamp=stamp, ExcludeList=self.users["bob"]),
                               other_token, other_form_token)
        self.assertFalse(self.notice(saved, other_token))
        self.assertEqual(self.query(excluded), [(1,)])

        # This Save is refused with the other's name and time; the typed rule is still there, and nothing
        # of it or over the exclusion is stored.
        self.click(page, "button[name=Submit][value='3132']")
        page.screenshot("refused")
        self.assertOnPage(page, "PolicyEdit.html")
        self.assertRegex(page.text("#ErrorMessage"),
                         r"^The policy was not saved: " + re.escape(other) + r" changed it on \w{3} \d{2} \d{4} at "
                         r"\d\d:\d\d:\d\d, after this editor was opened\.")
        self.assertEqual(self.select_values(page, "QueryList"), ["department equal to HR"])
        self.assertNotIn("HR", self.query(rules)[0][0] or "")
        self.assertEqual(self.query(excluded), [(1,)])
        page.assert_clean()
        # Saved again from there: the typist's choice, told what it replaces.
        self.click(page, "button[name=Submit][value='3132']")
        page.screenshot("saved-again")
        self.assertIn("HR", self.query(rules)[0][0])

        # An editor opened before a Delete: its Save is refused and brings nothing back.
        self.open_and_screenshot(page, editor, "editor-before-delete")
        self.js(page, add_rule.replace("'HR'", "'Sales'"))
        deleted = self.post("PolicyDelete.Action", {"PolicyId": str(pid), "Delete": "Delete"}, other_token,
                            other_form_token)
        self.assertIsNotNone(rawhttp.redirect_target(deleted))
        self.assertEqual(self.query("SELECT COUNT(*) FROM policies WHERE name = '" + name + "'"), [(0,)])
        self.click(page, "button[name=Submit][value='3132']")
        page.screenshot("refused-after-delete")
        self.assertTrue(page.text("#ErrorMessage").startswith(
            "The policy was not saved: it was deleted after this editor was opened."), page.text("#ErrorMessage"))
        self.assertEqual(self.query("SELECT COUNT(*) FROM policies WHERE name = '" + name + "'"), [(0,)])
        self.assertIn("department equal to Sales", self.select_values(page, "QueryList"))
        self.assertEqual(self.js(page, "return document.getElementById('PolicyForm').elements.PolicyId.value;"),
                         "-1")
        page.assert_clean()

    def get_status(self, path, token):
        return rawhttp.request(self.engine.https_port, "GET", path, tls=True, cookies={"Token": token}).status

    def test_3_names_holding_the_frames_placeholders_show_as_typed(self):
        # The frame names the directory service through "%DS%" and
        # "%DIRECTORYSERVICE%"; a directory name holding them is no such text.
        name = "R%DS%D %DIRECTORYSERVICE%"
        group = f"CN={name},{self.ou}"
        self.addCleanup(self.dc.delete, group)
        self.dc.modify(f"dn: {group}\nchangetype: add\nobjectClass: group\nsAMAccountName: {self.engine.tag}pct\n")

        page = self.logged_on_page()
        self.open_and_screenshot(page, self.engine.url("/QV/TreeWalk.html?t=" + urllib.parse.quote(self.ou, safe="")),
                                 "tree-walk")
        row = self.row_text(page, "R%DS%D") or ""
        self.assertIn(name, row)
        page.click(f"#TreeObjects a[href*='PolicyEdit.html'][href*='{urllib.parse.quote(name, safe='')}']")
        page.screenshot("editor")
        self.assertEqual(page.text("#PageTitle"), f"Edit the Policy for Group '{name}'")
        self.assertEqual(page.text("#GroupName"), name)
        page.assert_clean()


if __name__ == "__main__":
    qvweb.main()
