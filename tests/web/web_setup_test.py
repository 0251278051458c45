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
import urllib.parse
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


UNIVERSAL_SECURITY_GROUP = -2147483640  # groupType 0x80000008
UF_ACCOUNTDISABLE, UF_DONT_EXPIRE_PASSWD = 0x2, 0x10000
PROXY_RIGHTS = {"SeBackupPrivilege", "SeBatchLogonRight", "SeChangeNotifyPrivilege", "SeCreateSymbolicLinkPrivilege",
                "SeCreateTokenPrivilege", "SeImpersonatePrivilege", "SeNetworkLogonRight", "SeRestorePrivilege",
                "SeSecurityPrivilege", "SeSyncAgentPrivilege", "SeTakeOwnershipPrivilege", "SeTcbPrivilege"}


def sid_text(raw):
    """objectSid bytes as "S-1-5-21-..."."""
    authority = int.from_bytes(raw[2:8], "big")
    subs = [int.from_bytes(raw[8 + 4 * i:12 + 4 * i], "little") for i in range(raw[1])]
    return "S-%d-%d" % (raw[0], authority) + "".join("-%d" % n for n in subs)


def lower_all(values):
    return {v.lower() for v in values}


class SetupWizardTest(qvweb.WebTest):
    def names(self, engine):
        proxy, rights, admins = engine.tag + "wzp", engine.tag + "wzr", engine.tag + "wza"
        for name in (proxy, rights, admins):
            self.addCleanup(self.dc.delete, self.dc.users_dn(name))
        return proxy, rights, admins

    def salt_state(self, engine):
        """salt.dat's mode and its SaltState values."""
        path = engine.facts["SALT_FILE"]
        state = ET.parse(path).getroot()
        state = state if state.tag == "SaltState" else state.find(".//SaltState")
        return stat.S_IMODE(os.stat(path).st_mode), {child.tag: child.text or "" for child in state}

    def rights_store(self, engine):
        """The engine's local rights store (the product's configuration folder, beside the engine's own):
        SID (upper case) -> set of rights."""
        product = os.path.dirname(os.path.dirname(engine.config_dir))
        store = ET.parse(os.path.join(product, "config", "accountrights.xml")).getroot()
        return {account.findtext("SID").upper(): {r.text for r in account.findall("Right")}
                for account in store.findall("Account")}

    def object_guids(self, *names):
        return [self.dc.entry(self.dc.users_dn(name), "objectGUID")["objectguid"][0] for name in names]

    @staticmethod
    def session(page):
        """The page's session: (Token cookie, the FormToken of its forms)."""
        token = next(c["value"] for c in page.cookies() if c["name"] == "Token")
        return token, page.evaluate("document.querySelector('input[name=FormToken]').value")

    @staticmethod
    def post(engine, action, form, token=None):
        origin = engine.url("")
        return rawhttp.request(engine.https_port, "POST", "/QV/" + action, tls=True, form=form,
                               cookies={"Token": token} if token else None,
                               headers={"Origin": origin, "Referer": origin + "/QV/wizard/WizardProxy.html"})

    def snapshot(self, engine, *names):
        """What a refused request must leave alone: the objects of the names, qvengine.cfg and salt.dat."""
        with open(engine.config_file, "rb") as f:
            config = f.read()
        with open(engine.facts["SALT_FILE"], "rb") as f:
            salt = f.read()
        return [self.dc.entry(self.dc.users_dn(name), "objectGUID", "member") for name in names], config, salt

    def finish_wizard(self, page, engine, proxy, rights, admins, label):
        """Next with the three names (the member box as the page has it), then Finish: the status page."""
        page.submit("#ProxyForm", {"proxycontext": proxy, "proxygroupfdn": rights, "groupfdn": admins})
        page.screenshot(label + "-finished")
        self.assertOnPage(page, "wizard/WizardFinished.html")
        page.submit("#FinishForm")
        page.screenshot(label + "-status")
        self.assertOnPage(page, "ServerStatus.html")
        self.assertEqual(page.text("#ProcessingState"), "Processing Events")
        self.assertEqual(page.text("#QVProxyObject"), f"{self.dc.netbios}\\{proxy}")
        self.assertEqual(page.text("#QVAdminsGroup"), f"{self.dc.netbios}\\{admins}")
        self.assertNotIn("Setup Mode", page.text("body"))
        page.assert_clean()

    def assert_accounts_and_files(self, engine, proxy, rights, admins):
        netbios, base = self.dc.netbios, self.dc["BASE_DN"]
        rights_dn, admins_dn = self.dc.users_dn(rights), self.dc.users_dn(admins)
        groups = {}
        for name in (rights, admins):
            entry = self.dc.entry(self.dc.users_dn(name), "groupType", "objectSid", "member")
            self.assertEqual(int(entry["grouptype"][0]), UNIVERSAL_SECURITY_GROUP, name)
            groups[name] = entry
        user = self.dc.entry(self.dc.users_dn(proxy), "objectClass", "userAccountControl", "memberOf")
        self.assertIn("user", user["objectclass"])
        uac = int(user["useraccountcontrol"][0])
        self.assertFalse(uac & UF_ACCOUNTDISABLE, hex(uac))
        self.assertTrue(uac & UF_DONT_EXPIRE_PASSWD, hex(uac))
        self.assertIn(rights_dn.lower(), lower_all(user.get("memberof", [])))
        builtin = self.dc.entry(f"CN=Administrators,CN=Builtin,{base}", "member")
        self.assertIn(rights_dn.lower(), lower_all(builtin["member"]))
        self.assertIn(self.dc["ADMIN_DN"].lower(), lower_all(groups[admins].get("member", [])))

        store = self.rights_store(engine)
        self.assertEqual(store.get(sid_text(groups[rights]["objectsid"][0]).upper()), PROXY_RIGHTS)
        self.assertEqual(store.get(sid_text(groups[admins]["objectsid"][0]).upper()), {"SeBatchLogonRight"})

        mode, salt = self.salt_state(engine)
        self.assertEqual(mode, 0o600)
        self.assertEqual(salt["Account"].lower(), f"{netbios}\\{proxy}".lower())
        self.assertEqual(salt["RightsGroup"].lower(), f"{netbios}\\{rights}".lower())
        self.assertTrue(salt["Salt"])
        config = ET.parse(engine.config_file).getroot()
        self.assertEqual(config.findtext("Engine/AdminsGroup"), f"{netbios}\\{admins}")
        self.assertFalse(os.path.exists(os.path.join(engine.config_dir, "upgrade.dat")))
        return salt

    def test_wizard_takes_a_new_engine_out_of_setup_mode_and_runs_again(self):
        engine = self.start_engine(setup_mode=True, salt_state=False)
        proxy, rights, admins = self.names(engine)
        account, password = self.admin_account()
        page = self.new_page()
        self.log_on(page, engine, account, password)
        self.assertOnPage(page, "wizard/WizardProxy.html")
        page.screenshot("wizard")
        self.assertIn(self.dc["ADMIN_NAME"], page.text("#LoggedInAs"))
        self.assertEqual(page.text("#NTDomain"), self.dc.netbios)
        self.assertEqual(page.text("#Platform"), "AD")
        menu = page.evaluate("[...document.querySelectorAll('#Sidebar a')].filter(a => a.offsetParent !== null)"
                             ".map(a => a.getAttribute('href'))")
        self.assertEqual(menu, ["/QV/wizard/WizardProxy.html"])

        self.open_and_screenshot(page, engine.url("/QV/ServerStatus.html"), "not-in-setup-mode")
        self.assertOnPage(page, "wizard/WizardProxy.html")
        self.assertIn("not accessible when the Quorvane engine is in Setup Mode", page.text("body"))

        # An empty proxy name is reported first; nothing is created.
        page.submit("#ProxyForm", {"proxycontext": "", "proxygroupfdn": "", "groupfdn": ""})
        page.screenshot("empty-names")
        self.assertIn("Please provide a name for the Quorvane\u2122 proxy object.", page.text("body"))

        self.finish_wizard(page, engine, proxy, rights, admins, "first")
        # The administrator joined the admins group ("chkMember") and is let in through it now.
        page.click("#UserBox button[type=submit]")
        self.assertOnPage(page, "login.html")
        page.submit("#LoginForm", {"Admin": account, "Password": password})
        page.screenshot("logged-on-again")
        self.assertOnPage(page, "ServerStatus.html")
        page.assert_clean()
        first_salt = self.assert_accounts_and_files(engine, proxy, rights, admins)["Salt"]
        self.refused_outside_setup_mode(page, engine, proxy, rights, admins)
        guids = self.object_guids(proxy, rights, admins)
        password_set = self.dc.entry(self.dc.users_dn(proxy), "pwdLastSet")["pwdlastset"][0]

        # Second run: the upgrade trigger puts the engine back into Setup Mode; the same names are found.
        with open(os.path.join(engine.config_dir, "upgrade.dat"), "w") as f:
            f.write("<Upgrade />")
        engine.restart()
        self.log_on(page, engine, account, password)
        self.assertOnPage(page, "wizard/WizardProxy.html")
        page.screenshot("second-wizard")
        self.assertEqual(self.form_names(page), [proxy, rights, admins])
        self.failures_in_setup_mode(page, engine, proxy, rights, admins)
        self.finish_wizard(page, engine, proxy, rights, admins, "second")
        self.assertEqual(self.object_guids(proxy, rights, admins), guids)
        second_salt = self.assert_accounts_and_files(engine, proxy, rights, admins)["Salt"]
        self.assertNotEqual(second_salt, first_salt)
        self.assertNotEqual(self.dc.entry(self.dc.users_dn(proxy), "pwdLastSet")["pwdlastset"][0], password_set)


    @staticmethod
    def form_names(page):
        return [page.evaluate(f"document.getElementById('{field}').value")
                for field in ("proxycontext", "proxygroupfdn", "groupfdn")]

    def refused_outside_setup_mode(self, page, engine, proxy, rights, admins):
        """A logged-on engine admin can neither rerun the account step nor finish the wizard again."""
        token, form_token = self.session(page)
        other = engine.tag + "wzx"
        self.addCleanup(self.dc.delete, self.dc.users_dn(other))
        before = self.snapshot(engine, proxy, rights, admins, other)
        form = {"Next": "Next", "proxycontext": other, "proxygroupfdn": other, "groupfdn": other,
                "chkMember": "1", "FormToken": form_token}
        response = self.post(engine, "ProxySettings.Action", form, token)
        self.assertEqual(rawhttp.error_box(engine.https_port, response, cookies={"Token": token}),
                         "This page is only accessible when the Quorvane engine is in Setup Mode.")
        response = self.post(engine, "FinishWizard.Action", {"Finish": "Finish", "FormToken": form_token}, token)
        self.assertEqual(rawhttp.redirect_target(response), "ServerStatus.html")
        self.assertEqual(self.snapshot(engine, proxy, rights, admins, other), before)

    def failures_in_setup_mode(self, page, engine, proxy, rights, admins):
        """The wizard's refusals and failures, each leaving the engine in Setup Mode."""
        netbios = self.dc.netbios
        token, form_token = self.session(page)
        fresh = [engine.tag + suffix for suffix in ("wfp", "wfr", "wfa")]
        for name in fresh:
            self.addCleanup(self.dc.delete, self.dc.users_dn(name))
        form = dict(zip(("proxycontext", "proxygroupfdn", "groupfdn"), fresh), Next="Next", FormToken=form_token)
        before = self.snapshot(engine, *fresh)

        # Finish before the account step: the session holds no proxy logon, so the step cannot run.
        self.open_and_screenshot(page, engine.url("/QV/wizard/WizardFinished.html"), "finish-too-early")
        page.submit("#FinishForm")
        page.screenshot("finish-refused")
        self.open_and_screenshot(page, engine.url("/QV/ServerStatus.html"), "still-in-setup-mode")
        self.assertOnPage(page, "wizard/WizardProxy.html")
        self.assertTrue(os.path.exists(os.path.join(engine.config_dir, "upgrade.dat")))

        # Without a session, without the form token, over the size cap, without "Next": nothing is done.
        for action in ("ProxySettings.Action", "FinishWizard.Action"):
            with self.subTest(action):
                response = self.post(engine, action, form)
                self.assertTrue((rawhttp.redirect_target(response) or "").startswith("/QV/login.html"))
                without_token = {k: v for k, v in form.items() if k != "FormToken"}
                self.assertEqual(self.post(engine, action, without_token, token).status, 403)
                self.assertEqual(rawhttp.oversized_post(engine.https_port, "/QV/" + action, "proxycontext",
                                                        engine.url(""), cookies={"Token": token}, tls=True), 413)
        without_next = {k: v for k, v in form.items() if k != "Next"}
        self.assertEqual(self.post(engine, "ProxySettings.Action", without_next, token).status, 200)
        self.assertEqual(self.snapshot(engine, *fresh), before)

        # A user object holding the administrators group's name.
        squatter = fresh[2]
        self.dc.add_user(squatter, "Pw-" + engine.tag + "-5q!R")
        page.submit("#ProxyForm", {"proxycontext": fresh[0], "proxygroupfdn": fresh[1], "groupfdn": squatter})
        page.screenshot("admins-name-taken")
        self.assertOnPage(page, "wizard/WizardProxy.html")
        self.assertIn("Failed to create the Quorvane\u2122 administrators group; Result = 92.", page.text("body"))
        self.assertEqual(self.form_names(page), [fresh[0], fresh[1], squatter])  # as typed, not the stored ones
        self.dc.delete(self.dc.users_dn(squatter))

        # Markup, quotes and "&" in each name: the directory refuses the name and says so as text.
        hostile = "<script>alert(1)</script>\"&'"
        for index, field in enumerate(("groupfdn", "proxygroupfdn", "proxycontext")):
            with self.subTest(field):
                names = {"proxycontext": proxy, "proxygroupfdn": rights, "groupfdn": admins, field: hostile}
                page.submit("#ProxyForm", names)
                page.screenshot(f"hostile-{field}")
                self.assertOnPage(page, "wizard/WizardProxy.html")
                self.assertIn("Result = ", page.text("#ErrorMessage"))
                self.assertEqual(self.form_names(page), [names[f] for f in ("proxycontext", "proxygroupfdn",
                                                                            "groupfdn")])
                self.assertEqual(page.evaluate("document.querySelectorAll('#MainContent script').length"), 0)
                page.assert_clean()

        # The password step fails (its pending salt cannot be written): the earlier proxy name stays, in the
        # engine and in salt.dat, which is not rewritten; the page offers the typed names again.
        salt_file = engine.facts["SALT_FILE"]
        pending = salt_file + ".pending"
        with open(salt_file, "rb") as f:
            salt_before = f.read()
        os.mkdir(pending)
        try:
            page.submit("#ProxyForm", {"proxycontext": fresh[0], "proxygroupfdn": rights, "groupfdn": admins})
            page.screenshot("password-step-failed")
        finally:
            os.rmdir(pending)
        self.assertOnPage(page, "wizard/WizardProxy.html")
        self.assertEqual(self.form_names(page), [fresh[0], rights, admins])
        with open(salt_file, "rb") as f:
            self.assertEqual(f.read(), salt_before)
        self.assertEqual(self.salt_state(engine)[1]["Account"].lower(), f"{netbios}\\{proxy}".lower())
        page.assert_clean()


if __name__ == "__main__":
    qvweb.main()
