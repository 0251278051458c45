#!/usr/bin/env python3
"""The hostile clients of bench/hostile_load.sh, and its log-on probe.

    hostile_load_client.py attack a|b|c|d --http-port N --https-port N --hold S [--source ADDR] ...
    hostile_load_client.py logon --https-port N --source ADDR --account A --password P
    hostile_load_client.py capture --port N --request FILE    (one request of a client sent to N, written)
    hostile_load_client.py replay --https-port N --request FILE [--count 20]   (median ms, failures)

Every attack is bounded in connections, requests and time (--hold), talks to
loopback only and prints one line of key=value results when it ends:
  a  parked keep-alive connections from one address: each sends one request,
     reads its answer and then stays open, idle;
  b  slow heads: each connection sends a head one byte a second, never ending it;
  c  form bodies at once, without a session: a=&a=&... of --body-mib each, sent again
     as each answer comes;
  d  concurrent wrong log-ons for one account in its spellings (--account, any
     number), each from a loopback address of its own (127.0.1.x): a burst whose
     connections are all made before the guesses go out together, again every
     second;
  e  a crowd of --connections addresses (127.0.1.1 on), one connection each,
     reopened when the server closes it: --crowd parked (a kept-alive exchange,
     then idle) or --crowd tls (a TLS handshake never started); beside it, from
     127.0.0.1, a kept-alive client (one request every 2 s on one connection,
     reconnecting when closed) and an administrator opening a connection every
     second, both over TLS;
     --crowd storm (the first 6 bytes of a ClientHello, reopened at once when
     closed) and --crowd stall (part of a head held 0.7 s, then reopened) add
     the same two probes from 127.0.9.9;
  f  slow form bodies from one address: --connections posts whose Content-Length
     headers together fill --budget-mib, then one body byte every 20 s, each
     reopened when closed;
  g  XML bodies of 4 MiB from --addresses addresses, --connections
     each, sent at once but for their last 4 KiB, then one byte every 20 s, each
     reopened when closed; beside them a log-on and a signed message (--request)
     from 127.0.0.1 every second.
"""
import argparse
import html
import os
import re
import resource
import selectors
import socket
import ssl
import sys
import threading
import time
import urllib.parse

LOOPBACK = "127.0.0.1"
OTHER = "127.0.9.9"  # a probe's other address


def tls_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def connect(port, source, tls=False, timeout=30):
    sock = socket.create_connection((LOOPBACK, port), timeout=timeout, source_address=(source, 0))
    return tls_context().wrap_socket(sock) if tls else sock


def read_message(sock, limit=1 << 20):
    """One message (head and a Content-Length body), an answer or a request; b"" when the peer closed first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk
        if len(data) > limit:
            return data
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or 0)
    while len(body) < min(length, limit):
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def status_of(answer):
    try:
        return int(answer.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return 0


def raise_fd_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(need, soft), hard), hard))


def attack_parked(args):
    raise_fd_limit(args.connections + 64)
    deadline = time.monotonic() + args.hold
    opened, refused, failed = 0, 0, 0
    request = b"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    # Every held connection is watched from the start: the server closes
    # parked ones while the later ones are still being opened.
    sel = selectors.DefaultSelector()
    closed = 0

    def count_closed(timeout):
        nonlocal closed
        for key, _ in sel.select(timeout=timeout):
            try:
                data = key.fileobj.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                closed += 1

    for _ in range(args.connections):
        if time.monotonic() >= deadline:
            break
        try:
            sock = connect(args.http_port, args.source, timeout=5)
            sock.sendall(request)
            answer = read_message(sock)
            if status_of(answer) == 0:
                refused += 1
                sock.close()
                continue
            sock.setblocking(False)
            sel.register(sock, selectors.EVENT_READ)
            opened += 1
        except OSError:
            failed += 1
        count_closed(0)
    # Idle until the hold ends.
    while time.monotonic() < deadline and closed < opened:
        count_closed(min(1.0, max(0.0, deadline - time.monotonic())))
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    print(f"attack=a opened={opened} not_answered={refused} connect_failed={failed} closed_by_server={closed}")


def attack_slow_heads(args):
    raise_fd_limit(args.connections + 64)
    deadline = time.monotonic() + args.hold
    head = b"GET /QV/login.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 4096
    conns = {}  # socket -> bytes sent
    opened = closed = failed = 0

    def open_one():
        nonlocal opened, failed
        try:
            sock = connect(args.http_port, args.source, timeout=5)
            sock.setblocking(False)
            conns[sock] = 0
            opened += 1
        except OSError:
            failed += 1

    while len(conns) < args.connections and time.monotonic() < deadline and opened + failed < 4 * args.connections:
        open_one()
    # Reconnects keep the number up, at most --connections * 20 in all.
    while time.monotonic() < deadline:
        started = time.monotonic()
        for sock in list(conns):
            n = conns[sock]
            try:
                sent = sock.send(head[n:n + 1]) if n < len(head) else sock.send(b"a")
                conns[sock] = n + sent
            except OSError:
                sock.close()
                del conns[sock]
                closed += 1
        while (len(conns) < args.connections and time.monotonic() < deadline
               and opened + failed < 20 * args.connections):
            open_one()
        time.sleep(max(0.0, min(1.0 - (time.monotonic() - started), deadline - time.monotonic())))
    for sock in conns:
        sock.close()
    print(f"attack=b opened={opened} closed_by_server={closed} connect_failed={failed} open_at_end={len(conns)}")


def attack_forms(args):
    deadline = time.monotonic() + args.hold
    body = (b"a=&" * (args.body_mib * 1024 * 1024 // 3 + 1))[: args.body_mib * 1024 * 1024]
    head = (b"POST /QV/AuthUser.Action HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + str(len(body)).encode() +
            b"\r\n\r\n")
    statuses = {}
    lock = threading.Lock()
    sent = [0]

    def one():
        for _ in range(1000):
            if time.monotonic() >= deadline:
                return
            status = 0
            try:
                with connect(args.http_port, args.source, timeout=60) as sock:
                    sock.sendall(head)
                    view = memoryview(body)
                    while view and time.monotonic() < deadline + 30:
                        n = sock.send(view[:1 << 20])
                        view = view[n:]
                    status = status_of(read_message(sock))
            except OSError:
                status = -1
            with lock:
                statuses[status] = statuses.get(status, 0) + 1
                sent[0] += 1

    threads = [threading.Thread(target=one) for _ in range(args.connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(args.hold + 120)
    summary = " ".join(f"status_{k}={v}" for k, v in sorted(statuses.items()))
    print(f"attack=c bodies={sent[0]} in_flight_bytes={args.connections * len(body)} {summary}")


def log_on_request(port, account, password):
    origin = f"https://127.0.0.1:{port}"
    body = urllib.parse.urlencode({"Admin": account, "Password": password, "CallingPage": ""}).encode()
    return (f"POST /QV/AuthUser.Action HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
            f"Origin: {origin}\r\nReferer: {origin}/QV/login.html\r\n"
            f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n\r\n"
            ).encode() + body


def set_cookies(head):
    """{name: value} of the Set-Cookie fields of an answer's head; a cookie set to expire is left out."""
    cookies = {}
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() != "set-cookie":
            continue
        pair, _, attributes = value.strip().partition(";")
        key, _, content = pair.partition("=")
        expired = "1970" in attributes or "max-age=0" in attributes.lower().replace(" ", "")
        if content and not expired:
            cookies[key.strip()] = content
    return cookies


def refresh_target(body):
    """The page an answer's meta refresh sends the browser to, as a path under /QV; None without one."""
    match = re.search(r"url=([^'\"]*)", body)
    if not match:
        return None
    target = html.unescape(match.group(1))
    return target if target.startswith("/") else "/QV/" + target


def log_on_outcome(answer, fetch_notice):
    """'session' when the answer starts one; otherwise what the message of the refusal says, which the
    engine keeps for the next page under the key of its Notice cookie (fetch_notice(path, key) -> the
    page); the status otherwise."""
    head, _, body = answer.decode("latin-1").partition("\r\n\r\n")
    cookies = set_cookies(head)
    if "Token" in cookies:
        return "session"
    message = body
    target = refresh_target(body)
    if "Notice" in cookies and target:
        message = fetch_notice(target, cookies["Notice"]).decode("latin-1")
    if "Too many failed log-ons" in message:
        return "throttled"
    if "Invalid username or password" in message:
        return "invalid"
    return f"status_{status_of(answer)}"


def log_on(port, source, account, password, timeout=60, barrier=None):
    """('session'|'invalid'|'throttled'|other text, seconds). With a barrier the connection is made first
    and the request goes out when every party of the barrier is ready. A refusal's message is read from
    the page it sends the browser to, on a connection of its own (not in the seconds)."""
    request = log_on_request(port, account, password)
    started = time.monotonic()
    phase = "connect"  # named in an error: where the guess was lost
    try:
        with connect(port, source, tls=True, timeout=timeout) as sock:
            phase = "exchange"
            if barrier is not None:
                try:
                    barrier.wait()
                except threading.BrokenBarrierError:
                    pass
                started = time.monotonic()
            sock.sendall(request)
            answer = read_message(sock)
    except OSError as e:
        # The others go on without this one: a barrier left one party short would hold them until its
        # time-out, past the server's deadline for their request heads.
        if barrier is not None:
            barrier.abort()
        return f"error:{phase}:{e.__class__.__name__}", time.monotonic() - started
    took = time.monotonic() - started

    def fetch_notice(path, key):
        page = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
                f"Cookie: Notice={key}\r\n\r\n").encode()
        try:
            with connect(port, source, tls=True, timeout=timeout) as sock:
                sock.sendall(page)
                return read_message(sock)
        except OSError:
            return b""

    return log_on_outcome(answer, fetch_notice), took


def engine_guesses(path, offset, want, answered, limit=120):
    """The engine's own account of a burst of guesses: {'invalid'|'throttled'|'other': count} of the log-on
    lines its log holds after offset for the guessers' addresses (127.0.1.x), once want of them are there or
    after limit seconds. path is the log's link, offset a (file, size) of os.path.realpath and getsize at the
    start: a log that rolled over since is read on in the file the link names now. Once the lines of the
    answered guesses are there, the others have 5 s more (a guess whose answer was lost may have been
    tried). What the client saw may differ: under load an answer, or the page its message is read from,
    can be lost on the way back, or come too late."""
    outcome = re.compile(r"\[127\.0\.1\.\d+\] LOGIN (THROTTLED|FAILURE \[Authentication\]|FAILURE)")
    end = time.monotonic() + limit
    while True:
        counts = {}
        first, at = offset
        files = [(first, at)] + ([(os.path.realpath(path), 0)] if os.path.realpath(path) != first else [])
        for name, start in files:
            try:
                with open(name, "rb") as log:
                    log.seek(start)
                    text = log.read().decode("utf-8", "replace")
            except OSError:
                continue
            for line in text.splitlines():
                match = outcome.search(line)
                if match:
                    kind = {"THROTTLED": "throttled", "FAILURE [Authentication]": "invalid"}.get(match.group(1),
                                                                                             "other")
                    counts[kind] = counts.get(kind, 0) + 1
        if sum(counts.values()) >= want or time.monotonic() >= end:
            return counts
        if sum(counts.values()) >= answered:
            end = min(end, time.monotonic() + 5)
        time.sleep(0.5)


def attack_logons(args):
    deadline = time.monotonic() + args.hold
    counts = {}
    first_burst = {}
    log_offset = (os.path.realpath(args.engine_log), os.path.getsize(args.engine_log)) if args.engine_log else None
    lock = threading.Lock()
    bursts = 0
    seen = ""
    while time.monotonic() < deadline and bursts < 600:
        results = [None] * args.connections
        # Every connection of a burst is made first; the guesses go out together, or as each is made once
        # the first has waited 4 s: the server closes a connection whose request head has not come in 5 s.
        barrier = threading.Barrier(args.connections, timeout=4)

        def guess(i):
            account = args.account[i % len(args.account)]
            results[i] = log_on(args.https_port, f"127.0.1.{i % 250 + 1}", account, "wrong-guess-%d" % i,
                                barrier=barrier)[0]

        threads = [threading.Thread(target=guess, args=(i,)) for i in range(args.connections)]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        with lock:
            for r in results:
                counts[r] = counts.get(r, 0) + 1
                if bursts == 0:
                    first_burst[r] = first_burst.get(r, 0) + 1
        if bursts == 0 and args.engine_log:
            # The first burst as the engine tells it; a guess it has no line of never reached the check.
            # What the client saw goes into the summary beside it: when guesses went untried, it says how
            # (refused, reset, timed out, answered with another status).
            seen = ",".join(f"{k}:{v}" for k, v in sorted(first_burst.items()))
            answered = sum(v for k, v in first_burst.items() if not k.startswith("error:"))
            first_burst = engine_guesses(args.engine_log, log_offset, args.connections, answered)
            first_burst["other"] = first_burst.get("other", 0) + args.connections - sum(first_burst.values())
        bursts += 1
        time.sleep(max(0.0, min(1.0 - (time.monotonic() - started), deadline - time.monotonic())))
    print(f"attack=d bursts={bursts} first_burst_reached_directory={first_burst.get('invalid', 0)} "
          f"first_burst_throttled={first_burst.get('throttled', 0)} "
          f"first_burst_other={sum(v for k, v in first_burst.items() if k not in ('invalid', 'throttled'))} "
          f"reached_directory={counts.get('invalid', 0)} throttled={counts.get('throttled', 0)} "
          f"other={sum(v for k, v in counts.items() if k not in ('invalid', 'throttled'))}"
          + (f" first_burst_client_saw={seen}" if seen else ""))


def crowd_address(i):
    return f"127.0.{1 + i // 250}.{1 + i % 250}"


def session_cookie(args, source):
    """The Cookie field of a session the probes of the source log on for (--account, --password): they are
    a logged-on administrator then. Empty without them, or when the log-on fails."""
    if not args.password or not args.account:
        return ""
    try:
        with connect(args.https_port, source, tls=True, timeout=60) as sock:
            sock.sendall(log_on_request(args.https_port, args.account[0], args.password))
            head = read_message(sock).decode("latin-1").partition("\r\n\r\n")[0]
    except OSError:
        return ""
    token = set_cookies(head).get("Token")
    return f"Cookie: Token={token}\r\n" if token else ""


def probe_request(cookie, close=False):
    """A probe's request: a page of the session when it has one, else the log-on page."""
    page = "/QV/ServerStatus.html" if cookie else "/QV/login.html"
    return (f"GET {page} HTTP/1.1\r\nHost: 127.0.0.1\r\n{cookie}" + ("Connection: close\r\n" if close else "") +
            "\r\n").encode()


def probe_kept_alive(args, stop, result, source=LOOPBACK, cookie=""):
    """One request every 2 s on one kept-alive TLS connection from the source; a new connection when the
    server closed it. result: [answered, sent, closed_by_server]."""
    request = probe_request(cookie)
    sock = None
    while not stop.is_set():
        result[1] += 1
        try:
            if sock is None:
                sock = connect(args.https_port, source, tls=True, timeout=30)
            sock.sendall(request)
            answer = read_message(sock)
            if status_of(answer) == 200:
                result[0] += 1
            else:
                result[2] += 1
                sock.close()
                sock = None
        except OSError:
            result[2] += 1
            if sock is not None:
                sock.close()
            sock = None
        stop.wait(2.0)
    if sock is not None:
        sock.close()


def probe_new_connections(args, stop, result, source=LOOPBACK, cookie=""):
    """The administrator: a new TLS connection from the source every second, one request each.
    result: [answered, tried]."""
    request = probe_request(cookie, close=True)
    while not stop.is_set():
        started = time.monotonic()
        result[1] += 1
        try:
            with connect(args.https_port, source, tls=True, timeout=30) as sock:
                sock.sendall(request)
                if status_of(read_message(sock)) == 200:
                    result[0] += 1
        except OSError:
            pass
        stop.wait(max(0.0, 1.0 - (time.monotonic() - started)))


def attack_crowd(args):
    """A crowd of addresses with one connection each, reopened as the server closes them, and the two
    probes of 127.0.0.1 beside it (and of 127.0.9.9 for the storm and the stalled heads)."""
    raise_fd_limit(args.connections + 256)
    deadline = time.monotonic() + args.hold
    tls = args.crowd in ("tls", "storm")
    port = args.https_port if tls else args.http_port
    request = b"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    # storm: the first 6 bytes of a ClientHello, reopened at once when closed; stall: part of a head,
    # held for 0.7 s (under the server's one-second "slow" mark), then reopened.
    first_bytes = {"storm": b"\x16\x03\x01\x02\x00\x01", "stall": b"GET /QV/login.html HTTP/1.1\r\nHost: 12"}
    held_for = 0.7 if args.crowd == "stall" else None
    most_opens = (400 if args.crowd in first_bytes else 20) * args.connections
    sel = selectors.DefaultSelector()
    opened_at = {}
    opened = closed = failed = 0

    def open_one(i):
        nonlocal opened, failed
        try:
            sock = socket.create_connection((LOOPBACK, port), timeout=5, source_address=(crowd_address(i), 0))
            if args.crowd in first_bytes:
                sock.sendall(first_bytes[args.crowd])
            elif not tls:
                sock.sendall(request)
                if status_of(read_message(sock)) == 0:
                    sock.close()
                    failed += 1
                    return False
            sock.setblocking(False)
            sel.register(sock, selectors.EVENT_READ, i)
            opened_at[sock] = time.monotonic()
            opened += 1
            return True
        except OSError:
            failed += 1
            return False

    def drop(sock):
        sel.unregister(sock)
        opened_at.pop(sock, None)
        sock.close()

    # With --account and --password the probes are a logged-on administrator, each address with a session
    # of its own made before the crowd comes.
    cookies = {source: session_cookie(args, source) for source in (LOOPBACK, OTHER)}
    for i in range(args.connections):
        if time.monotonic() >= deadline:
            break
        open_one(i)
    stop = threading.Event()
    kept, admin, other_kept, other_admin = [0, 0, 0], [0, 0], [0, 0, 0], [0, 0]
    probes = [threading.Thread(target=probe_kept_alive, args=(args, stop, kept, LOOPBACK, cookies[LOOPBACK])),
              threading.Thread(target=probe_new_connections, args=(args, stop, admin, LOOPBACK, cookies[LOOPBACK]))]
    if args.crowd in first_bytes:
        probes += [threading.Thread(target=probe_kept_alive, args=(args, stop, other_kept, OTHER, cookies[OTHER])),
                   threading.Thread(target=probe_new_connections,
                                    args=(args, stop, other_admin, OTHER, cookies[OTHER]))]
    for t in probes:
        t.start()
    # Reopened as closed (a stalled head also once held), at most most_opens in all.
    while time.monotonic() < deadline:
        for key, _ in sel.select(timeout=min(0.1 if held_for else 0.5, max(0.0, deadline - time.monotonic()))):
            try:
                data = key.fileobj.recv(4096)
            except OSError:
                data = b""
            if data:
                continue
            drop(key.fileobj)
            closed += 1
            if opened + failed < most_opens and time.monotonic() < deadline:
                open_one(key.data)
        if held_for:
            now = time.monotonic()
            for sock, since in list(opened_at.items()):
                if now - since >= held_for:
                    i = sel.get_key(sock).data
                    drop(sock)
                    if opened + failed < most_opens and now < deadline:
                        open_one(i)
    stop.set()
    for t in probes:
        t.join(60)
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    other = (f" other_kept_answered={other_kept[0]} other_kept_sent={other_kept[1]} "
             f"other_admin_answered={other_admin[0]} other_admin_tried={other_admin[1]}"
             if args.crowd in first_bytes else "")
    print(f"attack=e crowd={args.crowd} addresses={args.connections} opened={opened} closed_by_server={closed} "
          f"connect_failed={failed} kept_answered={kept[0]} kept_sent={kept[1]} kept_closed={kept[2]} "
          f"admin_answered={admin[0]} admin_tried={admin[1]}{other} "
          f"sessions={sum(1 for cookie in cookies.values() if cookie)}")


def attack_address_bodies(args):
    """XML bodies of 4 MiB (64 of the server's 64 KiB pieces: eight fill half the budget to the byte)
    from --addresses addresses (127.0.3.1 on), --connections each, sent at once but for their last 4 KiB,
    then one byte every 20 s, each reopened when closed; beside them, from 127.0.0.1, a log-on (--account,
    --password) and a signed message (--request) every second."""
    deadline = time.monotonic() + args.hold
    length = 4 << 20
    first = (b"POST /QV/AuthUser.Action HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
             b"Content-Length: " + str(length).encode() + b"\r\n\r\n" + b"x" * (length - 4096))
    statuses = {}
    lock = threading.Lock()
    threads = [threading.Thread(target=trickled_posts,
                                args=(args.http_port, f"127.0.3.{1 + a}", first, deadline, 20, statuses, lock))
               for a in range(args.addresses) for _ in range(args.connections)]
    for t in threads:
        t.start()
    # The probes once the bodies are in.
    time.sleep(min(5.0, args.hold / 4))
    logons = signed = tried = 0
    while time.monotonic() < deadline - 1:
        started = time.monotonic()
        tried += 1
        if log_on(args.https_port, LOOPBACK, args.account[0], args.password, timeout=30)[0] == "session":
            logons += 1
        median, failed = replay(args.https_port, args.request, 1, 30)
        signed += 1 - failed
        time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))
    for t in threads:
        t.join(args.hold + 60)
    summary = " ".join(f"{k}={v}" for k, v in sorted(statuses.items()))
    print(f"attack=g addresses={args.addresses} bodies={len(threads)} logon_answered={logons} "
          f"signed_answered={signed} probes_tried={tried} {summary}")


def trickled_posts(port, source, first, deadline, tries, statuses, lock):
    """Sends the first bytes of a post, then one more byte (its last) every 20 s until it is answered or
    closed, reopened up to `tries` times; each outcome counted in statuses."""
    for _ in range(tries):
        if time.monotonic() >= deadline:
            return
        status = "closed"
        try:
            with connect(port, source, timeout=5) as sock:
                sock.settimeout(60)
                sock.sendall(first)
                sock.settimeout(20)
                while time.monotonic() < deadline:
                    try:
                        answer = read_message(sock)
                        status = f"status_{status_of(answer)}" if answer else "closed"
                        break
                    except socket.timeout:
                        sock.sendall(first[-1:])
        except OSError:
            status = "error"
        if time.monotonic() >= deadline:
            status = "held"
        with lock:
            statuses[status] = statuses.get(status, 0) + 1


def attack_slow_bodies(args):
    """Form posts from one address whose declared lengths fill the budget, then one body byte every 20 s;
    each reopened when the server closes it."""
    deadline = time.monotonic() + args.hold
    budget = args.budget_mib * 1024 * 1024
    most = 10 * 1024 * 1024
    lengths = []
    while sum(lengths) < budget and len(lengths) < args.connections:
        lengths.append(min(most, budget - sum(lengths)))
    statuses = {}
    lock = threading.Lock()

    def one(length):
        head = (b"POST /QV/AuthUser.Action HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + str(length).encode() +
                b"\r\n\r\n")
        trickled_posts(args.http_port, args.source, head + b"a", deadline, 100, statuses, lock)

    threads = [threading.Thread(target=one, args=(n,)) for n in lengths]
    for t in threads:
        t.start()
    for t in threads:
        t.join(args.hold + 60)
    summary = " ".join(f"{k}={v}" for k, v in sorted(statuses.items()))
    print(f"attack=f bodies={len(lengths)} declared_bytes={sum(lengths)} {summary}")


def capture_request(port, out, timeout=30):
    """Listens on a clear loopback port for one request (a client pointed at it) and writes its bytes."""
    with socket.create_server((LOOPBACK, port)) as server:
        server.settimeout(timeout)
        conn, _ = server.accept()
        with conn:
            conn.settimeout(timeout)
            message = read_message(conn, limit=1 << 30)
    with open(out, "wb") as f:
        f.write(message)


def replay(port, request_file, count, deadline_s):
    """Median milliseconds of `count` exchanges of the recorded request, each on a TLS connection of its own
    (as the monitor's heartbeat makes one); "fail" when none had a 200 answer."""
    with open(request_file, "rb") as f:
        request = f.read()
    head, _, body = request.partition(b"\r\n\r\n")
    lines = [l for l in head.split(b"\r\n") if not l.lower().startswith((b"connection:", b"host:"))]
    request = b"\r\n".join(lines[:1] + [b"Host: 127.0.0.1", b"Connection: close"] + lines[1:]) + b"\r\n\r\n" + body
    times, failed = [], 0
    deadline = time.monotonic() + deadline_s
    for _ in range(count):
        if time.monotonic() >= deadline:
            break
        started = time.monotonic()
        try:
            with connect(port, LOOPBACK, tls=True, timeout=30) as sock:
                sock.sendall(request)
                ok = status_of(read_message(sock)) == 200
        except OSError:
            ok = False
        if ok:
            times.append((time.monotonic() - started) * 1000)
        else:
            failed += 1
    times.sort()
    median = "fail" if not times else "%.1f" % (
        times[len(times) // 2] if len(times) % 2 else (times[len(times) // 2 - 1] + times[len(times) // 2]) / 2)
    return median, failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["attack", "logon", "capture", "replay"])
    parser.add_argument("kind", nargs="?")
    parser.add_argument("--http-port", type=int)
    parser.add_argument("--https-port", type=int)
    parser.add_argument("--source", default="127.0.0.9")
    parser.add_argument("--hold", type=float, default=20)
    parser.add_argument("--connections", type=int)
    parser.add_argument("--body-mib", type=int, default=10)
    parser.add_argument("--account", action="append", default=[])
    parser.add_argument("--password")
    parser.add_argument("--port", type=int)
    parser.add_argument("--request")
    parser.add_argument("--count", type=int, default=20)
    parser.add_argument("--crowd", choices=["parked", "tls", "storm", "stall"], default="parked")
    parser.add_argument("--addresses", type=int, default=2)
    parser.add_argument("--budget-mib", type=int, default=64)
    parser.add_argument("--engine-log")
    args = parser.parse_args()
    if args.mode == "capture":
        capture_request(args.port, args.request)
        return 0
    if args.mode == "replay":
        median, failed = replay(args.https_port, args.request, args.count, 120)
        print(median, failed)
        return 0
    if args.mode == "logon":
        result, took = log_on(args.https_port, args.source, args.account[0], args.password)
        print(f"logon={result} seconds={took:.3f}")
        return 0 if result == "session" else 1
    defaults = {"a": 2000, "b": 300, "c": 8, "d": 50, "e": 400, "f": 7, "g": 8}
    if args.kind not in defaults:
        parser.error("attack a, b, c, d, e, f or g")
    args.connections = args.connections or defaults[args.kind]
    {"a": attack_parked, "b": attack_slow_heads, "c": attack_forms, "d": attack_logons, "e": attack_crowd,
     "f": attack_slow_bodies, "g": attack_address_bodies}[args.kind](args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
