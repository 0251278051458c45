"""What the policy pages' browser tests share: the test OU with its users and
the group "Sales Team", the "Sales Team" policy filled into the editor, the
engine's database and the group's members as the directory holds them.

    class MyPolicyTest(policy_fixture.PolicyPagesTest):
        @classmethod
        def setUpClass(cls):
            super().setUpClass()
            cls.start_policy_engine("mp", departments={...}, members=[...])
"""
import os
import sqlite3
import urllib.parse

import qvweb
from qvweb import rawhttp

# The users of the test OU and their departments.
DEPARTMENTS = {"alice": "Sales", "bob": "Sales", "carol": "HR", "dave": "HR"}


class PolicyPagesTest(qvweb.WebTest):
    """A class engine with an administrator and a registered monitor, and a test OU of users with the
    group "Sales Team" (sAMAccountName <tag>st)."""

    @classmethod
    def start_policy_engine(cls, suffix, users=("alice", "bob", "carol"), members=("carol",), **options):
        cls.engine = cls.start_class_engine(**options)
        cls.account, cls.password = cls.make_admin_user(cls.engine)
        # The test monitor registers the test domain as its MonitoredServer.
        assert cls.engine.heartbeat(domain=cls.dc["BASE_DN"])
        tag = cls.engine.tag
        cls.ou = f"OU={tag}{suffix},{cls.dc['BASE_DN']}"
        cls.users = {name: f"CN={name},{cls.ou}" for name in users}
        cls.group = f"CN=Sales Team,{cls.ou}"
        cls.group_account = f"{cls.dc.netbios}\\{tag}st"
        cls.addClassCleanup(cls.dc.delete, cls.ou)
        cls.dc.modify(f"dn: {cls.ou}\nchangetype: add\nobjectClass: organizationalUnit\n")
        for name in users:
            cls.addClassCleanup(cls.dc.delete, cls.users[name])
            cls.dc.modify(f"dn: {cls.users[name]}\nchangetype: add\nobjectClass: user\n"
                          f"sAMAccountName: {tag}{name}\ndepartment: {DEPARTMENTS[name]}\n")
        cls.addClassCleanup(cls.dc.delete, cls.group)
        cls.dc.modify(f"dn: {cls.group}\nchangetype: add\nobjectClass: group\nsAMAccountName: {tag}st\n" +
                      "".join(f"member: {cls.users[name]}\n" for name in members))

    # -- the engine ---------------------------------------------------------
    def query(self, sql):
        database = os.path.join(self.engine.data_dir, "dbase.db")
        with sqlite3.connect(database, timeout=30) as db:
            return db.execute(sql).fetchall()

    def logged_on_page(self):
        page = self.new_page()
        self.log_on(page, self.engine, self.account, self.password)
        return page

    def session(self):
        """A raw session: (token, form token)."""
        token, _ = self.raw_log_on(self.engine, self.account, self.password)
        page = rawhttp.request(self.engine.https_port, "GET", "/QV/StopProcessingEvents.html", tls=True,
                               cookies={"Token": token})
        return token, self.form_token(page)

    def post(self, action, form, token, form_token=None, cookies=None):
        """A raw same-origin POST of an action; the form token goes in when given."""
        fields = dict(form, FormToken=form_token) if form_token else dict(form)
        return rawhttp.request(self.engine.https_port, "POST", "/QV/" + action, tls=True, form=fields,
                               cookies=dict(cookies or {}, Token=token), headers={"Origin": self.engine.url("")})

    def notice(self, response, token):
        """What the error box of the page a refused action leads to shows (rawhttp.error_box)."""
        return rawhttp.error_box(self.engine.https_port, response, cookies={"Token": token})

    # -- the browser --------------------------------------------------------
    @staticmethod
    def click(page, selector):
        """Clicks an element after scrolling it into the window (the editor is longer than the window)."""
        page.evaluate(f"document.querySelector({selector!r}).scrollIntoView({{block: 'center'}})")
        return page.click(selector)

    @staticmethod
    def js(page, statement):
        return page.evaluate(f"(() => {{ {statement} }})()")

    def fill_sales_policy(self, page):
        """Fills the open editor: department equal to Sales in the test OU, carol included, bob excluded,
        weekly on Monday at 02:30."""
        self.js(page, "const e = document.getElementById('PolicyForm').elements;"
                      "e.RuleAttribute.value = 'department'; e.RuleOperator.value = '0';"
                      "e.RuleValue.value = 'Sales'; document.getElementById('AddRule').click();"
                      f"setSelectedObject('ContainerList', {self.ou!r});"
                      f"setSelectedObject('IncludeList', {self.users['carol']!r});"
                      f"setSelectedObject('ExcludeList', {self.users['bob']!r});"
                      "document.getElementById('weekly').click(); e.DayOfWeek1.value = '1';"
                      "e.StartHour.value = '2'; e.StartMinute.value = '30'; return true;")

    def row_text(self, page, text):
        """The text of the first table row holding the text; None without one."""
        return self.js(page, "const r = Array.from(document.querySelectorAll('tr')).find(r => "
                             f"r.innerText.includes({text!r})); return r ? r.innerText : null;")

    def create_sales_policy(self, page):
        """Makes the "Sales Team" policy through the tree walk and the editor; its id."""
        self.open_and_screenshot(page, self.engine.url("/QV/TreeWalk.html?t=" + urllib.parse.quote(self.ou, safe="")),
                                 "test-ou")
        page.click("#TreeObjects a[href*='PolicyEdit.html'][href*='Sales%20Team']")
        self.fill_sales_policy(page)
        page.screenshot("filled-editor")
        self.click(page, "button[name=Submit][value='3132']")
        page.screenshot("saved")
        (pid,), = self.query("SELECT id FROM policies WHERE name = 'Sales Team'")
        return pid

    def group_members(self):
        """The member DNs of "Sales Team" as the test DC holds them, sorted."""
        return sorted(self.dc.entry(self.group, "member").get("member", []))

    def post_oversized(self, action, token):
        """Posts an 11 MiB form body to the action in the session; the status of the answer."""
        return rawhttp.oversized_post(self.engine.https_port, "/QV/" + action, "GroupName", self.engine.url(""),
                                      cookies={"Token": token}, tls=True)
