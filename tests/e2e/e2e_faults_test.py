#!/usr/bin/env python3
"""Faults while directory changes stream in: the engine killed with SIGKILL at
random moments and started again (every other time killed once more within
its start-up), the event monitor likewise, the engine stopped for minutes
while the monitor queues, and the domain controller unreachable for both
programs for a while. After each fault, nothing is lost and nothing is
applied twice: the policy's group in the DC holds exactly the users whose last
change left them matching, every record the engine accepted became one
transaction (an audit of the transactions table, filled by triggers) and every
transaction finished.

The stream: users of the suite's OU have their department set to "Match" or
"Other" at random moments, and now and then a user is made; the policy puts
the users whose department is "Match" in its group.

QV_E2E_FAULTS_SEED replays the random moments of a run (its seed is printed);
QV_E2E_KILL_CYCLES sets the number of kills of each program (default 4);
QV_E2E_ENGINE_DOWN_SECONDS sets how long the engine stays stopped (default
180; shorten it only for a local run)."""
import os
import random
import socket
import sqlite3
import subprocess
import threading
import time

import qvsystem

SEED = int(os.environ.get("QV_E2E_FAULTS_SEED") or random.randrange(1 << 30))
ENGINE_DOWN_SECONDS = float(os.environ.get("QV_E2E_ENGINE_DOWN_SECONDS") or 180)
KILL_CYCLES = int(os.environ.get("QV_E2E_KILL_CYCLES") or 4)
MONITOR_RUNNING = "ML:  Completed initialization.  Event Monitor is now running."
DC_OUTAGE_SECONDS = 30
# From the end of a fault until the group is right and the engine idle: a DirSync poll, the monitor's
# processing and sending, the engine's processing, and after the DC outage a failed transaction's next try
# (30 s after its third).
SETTLE_SECONDS = 180

AUDIT_SQL = """
CREATE TABLE IF NOT EXISTS audit (n INTEGER PRIMARY KEY AUTOINCREMENT, op TEXT, id INTEGER, event_hash TEXT,
                                  object_fdn TEXT);
CREATE TRIGGER IF NOT EXISTS audit_insert AFTER INSERT ON transactions BEGIN
  INSERT INTO audit (op, id, event_hash, object_fdn)
  VALUES ('I', NEW.id, NEW.event_hash, NEW.object_fdn); END;
CREATE TRIGGER IF NOT EXISTS audit_delete AFTER DELETE ON transactions BEGIN
  INSERT INTO audit (op, id, event_hash, object_fdn)
  VALUES ('D', OLD.id, OLD.event_hash, OLD.object_fdn); END;
"""


class Forwarder:
    """The programs' only road to the DC's LDAPS port: a TCP forwarder on loopback that their domain join file
    names. cut() makes the DC unreachable for them alone, as a stopped DC would be (new connections refused,
    open ones reset), while the test and the other suites on the DC go on writing; restore() listens again."""

    def __init__(self, host, port):
        self.target = (host, port)
        self.port = qvsystem.qvengine.free_port()
        self.lock = threading.Lock()
        self.pairs = set()
        self.listener = None
        self.connections = 0  # accepted and forwarded, ever
        self.restore()

    def restore(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port))
        listener.listen(64)
        with self.lock:
            self.listener = listener
        threading.Thread(target=self._accept, args=(listener,), daemon=True).start()

    def cut(self):
        """Returns how many open connections were reset."""
        with self.lock:
            listener, self.listener = self.listener, None
            pairs, self.pairs = self.pairs, set()
        if listener is not None:
            listener.close()
        for pair in pairs:
            for s in pair:
                try:  # SO_LINGER 0: the close sends a reset
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        return len(pairs)

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.target, timeout=10)
                server.settimeout(None)
            except OSError:
                client.close()
                continue
            pair = (client, server)
            with self.lock:
                if self.listener is not listener:
                    client.close()
                    server.close()
                    return
                self.pairs.add(pair)
                self.connections += 1
            both_done = threading.Barrier(2, action=lambda pair=pair: self._close(pair))
            for source, sink in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(source, sink, both_done), daemon=True).start()

    def _close(self, pair):
        with self.lock:
            self.pairs.discard(pair)
        for s in pair:
            s.close()

    @staticmethod
    def _pump(source, sink, both_done):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            try:
                sink.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        both_done.wait()


class ChangeStream:
    """Changes of the suite's users on a thread of its own, at random moments: a user's department flipped
    between "Match" and "Other", now and then a new user. matching() is the set of users (lower-case DNs)
    whose last change left them matching."""

    def __init__(self, directory, ou, tag, rng):
        self.directory, self.ou, self.tag, self.rng = directory, ou, tag, rng
        self.users = {}  # DN -> matching
        self.history = []  # (wall-clock time, DN, matching) of every change, for a failure's report
        self.count = 0
        self.error = None
        self._stop = threading.Event()
        self._thread = None

    def add_user(self, matching):
        name = f"{self.tag}s{len(self.users)}"
        dn = self.directory.add_user_in(self.ou, name, name, department="Match" if matching else "Other")
        self.users[dn] = matching
        self.history.append((time.strftime("%H:%M:%S"), dn, matching))
        self.count += 1

    def change(self):
        if self.rng.random() < 0.1:
            self.add_user(self.rng.random() < 0.5)
            return
        dn = self.rng.choice(sorted(self.users))
        self.users[dn] = not self.users[dn]
        self.directory.replace(dn, department="Match" if self.users[dn] else "Other")
        self.history.append((time.strftime("%H:%M:%S"), dn, self.users[dn]))
        self.count += 1

    def start(self, pause=(0.05, 0.5)):
        self._stop.clear()
        self._thread = threading.Thread(target=self._run, args=(pause,), daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()
        if self.error:
            raise self.error

    def matching(self):
        return {dn.lower() for dn, m in self.users.items() if m}

    def changes_of(self, dns):
        """The changes made to the given users (lower-case DNs), one line each, in order."""
        return "\n".join(f"  {t} {dn} {'Match' if m else 'Other'}" for t, dn, m in self.history
                         if dn.lower() in dns)

    def _run(self, pause):
        try:
            while not self._stop.is_set():
                self.change()
                self._stop.wait(self.rng.uniform(*pause))
        except Exception as e:  # noqa: BLE001 -- raised again by stop()
            self.error = e


def spawn(program, console, environment):
    """The program as the harness starts it (a console program in a session of its own), without waiting."""
    with open(console, "ab") as out:
        return subprocess.Popen([program, "--daemon"], stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, env=environment, start_new_session=True)


def start_without_engine(monitor, timeout=120):
    """Starts the monitor while its engine is down: it comes up, but no heartbeat can authorize it yet."""
    offset = len(monitor.console_text())
    monitor.process = spawn(qvsystem.env("QV_EVENT_PROGRAM"), monitor.console, monitor.engine._env())
    qvsystem.wait_for(lambda: (MONITOR_RUNNING in monitor.console_text()[offset:] or
                               monitor.process.poll() is not None), timeout, "the event monitor's start")
    if monitor.process.poll() is not None:
        raise AssertionError(f"the event monitor ended ({monitor.process.returncode}); its output ends:\n"
                             f"{monitor.console_text()[-3000:]}")


def kill_during_start_up(program, console, environment, seconds):
    """Starts the program and kills it after the given seconds, most likely while it starts up."""
    process = spawn(program, console, environment)
    time.sleep(seconds)
    process.kill()
    process.wait()


class FaultsTest(qvsystem.SystemTest):
    @classmethod
    def setUpClass(cls):
        print(f"faults: QV_E2E_FAULTS_SEED={SEED}", flush=True)
        cls.rng = random.Random(SEED)
        directory = qvsystem.Directory()
        cls.forwarder = Forwarder(directory["DC_HOST"], int(directory["LDAPS_PORT"]))
        cls.system = system = qvsystem.System(cls.__name__)
        cls.addClassCleanup(system.close)
        cls.directory = directory = system.directory
        # Both programs (the monitor takes the engine's environment) find the DC through the forwarder.
        join_file = os.path.join(system.engine.root, "domain-join.conf")
        with open(directory["JOIN_FILE"], encoding="utf-8") as f:
            lines = [f"ldaps_port={cls.forwarder.port}" if line.startswith("ldaps_port=") else line
                     for line in f.read().splitlines()]
        fd = os.open(join_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        engine_env = system.engine._env
        system.engine._env = lambda: dict(engine_env(), QV_DOMAIN_JOIN_FILE=join_file)
        system.start()

        ou = system.make_ou("flt")
        cls.group = directory.add_group_in(ou, "Faults Team", system.tag + "grp")
        cls._install_audit()
        system.make_policy(cls.group, rules=[("department", "Match")], containers=[ou])
        system.wait_monitor_watches([cls.group], ["department"])
        # Made once the monitor watches: a saved policy takes the users that change from then on.
        cls.stream = ChangeStream(directory, ou, system.tag, cls.rng)
        for i in range(8):
            cls.stream.add_user(i % 2 == 0)
        system.wait_members(cls.group, cls.stream.matching(), 60, what="the first members")

    @classmethod
    def _install_audit(cls):
        with sqlite3.connect(os.path.join(cls.system.engine.data_dir, "dbase.db"), timeout=30) as db:
            db.executescript(AUDIT_SQL)

    def settle(self, label):
        """After a fault: the group holds exactly the matching users and the engine has nothing left to do;
        every record became one transaction and each finished."""
        system = self.system
        started = time.monotonic()
        try:
            system.wait_members(self.group, self.stream.matching(), SETTLE_SECONDS,
                                what=f"the members after {label}")
        except AssertionError as e:
            wrong = self.stream.matching() ^ system.directory.members(self.group)
            raise AssertionError(f"{e}\nthe changes of those users:\n{self.stream.changes_of(wrong)}") from None

        def idle():
            return (system.query("SELECT COUNT(*) FROM transactions")[0][0] == 0 and
                    system.query("SELECT COUNT(*) FROM pending_events", database="ecache.db")[0][0] == 0)
        qvsystem.wait_for(idle, SETTLE_SECONDS, f"no transaction or pending event left after {label}",
                          state=lambda: system.query("SELECT id, event_type, object_fdn, state, try_count "
                                                     "FROM transactions"))
        self.assertEqual(system.query("SELECT event_hash, COUNT(*) FROM audit WHERE op = 'I' AND event_hash "
                                      "IS NOT NULL GROUP BY event_hash HAVING COUNT(*) > 1"), [],
                         "records that became more than one transaction")
        self.assertEqual(system.query("SELECT event_hash, COUNT(*) FROM transactions GROUP BY event_hash "
                                      "HAVING COUNT(*) > 1", database="ecache.db"), [],
                         "records accepted more than once")
        self.assertEqual(system.query("SELECT i.id, i.object_fdn FROM audit i WHERE i.op = 'I' AND NOT "
                                      "EXISTS (SELECT 1 FROM audit d WHERE d.op = 'D' AND d.id = i.id)"), [],
                         "transactions that never finished")
        transactions = system.query("SELECT COUNT(*) FROM audit WHERE op = 'I'")[0][0]
        print(f"{label}: {self.stream.count} changes so far, {transactions} transactions, settled in "
              f"{time.monotonic() - started:.1f} s", flush=True)

    def kill_at_random_moments(self, program, kill, start, label):
        """Kills a program at random moments while the changes stream in and starts it again each time; every
        other time it is first killed once more within its start-up."""
        self.stream.start()
        try:
            for cycle in range(KILL_CYCLES):
                time.sleep(self.rng.uniform(0.5, 6))
                kill()
                if cycle % 2:
                    kill_during_start_up(*program, self.rng.uniform(0, 3))
                start()
        finally:
            self.stream.stop()
        self.settle(label)

    def test_engine_killed_at_random_moments(self):
        engine = self.system.engine
        program = (qvsystem.env("QV_ENGINE_PROGRAM"), engine.console, engine._env())
        self.kill_at_random_moments(program, engine.kill, engine.launch, "the engine's kills")

    def test_monitor_killed_at_random_moments(self):
        monitor = self.system.monitor
        program = (qvsystem.env("QV_EVENT_PROGRAM"), monitor.console, monitor.engine._env())
        self.kill_at_random_moments(program, monitor.kill, lambda: monitor.start(first_poll=False),
                                    "the monitor's kills")

    def test_engine_stopped_while_changes_go_on(self):
        """Meanwhile the monitor is killed once with records queued for the engine, and the engine once while
        it takes the backlog."""
        engine, monitor = self.system.engine, self.system.monitor
        self.stream.start(pause=(0.5, 1.5))
        try:
            self.assertEqual(engine.stop(), 0)
            time.sleep(ENGINE_DOWN_SECONDS / 2)
            monitor.kill()
            start_without_engine(monitor)
            time.sleep(ENGINE_DOWN_SECONDS / 2)
            engine.launch()
            time.sleep(self.rng.uniform(0, 3))
            engine.kill()
            engine.launch()
        finally:
            self.stream.stop()
        self.settle(f"{ENGINE_DOWN_SECONDS:.0f} s without the engine")

    def test_dc_unreachable_for_a_while(self):
        self.stream.start()
        try:
            time.sleep(2)
            reset = self.forwarder.cut()
            time.sleep(DC_OUTAGE_SECONDS)
            before = self.forwarder.connections
            self.forwarder.restore()
        finally:
            self.stream.stop()
        self.assertGreater(reset, 0, "the programs held no connection to the DC when it went away")
        self.settle(f"{DC_OUTAGE_SECONDS} s without the DC")
        self.assertGreater(self.forwarder.connections, before, "the programs did not come back to the DC")


if __name__ == "__main__":
    qvsystem.main()
