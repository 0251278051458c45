"""The engine under test: QVEngine-AD --daemon on the test domain controller.

An Engine gets its own run root (QV_ROOT) in a temporary folder, prepared by
qv_engine_setup as the setup wizard would (proxy account, rights and admins
groups with names of its own, qvengine.cfg, salt.dat, both databases), the
built strings.db, a self-signed server.pem for 127.0.0.1, free loopback ports
for HTTP and HTTPS and the web root of the source tree. It is stopped with
SIGINT to its pid. Directory objects the test needs beside those (users,
nested groups) are made with TestDC.

The environment comes from ctest (tests/web/CMakeLists.txt): QV_TESTDC_DIR,
QV_ENGINE_PROGRAM, QV_ENGINE_SETUP, QV_TEST_MONITOR, QV_STRINGS_DB,
QV_SOURCE_DIR.
"""
import base64
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ET

READY_LINE = "ML:  Completed initialization.  Engine is now running."


def stop_process(process, timeout):
    """SIGINT (a console Ctrl-C) to a program; SIGKILL after timeout seconds. Its exit status, None if unstarted."""
    if process is None:
        return None
    if process.poll() is None:
        os.kill(process.pid, signal.SIGINT)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


def kill_process(process):
    """SIGKILL to a running program; returns once it ended."""
    if process is not None and process.poll() is None:
        process.kill()
        process.wait()


def env(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set (run the web tests through ctest)")
    return value


def read_key_values(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#") and "=" in line:
                key, value = line.split("=", 1)
                values[key] = value
    return values


_used_ports = set()


def free_port():
    """A loopback port that binds now, below the ephemeral range, not handed out before by this process."""
    while True:
        port = random.randrange(20000, 32000)
        if port in _used_ports:
            continue
        _used_ports.add(port)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port


def unique_tag():
    """A short name part unique to this test run (sAMAccountNames hold at most 20 characters)."""
    return "w%05x%02x" % (os.getpid() & 0xFFFFF, random.randrange(256))


class TestDC:
    """The test domain controller of the ctest fixture "dc": its facts and LDAP writes as its administrator."""

    def __init__(self):
        self.dir = env("QV_TESTDC_DIR")
        self.facts = read_key_values(os.path.join(self.dir, "facts.env"))

    def __getitem__(self, key):
        return self.facts[key]

    @property
    def netbios(self):
        return self.facts["NETBIOS_DOMAIN"]

    def users_dn(self, name):
        return f"CN={name},CN=Users,{self.facts['BASE_DN']}"

    def modify(self, ldif):
        """Runs ldapmodify over LDAPS as the domain administrator (the password goes through a file)."""
        with tempfile.NamedTemporaryFile("w", dir=self.dir, prefix=".pw.", delete=True) as pw:
            pw.write(self.facts["ADMIN_PASSWORD"])
            pw.flush()
            result = subprocess.run(
                ["ldapmodify", "-x", "-H", f"ldaps://{self.facts['DC_HOST']}:{self.facts['LDAPS_PORT']}", "-D",
                 self.facts["ADMIN_UPN"], "-y", pw.name],
                input=ldif, text=True, capture_output=True,
                env=dict(os.environ, LDAPCONF=os.path.join(self.dir, "ldap.conf"), LDAPRC=".qv-testdc-none"))
        if result.returncode != 0:
            raise RuntimeError(f"ldapmodify failed ({result.returncode}): {result.stderr.strip()}\n{ldif}")

    def search(self, base, attributes=(), scope="base", ldap_filter="(objectClass=*)"):
        """ldapsearch over LDAPS as the domain administrator: one dict per entry, attribute name (lower case) ->
        list of values (bytes for base64 values such as objectSid, else str), "dn" -> [dn]."""
        with tempfile.NamedTemporaryFile("w", dir=self.dir, prefix=".pw.", delete=True) as pw:
            pw.write(self.facts["ADMIN_PASSWORD"])
            pw.flush()
            result = subprocess.run(
                ["ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H",
                 f"ldaps://{self.facts['DC_HOST']}:{self.facts['LDAPS_PORT']}", "-D", self.facts["ADMIN_UPN"],
                 "-y", pw.name, "-b", base, "-s", scope, ldap_filter, *attributes],
                capture_output=True, text=True,
                env=dict(os.environ, LDAPCONF=os.path.join(self.dir, "ldap.conf"), LDAPRC=".qv-testdc-none"))
        if result.returncode == 32:  # no such object
            return []
        if result.returncode != 0:
            raise RuntimeError(f"ldapsearch failed ({result.returncode}): {result.stderr.strip()}")
        entries = []
        for block in result.stdout.strip().split("\n\n"):
            entry = {}
            for line in block.splitlines():
                if line.startswith("#") or ":" not in line:
                    continue
                name, _, value = line.partition(":")
                value = base64.b64decode(value[2:]) if value.startswith(": ") else value.lstrip(" ")
                entry.setdefault(name.lower(), []).append(value)
            if entry:
                entries.append(entry)
        return entries

    def entry(self, dn, *attributes):
        """The attributes of one object (an empty dict when it does not exist)."""
        entries = self.search(dn, attributes)
        return entries[0] if entries else {}

    def add_group(self, name, member_of=()):
        """A global security group in CN=Users, made a member of the groups named (sAMAccountNames)."""
        self.modify(f"dn: {self.users_dn(name)}\nchangetype: add\nobjectClass: group\nsAMAccountName: {name}\n")
        for group in member_of:
            self.add_member(group, self.users_dn(name))
        return self.users_dn(name)

    def add_user(self, name, password, member_of=()):
        """An enabled user in CN=Users with the password, member of the groups named."""
        encoded = base64.b64encode(f'"{password}"'.encode("utf-16-le")).decode()
        self.modify(f"dn: {self.users_dn(name)}\nchangetype: add\nobjectClass: user\nsAMAccountName: {name}\n"
                    f"userPrincipalName: {name}@{self.facts['DOMAIN_DNS']}\nunicodePwd:: {encoded}\n"
                    "userAccountControl: 512\n")
        for group in member_of:
            self.add_member(group, self.users_dn(name))
        return self.users_dn(name)

    def add_member(self, group, member_dn):
        self.modify(f"dn: {self.users_dn(group)}\nchangetype: modify\nadd: member\nmember: {member_dn}\n")

    def delete(self, dn):
        try:
            self.modify(f"dn: {dn}\nchangetype: delete\n")
        except RuntimeError:
            pass


def make_certificate(path):
    """A self-signed certificate and key for 127.0.0.1 in one PEM file (mode 0600), as the engine reads it."""
    with tempfile.TemporaryDirectory() as tmp:
        key, crt = os.path.join(tmp, "key.pem"), os.path.join(tmp, "crt.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", crt],
                       check=True, capture_output=True)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as out:
            for part in (crt, key):
                with open(part) as f:
                    out.write(f.read())


class Engine:
    """One engine process with its run root; use start() and stop(), or as a context manager.

    https: also listen on HTTPS (server.pem made here); setup_mode: the
    configuration names no administrators' group, so the engine starts in
    Setup Mode; salt_state=False: without salt.dat too, as a new engine;
    settings: values written into qvengine.cfg (see set_config,
    e.g. {"UserSessionTimeout": 5, "Logger/Level": 5})."""

    def __init__(self, name, dc=None, https=True, setup_mode=False, salt_state=True, settings=None,
                 start_timeout=240, keys=False):
        self.name = name
        self.keys = keys
        self.dc = dc or TestDC()
        self.https = https
        self.setup_mode = setup_mode
        self.salt_state = salt_state
        self.settings = dict(settings or {})
        self.start_timeout = start_timeout
        self.tag = unique_tag()
        self.admins_group = self.tag + "adm"
        self.root = tempfile.mkdtemp(prefix=f"qv-web-{name}-")
        self.http_port = free_port()
        self.https_port = free_port() if https else 0
        self.process = None
        self.facts = {}

    # -- life cycle ---------------------------------------------------------
    def start(self):
        self.prepare()
        return self.launch()

    def prepare(self):
        """The run root as the setup wizard leaves it, with the certificate and the settings; no process yet.
        With keys, fresh message keys of its own (qvkeys, as tools/run writes them) go into qvengine.cfg first,
        so that the proxy password derives with them."""
        if self.keys:
            config = os.path.join(self.root, "var/opt/Velmora Corporation/Quorvane-AD/Engine/config/qvengine.cfg")
            os.makedirs(os.path.dirname(config), exist_ok=True)
            fd = os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Config>\n</Config>\n')
            subprocess.run([env("QV_QVKEYS"), config], check=True, capture_output=True)
        setup = subprocess.run(
            [env("QV_ENGINE_SETUP"), self.root, os.path.join(self.dc.dir, "facts.env"),
             f"--admins={self.admins_group}", f"--rights={self.tag}rgt", f"--proxy={self.tag}prx",
             f"--http-port={self.http_port}", f"--https-port={self.https_port}"],
            capture_output=True, text=True, env=self._env())
        if setup.returncode != 0:
            raise RuntimeError(f"qv_engine_setup failed: {setup.stderr.strip()}")
        self.facts = dict(line.split("=", 1) for line in setup.stdout.splitlines() if "=" in line)
        self.config_file = self.facts["CONFIG_FILE"]
        self.config_dir = os.path.dirname(self.config_file)
        self.log_dir = self.facts["LOG_FOLDER"]
        self.data_dir = self.facts["DATA_FOLDER"]
        shutil.copyfile(env("QV_STRINGS_DB"), os.path.join(self.data_dir, "strings.db"))
        self.certificate = os.path.join(self.config_dir, "server.pem")
        if self.https:
            make_certificate(self.certificate)
        settings = {"WebRoot": os.path.join(env("QV_SOURCE_DIR"), "engine", "webui", "www")}
        if self.setup_mode:
            settings["AdminsGroup"] = ""
        settings.update(self.settings)
        self.set_config(settings)
        if not self.salt_state:
            os.remove(self.facts["SALT_FILE"])
        self.console = os.path.join(self.root, "console.log")

    def restart(self):
        """Stops the engine and starts it again on the same run root (its files as they are now)."""
        self.stop()
        return self.launch()

    def launch(self):
        """Starts the prepared engine (again, after stop or kill) and waits for its ready line; the console
        output of every start goes to one file."""
        offset = os.path.getsize(self.console) if os.path.exists(self.console) else 0
        with open(self.console, "ab") as out:
            self.process = subprocess.Popen([env("QV_ENGINE_PROGRAM"), "--daemon"], stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=subprocess.STDOUT, env=self._env(),
                                            start_new_session=True)
        deadline = time.monotonic() + self.start_timeout
        while READY_LINE not in self.console_text(offset):
            if self.process.poll() is not None or time.monotonic() > deadline:
                tail = self.console_text()[-3000:]
                self.stop()
                raise RuntimeError(f"the engine did not start; its output ends:\n{tail}")
            time.sleep(0.1)
        return self

    def stop(self):
        """SIGINT to the engine's pid; SIGKILL after 60 s. Returns its exit status."""
        return stop_process(self.process, 60)

    def kill(self):
        """SIGKILL to the engine's pid (nothing saved, nothing closed); returns once it ended."""
        kill_process(self.process)

    def cleanup(self):
        self.stop()
        if self.facts:
            # The accounts qv_engine_setup made: the rights group sits in the domain's built-in
            # Administrators, which every engine and monitor start expands, so left behind they made each
            # later start of the run slower.
            for name in (f"{self.tag}prx", f"{self.tag}rgt", self.admins_group):
                self.dc.delete(self.dc.users_dn(name))
            self.facts = {}
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()

    def _env(self):
        return dict(os.environ, QV_ROOT=self.root, QV_DOMAIN_JOIN_FILE=self.dc["JOIN_FILE"])

    # -- what a test reads or changes --------------------------------------
    def set_config(self, values):
        """Writes values into qvengine.cfg (before start, or before a restart): a plain name is an element of
        Config/Engine, a name with a slash a path below Config (e.g. "Logger/Level")."""
        tree = ET.parse(self.config_file)
        for name, value in values.items():
            node = tree.getroot()
            for part in (name if "/" in name else "Engine/" + name).split("/"):
                child = node.find(part)
                node = child if child is not None else ET.SubElement(node, part)
            node.text = str(value)
        mode = os.stat(self.config_file).st_mode & 0o777
        tree.write(self.config_file, encoding="UTF-8", xml_declaration=True)
        os.chmod(self.config_file, mode)

    def console_text(self, offset=0):
        """The engine's console output (from a byte offset: that of one start)."""
        try:
            with open(self.console, "rb") as f:
                f.seek(offset)
                return f.read().decode("utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def log_text(self):
        """The engine's own log (qvengine-ad.log and its rolled predecessors are not merged)."""
        path = os.path.join(self.log_dir, "qvengine-ad.log")
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=90):
        """Waits until the engine's log holds the text (the logger writes from its own thread); True if so.
        The deadline only matters when the line never comes: generous, for a loaded two-core machine."""
        deadline = time.monotonic() + timeout
        while text not in self.log_text():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.1)
        return True

    def url(self, path="/QV/", tls=None):
        tls = self.https if tls is None else tls
        return (f"https://127.0.0.1:{self.https_port}{path}" if tls else f"http://127.0.0.1:{self.http_port}{path}")

    def heartbeat(self, name="DC1", guid="{7E57A0A0-0000-4000-8000-000000000001}", domain=None, tls=None):
        """One signed heartbeat of a test event monitor (qv_test_monitor); True when it was authorized."""
        command = [env("QV_TEST_MONITOR"), "--name", name, "--guid", guid, "--domain",
                   domain or self.dc["BASE_DN"]]
        if self.https if tls is None else tls:
            command += ["--port", str(self.https_port), "--tls", "--ca", self.certificate]
        else:
            command += ["--port", str(self.http_port)]
        return subprocess.run(command, capture_output=True, text=True).returncode == 0
