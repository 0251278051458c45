#!/usr/bin/env python3
"""Log-on while the engine is in Setup Mode: only Domain Admins, the token's
contents in the log, and every page but the wizard's sent to the wizard."""
import unittest

import qvweb
from qvweb import rawhttp


class SetupModeTest(qvweb.WebTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The token dump is logged at level 5 (Informational).
        cls.engine = cls.start_class_engine(setup_mode=True, settings={"Logger/Level": 5})
        cls.admin, cls.admin_password = cls.admin_account()

    def test_domain_admin_goes_to_the_wizard(self):
        token, response = self.raw_log_on(self.engine, self.admin, self.admin_password)
        self.assertIsNotNone(token)
        self.assertEqual(rawhttp.redirect_target(response), "wizard/WizardProxy.html")
        status = rawhttp.request(self.engine.https_port, "GET", "/QV/ServerStatus.html", tls=True,
                                 cookies={"Token": token})
        self.assertIn("wizard/WizardProxy.html", rawhttp.redirect_target(status) or "")
        self.assertEqual(rawhttp.error_box(self.engine.https_port, status, cookies={"Token": token}),
                         "This page is not accessible when the Quorvane engine is in Setup Mode.")

    def test_domain_admin_token_is_logged(self):
        token, _ = self.raw_log_on(self.engine, self.admin, self.admin_password)
        self.assertIsNotNone(token)
        line = "SetupModeAuth() - Dump of group accounts and SIDs in the access-token for account"
        self.assertTrue(self.engine.wait_log(line), f"{line!r} not in the log:\n{self.engine.log_text()[-3000:]}")

    def test_user_outside_domain_admins_is_refused(self):
        user, password = self.engine.tag + "pln", "Pw-" + self.engine.tag + "-9z!K"
        self.addCleanup(self.dc.delete, self.dc.users_dn(user))
        self.dc.add_user(user, password)
        page = self.new_page()
        self.open_and_screenshot(page, self.engine.url("/QV/login.html"), "login")
        page.submit("#LoginForm", {"Admin": f"{self.dc.netbios}\\{user}", "Password": password})
        page.screenshot("refused")
        self.assertOnPage(page, "login.html")
        self.assertEqual(page.text("#ErrorMessage"), "Login Failure: This user is not a domain admin.")
        page.assert_clean()


if __name__ == "__main__":
    qvweb.main()
