"""The whole system on the test domain controller, as tools/run starts it.

    system = qvsystem.System("scenarios").start()   # engine + monitor up, administrator logged on
    ou = system.make_ou()                           # this suite's own OU, removed at close()
    group = system.directory.add_group(ou, "Sales")
    policy = system.make_policy(group, rules=[("department", "Sales")], containers=[ou])
    user = system.directory.add_user(ou, "alice", department="Sales")
    system.wait_members(group, {user})
    system.monitor.kill(); system.monitor.start()   # likewise system.engine.kill() / stop() / launch()
    system.close()

`System.start` brings up the real QVEngine-AD (a run root of its own prepared
by qv_engine_setup as the setup wizard would, HTTPS with a self-signed
certificate; tests/web/qvengine.py) and waits for its ready line, writes the
monitor's qvevent.cfg for that engine over HTTPS with short DirSync poll,
processor, sender and heartbeat intervals, starts QVEvent-AD in the same run
root and waits until the engine has authorized it, its first DirSync poll is
done and the engine has worked off what that first start reported; then it
logs a member of the engine's administrators group on in headless Chromium.
`main()` runs a suite on a test DC of its own, in a network namespace of its
own (a first start reports every object of the domain: on the shared one a
suite would wait on what every other test left there). Logs and screenshots go to <build>/test-artifacts/e2e/<name>/.

The environment comes from ctest (tests/e2e/CMakeLists.txt): that of the web
tests plus QV_EVENT_PROGRAM and QV_E2E_ARTIFACTS.
"""
import base64
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web"))

import qvengine  # noqa: E402
from chromium import Browser  # noqa: E402
from qvengine import env  # noqa: E402

MONITOR_AUTHORIZED = 'now in the "authorized" event monitoring state'
MONITOR_FIRST_POLL = "EM:  Leaving 1st Run mode"
MONITOR_ATTRIBUTES = "hint attributes to be monitored for changes."
MONITOR_REBUILT = ("EP:  Partial Rebuild of Partial Replica completed successfully.",
                   "EP:  Build of Partial Replica completed successfully.")
SAVE = "3132"
# A first start reports every object of the domain: the suite's own domain holds a few hundred, which take a
# while on two busy cores.
FIRST_START_TIMEOUT = 600

# The monitor's intervals (ms): a DirSync poll every second, records sent and
# the engine asked for its heartbeat as often.
MONITOR_INTERVALS = {"EMInterval": 1000, "ESInterval": 1000, "EPInterval": 1000, "WatchdogInterval": 1000,
                     "HBInterval": 1000}


def wait_for(condition, timeout, what, state=None, interval=0.2):
    """Polls condition() until it is true and returns its value; after timeout seconds fails with what and,
    when given, state() (what was seen instead)."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            seen = f"; seen: {state()}" if state else ""
            raise AssertionError(f"timed out after {timeout} s waiting for {what}{seen}")
        time.sleep(interval)


def _escape_dn_value(value):
    return "".join("\\" + c if c in ',+"\\<>;=#' else c for c in value)


class Directory(qvengine.TestDC):
    """The test DC as the domain administrator: searches, adds, modifies, moves and deletes over LDAPS."""

    def _ldap(self, program, args, input_text=None):
        with tempfile.NamedTemporaryFile("w", dir=self.dir, prefix=".pw.", delete=True) as pw:
            pw.write(self.facts["ADMIN_PASSWORD"])
            pw.flush()
            result = subprocess.run(
                [program, "-x", "-H", f"ldaps://{self.facts['DC_HOST']}:{self.facts['LDAPS_PORT']}", "-D",
                 self.facts["ADMIN_UPN"], "-y", pw.name] + args,
                input=input_text, text=True, capture_output=True,
                env=dict(os.environ, LDAPCONF=os.path.join(self.dir, "ldap.conf"), LDAPRC=".qv-testdc-none"))
        return result

    def search(self, base, ldap_filter="(objectClass=*)", attributes=(), scope="base"):
        """[(dn, {attribute (lower case): [values]})]; an object that does not exist gives []."""
        result = self._ldap("ldapsearch", ["-LLL", "-o", "ldif-wrap=no", "-s", scope, "-b", base, ldap_filter,
                                           *attributes])
        if result.returncode == 32:  # noSuchObject
            return []
        if result.returncode != 0:
            raise RuntimeError(f"ldapsearch {base} failed ({result.returncode}): {result.stderr.strip()}")
        entries = []
        for block in result.stdout.strip().split("\n\n"):
            dn, values = None, {}
            for line in block.splitlines():
                name, sep, value = line.partition(":")
                if not sep:
                    continue
                if value.startswith(":"):
                    value = base64.b64decode(value[1:].strip())
                    try:
                        value = value.decode("utf-8")
                    except UnicodeDecodeError:
                        pass  # binary (objectGUID, objectSid): the bytes
                else:
                    value = value.strip()
                if name == "dn":
                    dn = value
                else:
                    values.setdefault(name.lower(), []).append(value)
            if dn:
                entries.append((dn, values))
        return entries

    def members(self, group_dn):
        """The group's member values as the DC holds them, as a set of lower-case DNs."""
        entries = self.search(group_dn, attributes=["member"])
        return {dn.lower() for dn in entries[0][1].get("member", [])} if entries else set()

    def guid(self, dn):
        """The object's objectGUID in its text form (lower case, no braces)."""
        entries = self.search(dn, attributes=["objectGUID"])
        if not entries:
            raise AssertionError(f"no object {dn}")
        value = entries[0][1]["objectguid"][0]
        return str(uuid.UUID(bytes_le=value if isinstance(value, bytes) else value.encode("latin-1")))

    def exists(self, dn):
        return bool(self.search(dn, attributes=["1.1"]))

    def add(self, dn, object_class, **attributes):
        lines = [f"dn: {dn}", "changetype: add", f"objectClass: {object_class}"]
        for name, value in attributes.items():
            for v in (value if isinstance(value, (list, tuple)) else [value]):
                lines.append(f"{name}: {v}")
        self.modify("\n".join(lines) + "\n")
        return dn

    def add_ou(self, parent, name):
        return self.add(f"OU={_escape_dn_value(name)},{parent}", "organizationalUnit")

    def add_group_in(self, parent, name, sam_name, **attributes):
        """A global security group below parent (qvengine.TestDC.add_group makes one in CN=Users)."""
        return self.add(f"CN={_escape_dn_value(name)},{parent}", "group", sAMAccountName=sam_name, **attributes)

    def add_user_in(self, parent, name, sam_name, **attributes):
        return self.add(f"CN={_escape_dn_value(name)},{parent}", "user", sAMAccountName=sam_name, **attributes)

    def replace(self, dn, **attributes):
        """Replaces each attribute's values (None deletes the attribute)."""
        lines = [f"dn: {dn}", "changetype: modify"]
        for name, value in attributes.items():
            if value is None:
                lines += [f"delete: {name}", "-"]
            else:
                lines += [f"replace: {name}", f"{name}: {value}", "-"]
        self.modify("\n".join(lines) + "\n")

    def remove_member(self, group_dn, member_dn):
        self.modify(f"dn: {group_dn}\nchangetype: modify\ndelete: member\nmember: {member_dn}\n")

    def move(self, dn, new_parent=None, new_name=None):
        """Renames and/or moves an object; returns its new DN."""
        rdn, parent = dn.split(",", 1)
        new_rdn = f"CN={_escape_dn_value(new_name)}" if new_name else rdn
        ldif = f"dn: {dn}\nchangetype: modrdn\nnewrdn: {new_rdn}\ndeleteoldrdn: 1\n"
        if new_parent:
            ldif += f"newsuperior: {new_parent}\n"
        self.modify(ldif)
        return f"{new_rdn},{new_parent or parent}"

    def delete_tree(self, dn):
        """Deletes the object and everything below it; nothing when it is gone already."""
        result = self._ldap("ldapdelete", ["-r", dn])
        if result.returncode not in (0, 32):
            raise RuntimeError(f"ldapdelete -r {dn} failed ({result.returncode}): {result.stderr.strip()}")


class Monitor:
    """QVEvent-AD --daemon in the engine's run root, configured for that engine over HTTPS."""

    def __init__(self, engine, settings=None, start_timeout=120):
        self.engine = engine
        self.settings = dict(MONITOR_INTERVALS, **(settings or {}))
        self.start_timeout = start_timeout
        self.product_dir = os.path.dirname(os.path.dirname(engine.config_dir))
        self.dir = os.path.join(self.product_dir, "Event")
        self.config_file = os.path.join(self.dir, "config", "qvevent.cfg")
        self.log_dir = os.path.join(self.dir, "log")
        self.console = os.path.join(self.dir, "console.log")
        self.process = None

    def write_config(self):
        os.makedirs(os.path.dirname(self.config_file), exist_ok=True)
        os.makedirs(self.log_dir, exist_ok=True)
        event = "".join(f"<{k}>{v}</{k}>" for k, v in self.settings.items() if k != "HBInterval")
        level = os.environ.get("QV_E2E_MONITOR_LOG_LEVEL", "5")
        text = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                f"<Config><Version>3</Version><Event><DataPath>{self.dir}/data</DataPath>{event}</Event>"
                f"<Engine><HostAddress>127.0.0.1</HostAddress><Port>{self.engine.https_port}</Port><SSL>1</SSL>"
                f"<HBInterval>{self.settings['HBInterval']}</HBInterval><CAFile>{self.engine.certificate}</CAFile>"
                f"</Engine><Logger><Path>{self.log_dir}</Path><Level>{level}</Level></Logger></Config>\n")
        fd = os.open(self.config_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        # The engine's keys, as an installation copies them to its monitors.
        subprocess.run([env("QV_QVKEYS"), "--from", self.engine.config_file, self.config_file], check=True,
                       capture_output=True)

    def start(self, first_poll=True):
        """Starts the monitor (again) and waits until the engine authorized it and, with first_poll, until its
        first DirSync poll after a fresh start is done (a restart with a replica on disk does not log one)."""
        if not os.path.exists(self.config_file):
            self.write_config()
        offset = len(self.console_text())
        with open(self.console, "ab") as out:
            self.process = subprocess.Popen([env("QV_EVENT_PROGRAM"), "--daemon"], stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=subprocess.STDOUT, env=self.engine._env(),
                                            start_new_session=True)
        lines = [MONITOR_AUTHORIZED] + ([MONITOR_FIRST_POLL] if first_poll else [])

        def up():
            if self.process.poll() is not None:
                raise AssertionError(f"the event monitor ended ({self.process.returncode}); its output ends:\n"
                                     f"{self.console_text()[-3000:]}")
            text = self.console_text()[offset:]
            return all(line in text for line in lines)
        try:
            wait_for(up, self.start_timeout, "the event monitor's authorization" +
                     (" and first DirSync poll" if first_poll else ""),
                     state=lambda: self.console_text()[offset:][-3000:])
        except AssertionError:
            self.kill()
            raise
        return self

    def stop(self, timeout=60):
        """SIGINT (a console Ctrl-C); SIGKILL after timeout seconds. Returns the exit status."""
        return qvengine.stop_process(self.process, timeout)

    def kill(self):
        qvengine.kill_process(self.process)

    def running(self):
        return self.process is not None and self.process.poll() is None

    def console_text(self):
        try:
            with open(self.console, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


class System:
    """The engine, its event monitor, a browser logged on as an administrator, and the DC; see the module text."""

    def __init__(self, name, engine_settings=None, monitor_settings=None):
        self.name = name
        self.directory = Directory()
        self.artifacts = os.environ.get("QV_E2E_ARTIFACTS") or os.path.join(os.getcwd(), "test-artifacts",
                                                                            "e2e", name)
        os.makedirs(self.artifacts, exist_ok=True)
        self.engine = qvengine.Engine(name, dc=self.directory, https=True, settings=engine_settings, keys=True)
        self.tag = self.engine.tag
        self.monitor_settings = monitor_settings
        self.monitor = None
        self.browser = None
        self.page = None
        self._cleanups = []
        self._filter_mark = 0
        self._filter_before = ""

    # -- life cycle ---------------------------------------------------------
    def start(self):
        shutil.rmtree(self.artifacts, ignore_errors=True)
        os.makedirs(self.artifacts)
        try:
            self.engine.prepare()
            self.engine.launch()
            self.monitor = Monitor(self.engine, self.monitor_settings)
            self.monitor.start()
            self.wait_first_start_reported()
            self.account = self._make_admin_user()
            self.browser = Browser(self.artifacts)
            self.page = self.browser.new_page("admin")
            self.log_on(self.page)
        except BaseException:
            self.close()
            raise
        return self

    def close(self):
        """Stops the monitor and the engine, removes what the suite made in the DC, keeps the logs; a second call
        does nothing."""
        if self.browser:
            self.browser.close()
            self.browser = None
        if self.monitor:
            self.monitor.stop()
        self.engine.stop()
        cleanups, self._cleanups = self._cleanups, []
        for cleanup in reversed(cleanups):
            try:
                cleanup()
            except Exception as e:  # noqa: BLE001 -- one failed cleanup must not keep the others from running
                print(f"cleanup failed: {e}", file=sys.stderr)
        if os.path.isdir(self.engine.root):
            self._keep_logs()
        self.engine.cleanup()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def _keep_logs(self):
        logs = os.path.join(self.artifacts, "logs")
        os.makedirs(logs, exist_ok=True)
        sources = [(self.engine.console, "engine-console.log")]
        if getattr(self.engine, "log_dir", None):
            sources += [(os.path.join(self.engine.log_dir, name), name)
                        for name in ("qvengine-ad.log", "SyncOperations.log")]
        if getattr(self.engine, "data_dir", None):
            sources.append((os.path.join(self.engine.data_dir, "eventmonitors.dat"), "eventmonitors.dat"))
        if self.monitor:
            sources += [(self.monitor.config_file, "qvevent.cfg"), (self.monitor.console, "monitor-console.log"),
                        (os.path.join(self.monitor.log_dir, "qvevent-ad.log"), "qvevent-ad.log")]
        for source, name in sources:
            if os.path.exists(source):
                shutil.copyfile(source, os.path.join(logs, name))

    def _make_admin_user(self):
        name = self.tag + "adm1"
        password = "Pw-" + self.tag + "-7x!Q"
        self._cleanups.append(lambda: self.directory.delete(self.directory.users_dn(name)))
        self.directory.add_user(name, password, member_of=[self.engine.admins_group])
        return f"{self.directory.netbios}\\{name}", password

    def make_ou(self, suffix="ou"):
        """An OU of this suite below the domain, deleted with everything in it at close()."""
        dn = self.directory.add_ou(self.directory["BASE_DN"], self.tag + suffix)
        self._cleanups.append(lambda: self.directory.delete_tree(dn))
        return dn

    # -- the web interface --------------------------------------------------
    def open(self, path, label, page=None):
        """Opens an engine page in the browser, screenshots it and fails on any breakage."""
        page = page or self.page
        page.open(self.engine.url(path))
        page.screenshot(label)
        page.assert_clean()
        return page

    def new_page(self, name):
        """A new tab of the logged-on browser whose screenshots go to <artifacts>/<name>/; it becomes
        system.page, the tab the policy helpers use."""
        self.browser.artifacts_dir = os.path.join(self.artifacts, name)
        os.makedirs(self.browser.artifacts_dir, exist_ok=True)
        self.page = self.browser.new_page(name)
        return self.page

    def log_on(self, page):
        self.open("/QV/login.html", "login", page)
        page.submit("#LoginForm", {"Admin": self.account[0], "Password": self.account[1]})
        page.assert_clean()

    def policy_id(self, group_dn):
        """The id of the group's policy in the engine's database, or None."""
        rows = self.query("SELECT a.policy_id FROM policy_associations a JOIN ds_objects o ON o.id = a.object_id "
                          "WHERE lower(o.fdn) = lower(?)", (group_dn,))
        return rows[0][0] if rows else None

    def make_policy(self, group_dn, rules=(), containers=(), include=(), exclude=(), subtree=True, label="policy"):
        """Creates the group's policy in the policy editor and saves it; returns its id.

        rules: (attribute, value) pairs ("equal to") or (attribute, operator code, value)."""
        self.open("/QV/PolicyEdit.html?t=" + urllib.parse.quote(group_dn, safe=""), label + "-new")
        return self._fill_and_save(group_dn, rules, containers, include, exclude, subtree, label)

    def edit_policy(self, group_dn, rules=(), containers=(), include=(), exclude=(), remove=(), label="edit"):
        """Opens the group's policy in the editor, adds what is given, removes the list entries named in remove
        (DNs or rule texts), saves it; returns its id."""
        policy = self.policy_id(group_dn)
        if policy is None:
            raise AssertionError(f"no policy for {group_dn}")
        self.open(f"/QV/PolicyEdit.html?id={policy}", label + "-open")
        for entry in remove:
            found = self.page.evaluate(
                "(() => { let n = 0; for (const id of ['QueryList', 'ContainerList', 'IncludeList', 'ExcludeList'])"
                " for (const o of Array.from(document.getElementById(id).options))"
                f" if (o.value.toLowerCase() === {entry.lower()!r} || o.text === {entry!r}) {{ o.remove(); n++; }}"
                " return n; })()")
            if not found:
                raise AssertionError(f"the editor of {group_dn} lists no {entry}")
        return self._fill_and_save(group_dn, rules, containers, include, exclude, None, label)

    def _fill_and_save(self, group_dn, rules, containers, include, exclude, subtree, label):
        script = ["const e = document.getElementById('PolicyForm').elements;"]
        if subtree is not None:
            script.append(f"e.Subtree.checked = {'true' if subtree else 'false'};")
        for rule in rules:
            attribute, operator, value = rule if len(rule) == 3 else (rule[0], 0, rule[1])
            script.append(f"e.RuleAttribute.value = {attribute!r}; e.RuleOperator.value = '{operator}';"
                          f"e.RuleValue.value = {value!r}; document.getElementById('AddRule').click();")
        for list_id, dns in (("ContainerList", containers), ("IncludeList", include), ("ExcludeList", exclude)):
            for dn in dns:
                script.append(f"setSelectedObject({list_id!r}, {dn!r});")
        self.page.evaluate("(() => { " + "".join(script) + " return true; })()")
        self.page.screenshot(label + "-filled")
        return self.save_policy(group_dn, label)

    def save_policy(self, group_dn, label="policy"):
        """Clicks Save in the policy editor the page shows; returns the group's policy id once it is saved."""
        page = self.page
        self._filter_mark = len(self.monitor.console_text())
        self._filter_before = self._monitor_config_text()
        page.click(f"button[name=Submit][value='{SAVE}']")
        page.screenshot(label + "-saved")
        page.assert_clean()
        path = urllib.parse.urlparse(page.url()).path
        if path not in ("/QV/TreeWalk.html", "/QV/AllPolicies.html"):  # where the editor was opened from
            raise AssertionError(f"saving the policy of {group_dn} ended on {page.url()}: {page.text('body')}")
        policy = self.policy_id(group_dn)
        if policy is None:
            raise AssertionError(f"the engine's database holds no policy for {group_dn} after the save")
        return policy

    def wait_monitor_watches(self, groups, attributes=(), timeout=60):
        """After a policy save that changed the monitor's filter: waits until the engine's new filter reached
        the monitor (its qvevent.cfg) naming the policies' groups and rule attributes, the monitor rebuilt its
        replica for the new groups and, for attributes new to the filter, its DirSync poll watches them. A change made before then goes unseen: users are reported wherever they are, groups only
        when a policy names them, attribute changes only of the rules' attributes."""
        guids = [self.directory.guid(dn) for dn in groups]
        config_text = self._monitor_config_text
        wait_for(lambda: all(g in config_text() for g in guids) and
                 all(f">{a.lower()}<" in config_text() for a in attributes), timeout,
                 f"the monitor's filter to name {list(groups)} and {list(attributes)}",
                 state=self._filter_state)

        def logged(lines):
            return lambda: any(line in self.monitor.console_text()[self._filter_mark:] for line in lines)
        state = lambda: self.monitor.console_text()[self._filter_mark:][-2000:]  # noqa: E731
        if groups:
            wait_for(logged(MONITOR_REBUILT), timeout, "the monitor's rebuild of its replica for the new filter",
                     state=state)
        if any(f">{a.lower()}<" not in self._filter_before for a in attributes):
            wait_for(logged([MONITOR_ATTRIBUTES]), timeout, "the monitor's DirSync poll to take the new attributes",
                     state=state)

    def _filter_state(self):
        """The filter the engine holds for the monitor and the one the monitor took: their time stamps and
        include lists."""
        def part(text, start, end):
            i = text.find(start)
            return text[i:text.find(end, i) + len(end)] if i >= 0 else "(none)"
        try:
            with open(os.path.join(self.engine.data_dir, "eventmonitors.dat"), encoding="utf-8") as f:
                engine = f.read()
        except OSError as e:
            engine = str(e)
        monitor = self._monitor_config_text()
        squeeze = lambda t: " ".join(t.split())  # noqa: E731
        return (f"engine: {squeeze(part(engine, '<ComponentSpecific>', '</ObjectIncludeList>'))}; "
                f"monitor: {squeeze(part(monitor, '<eventmonitorfilterts>', '</objectincludelist>'))}")

    def _monitor_config_text(self):
        with open(self.monitor.config_file, encoding="utf-8", errors="replace") as f:
            return f.read().lower()

    # -- what a test reads --------------------------------------------------
    def wait_first_start_reported(self, timeout=FIRST_START_TIMEOUT):
        """A fresh monitor's first start reports every object of its domain: waits until its replica is built
        and those records have all been worked off by the engine, so that a suite's changes do not stand behind
        them."""
        monitor = self.monitor

        def queued(folder):
            path = os.path.join(monitor.dir, "data", "cache", folder)
            return len(os.listdir(path)) if os.path.isdir(path) else 0

        def counts():
            # In the order a change moves: one that moves on between two looks is seen at the later one.
            return {"built": any(line in monitor.console_text() for line in MONITOR_REBUILT),
                    "change entries": queued("cne"), "event records": queued("ere"),
                    "pending requests": self.query("SELECT COUNT(*) FROM pending_events", database="ecache.db")[0][0],
                    "transactions": self.query("SELECT COUNT(*) FROM transactions")[0][0]}

        def reported():
            c = counts()
            return c["built"] and not any(v for k, v in c.items() if k != "built")
        wait_for(reported, timeout, "the monitor's first start to be reported to the engine", state=counts,
                 interval=1)

    def query(self, sql, parameters=(), database="dbase.db"):
        with sqlite3.connect(os.path.join(self.engine.data_dir, database), timeout=30) as db:
            return db.execute(sql, parameters).fetchall()

    def sync_log_text(self):
        """The engine's synchronization-operations log (SyncOperations.log beside its own log)."""
        try:
            with open(os.path.join(self.engine.log_dir, "SyncOperations.log"), encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_user_synchronized(self, user_dn, since, timeout=60):
        """Waits until the engine's log of synchronization operations, past offset since (a length of
        sync_log_text() taken before the change), shows a completed synchronization of the user."""
        line = f"Synchronization operation for user {user_dn} complete"
        wait_for(lambda: line in self.sync_log_text()[since:], timeout, f"the engine's synchronization of {user_dn}",
                 state=lambda: self.sync_log_text()[since:][-2000:])

    def wait_members(self, group_dn, expected, timeout=60, what=None):
        """Waits until the group's members in the DC are exactly the expected DNs (compared without case)."""
        expected = {dn.lower() for dn in expected}

        def difference():
            members = self.directory.members(group_dn)
            return f"missing {sorted(expected - members)}, not expected {sorted(members - expected)}"
        return wait_for(lambda: self.directory.members(group_dn) == expected, timeout,
                        what or f"the members of {group_dn} to be {sorted(expected)}", state=difference)


class SystemTest(unittest.TestCase):
    """Base class of a suite: one System for the class (cls.system), started before its first test."""

    system_options = {}

    @classmethod
    def setUpClass(cls):
        cls.system = System(cls.__name__, **cls.system_options)
        cls.addClassCleanup(cls.system.close)
        cls.system.start()
        cls.directory = cls.system.directory


OWN_NETNS_MARK = "QV_E2E_OWN_NETNS"


def in_own_namespace():
    """Runs this program again in a network namespace of its own (loopback up); False when none can be made."""
    if os.environ.get(OWN_NETNS_MARK):
        return True
    if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
        return False
    os.environ[OWN_NETNS_MARK] = "1"
    os.execvp("unshare", ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                          sys.executable] + sys.argv)
    return False


def main():
    """Runs a suite on a domain of its own: a new test DC in a network namespace of its own. A monitor's first
    start reports every object of its domain, so a suite on the shared test domain would wait on what every
    other test left there."""
    if not in_own_namespace():
        print("no network namespace can be made here: skipped", file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    folder = tempfile.mkdtemp(prefix="qv-e2e.", dir="/tmp")  # short: the DC's socket paths
    os.environ.update(QV_TESTDC_DIR=os.path.join(folder, "dc"), QV_TESTDC_PORT_LOCK=os.path.join(folder, "ports.lock"))
    testdc = os.path.join(os.environ["QV_SOURCE_DIR"], "tools", "testdc")
    try:
        started = subprocess.run([testdc, "start"], capture_output=True, text=True)
        if started.returncode != 0:
            raise RuntimeError(f"tools/testdc start failed ({started.returncode}):\n{started.stdout}{started.stderr}")
        passed = unittest.main(verbosity=2, exit=False).result.wasSuccessful()
    finally:
        subprocess.run([testdc, "stop", "--remove"], capture_output=True)
        shutil.rmtree(folder, ignore_errors=True)
    sys.exit(0 if passed else 1)
