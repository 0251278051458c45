#!/usr/bin/env python3
"""The README's walk-through as a newcomer follows it, from a newly provisioned domain: `tools/run --new-domain`
(its own DC, run root and network namespace, so the default ports and a DC of its own run beside the ctest
fixture's), the log-on, the policy for the sample group made click by click, the README's ldapmodify, the user in
the group; then Ctrl-C and a second `tools/run`, which finds the same domain and the same policy.

Screenshots go to <artifacts>/walkthrough/."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

import qvsystem
from chromium import Browser, Page
from qvsystem import in_own_namespace, wait_for

HTTPS = "https://127.0.0.1:8443"
SAVE = "3132"


class Run:
    """tools/run --no-build as a background job, its output in a file."""

    count = 0

    def __init__(self, folder, *args):
        Run.count += 1
        self.output = os.path.join(folder, f"run-{Run.count}.out")
        with open(self.output, "w") as out:
            self.process = subprocess.Popen([os.path.join(qvengine_source(), "tools", "run"), "--no-build", *args],
                                            stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_for(lambda: "Press Ctrl-C" in self.text() or self.process.poll() is not None, 900,
                 "tools/run's 'Press Ctrl-C' line", state=lambda: self.text()[-3000:])
        if self.process.poll() is not None:
            raise AssertionError(f"tools/run ended ({self.process.returncode}):\n{self.text()[-3000:]}")

    def text(self):
        with open(self.output, encoding="utf-8", errors="replace") as f:
            return f.read()

    def path(self, label, index=0):
        """The path of a line "  <label>:  <path>" of the start-up output (the engine's first, the monitor's
        second)."""
        return re.findall(rf"^  {label}: +(.*)$", self.text(), re.M)[index]

    def stop(self):
        """Ctrl-C: SIGINT to the script; returns its exit status."""
        self.process.send_signal(signal.SIGINT)
        try:
            return self.process.wait(300)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise


def qvengine_source():
    return os.environ["QV_SOURCE_DIR"]


class WalkThroughTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="qv-wk.", dir="/tmp")  # short: the DC's socket paths
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        os.environ.update(QV_TESTDC_DIR=os.path.join(cls.folder, "dc"),
                          QV_TESTDC_PORT_LOCK=os.path.join(cls.folder, "ports.lock"),
                          QV_RUN_ROOT=os.path.join(cls.folder, "root"),
                          QV_BUILD_DIR=os.path.dirname(os.path.dirname(os.path.dirname(
                              os.environ["QV_ENGINE_PROGRAM"]))))
        cls.addClassCleanup(subprocess.run, [os.path.join(qvengine_source(), "tools", "testdc"), "stop", "--remove"],
                            capture_output=True)
        cls.artifacts = os.path.join(os.environ.get("QV_E2E_ARTIFACTS") or os.getcwd(), "walkthrough")
        shutil.rmtree(cls.artifacts, ignore_errors=True)
        cls.browser = Browser(cls.artifacts)
        cls.addClassCleanup(cls.browser.close)
        cls.runs = []
        cls.addClassCleanup(cls.stop_runs)

    @classmethod
    def stop_runs(cls):
        for run in cls.runs:
            if run.process.poll() is None:
                run.stop()
            shutil.copyfile(run.output, os.path.join(cls.artifacts, os.path.basename(run.output)))

    def start_run(self, *args):
        run = Run(self.folder, *args)
        self.runs.append(run)
        return run

    def log_on(self, name):
        """README step 2: open the HTTPS address, enter QVTEST\\Administrator and its password."""
        page = self.browser.new_page(name)
        page.open(HTTPS + "/QV/")
        page.submit("#LoginForm", {"Admin": "QVTEST\\Administrator", "Password": self.directory["ADMIN_PASSWORD"]})
        page.screenshot(name + "-status")
        page.assert_clean()
        self.assertEqual(page.text("#MonitoredDomain"), "DC=qvtest,DC=lan")
        return page

    def open_popup(self, page, selector):
        """Clicks a button that opens a window (with a user's gesture) and returns that window as a page."""
        def targets():
            return {t["targetId"] for t in self.browser.send("Target.getTargets")["targetInfos"] if t["type"] == "page"}
        before = targets()
        page.send("Runtime.evaluate", {"expression": f"document.querySelector({json.dumps(selector)}).click()",
                                       "userGesture": True})
        target = sorted(wait_for(lambda: targets() - before, 60, f"the window of {selector}"))[0]
        session = self.browser.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        popup = Page(self.browser, target, session, "picker")
        popup._wait(lambda: popup._settled(away_from_blank=True), f"the window of {selector} to load")
        return popup

    def monitor_config(self, run):
        with open(run.path("Configuration", 1), encoding="utf-8", errors="replace") as f:
            return f.read().lower()

    def test_the_readme_walk_through_and_a_second_run(self):
        # Step 1: tools/run on a new domain, with its sample directory.
        run = self.start_run("--new-domain")
        text = run.text()
        self.assertIn("run: starting over: a new test domain", text)
        self.assertIn("run: adding the sample directory OU=Sample,DC=qvtest,DC=lan...", text)
        self.assertRegex(text, r"(?m)^  Sample: +OU=Sample,DC=qvtest,DC=lan: users alice \(Marketing\), "
                               r"bob \(Sales\), carol \(HR\), group Sales Team$")
        self.assertIn("The test domain controller is then\nstopped, not removed:", text)
        self.directory = qvsystem.Directory()
        sample = "OU=Sample," + self.directory["BASE_DN"]
        group = "CN=Sales Team," + sample
        alice = "CN=alice," + sample
        group_guid = self.directory.guid(group)

        # Step 2: log on.
        page = self.log_on("walkthrough")

        # Step 3: Groups, the Sample OU, Create in the Sales Team row; a rule, the container, Save.
        page.click("a[href='/QV/TreeWalk.html']")
        page.screenshot("groups")
        page.click(f"#TreeObjects a[href*='{urllib.parse.quote(sample, safe='')}']")
        page.screenshot("sample")
        page.click("#TreeObjects a[href*='PolicyEdit.html'][href*='Sales%20Team']")
        self.assertEqual(page.text("#PageTitle"), "Edit the Policy for Group 'Sales Team'")
        page.evaluate("(() => { const e = document.getElementById('PolicyForm').elements;"
                      "e.RuleAttribute.value = 'department'; e.RuleOperator.value = '0'; e.RuleValue.value = 'Sales';"
                      "document.getElementById('AddRule').click(); return true; })()")
        picker = self.open_popup(page, "button[data-pick='ContainerList']")
        picker.screenshot("add-container")
        link = f"#SelectObjects a[data-select*=\"{urllib.parse.quote(sample, safe='')}\"]"
        self.assertTrue(picker.evaluate(f"(() => {{ const a = document.querySelector({link!r}); if (!a) return false;"
                                        " a.click(); return true; })()"), link)
        wait_for(lambda: page.evaluate("Array.from(document.getElementById('ContainerList').options)"
                                       ".map(o => o.value).join('|')") == sample, 60, "the container in the list")
        page.screenshot("policy-filled")
        console = run.path("Console output", 1)
        mark = os.path.getsize(console)
        page.click(f"button[name=Submit][value='{SAVE}']")
        page.screenshot("saved")
        page.assert_clean()

        # The monitor takes the new filter (the group and the rule's attribute) and rebuilds its replica.
        wait_for(lambda: group_guid in self.monitor_config(run) and ">department<" in self.monitor_config(run),
                 120, "the monitor's filter to name the group and department")

        def console_since():
            with open(console, encoding="utf-8", errors="replace") as f:
                f.seek(mark)
                return f.read()
        wait_for(lambda: any(line in console_since() for line in qvsystem.MONITOR_REBUILT) and
                 qvsystem.MONITOR_ATTRIBUTES in console_since(), 120, "the monitor's rebuild and new attributes",
                 state=lambda: console_since()[-2000:])

        # Step 4: the README's command, with this run's facts file.
        with open(os.path.join(qvengine_source(), "README.md"), encoding="utf-8") as f:
            readme = f.read()
        command = re.search(r"\n {7}\. <\(grep.*?\n\n", readme, re.S).group(0)
        command = command.replace("/tmp/qv-testdc-0/", os.environ["QV_TESTDC_DIR"] + "/")
        subprocess.run(["bash", "-euc", command], check=True, capture_output=True)
        wait_for(lambda: alice.lower() in self.directory.members(group), 120, "alice in Sales Team",
                 state=lambda: self.directory.members(group))
        page.open(HTTPS + "/QV/ServerStatus.html")
        page.screenshot("change-arrived")

        # Ctrl-C: the DC is stopped and kept; a second run starts it again with the same domain and policy.
        self.assertEqual(run.stop(), 0, run.text()[-3000:])
        self.assertIn("its domain is kept for the next run", run.text())
        second = self.start_run()
        self.assertIn("run: starting the test domain controller again with the domain of the last run", second.text())
        self.assertNotIn("sample directory", second.text().split("Quorvane-AD engine is running")[0])
        self.assertNotIn("starts afresh", second.text())
        self.assertEqual(qvsystem.Directory().guid(group), group_guid)
        again = self.log_on("second-run")
        again.click("a[href='/QV/AllPolicies.html']")
        again.screenshot("policies")
        self.assertIn("Sales Team", again.text("#MainContent"))
        self.assertEqual(second.stop(), 0, second.text()[-3000:])


if __name__ == "__main__":
    if not in_own_namespace():
        print("no network namespace can be made here: skipped", file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    unittest.main(verbosity=2)
