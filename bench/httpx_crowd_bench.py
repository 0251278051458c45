#!/usr/bin/env python3
"""Proven clients of the HTTPx server through a crowd that reconnects at once.

    bench/httpx_crowd_bench.py BUILD [BUILD ...] [--seconds 20]
                               [--crowd none|stall|tlsstall|hellostall|storm|session]
                               [--addresses 250] [--per-address 2] [--processes 2] [--server-cpus 1]
                               [--crowd-cpus 2,3] [--rounds 1]

For each build in turn (--rounds times, the builds interleaved), starts its bench/httpx_server (the
engine's caps: 256 connections, 32 an address) and, for --seconds, a crowd of --addresses loopback
addresses (127.1.0.1 on) holding --per-address connections each, every one reopened as soon as the
server closes it:
  none      no crowd: the control;
  stall     a few bytes of a request head on the clear port, held 0.7 s, then reopened;
  tlsstall  the first 6 bytes of a TLS ClientHello on the TLS port, held 0.7 s, then reopened;
  hellostall  a whole TLS ClientHello on the TLS port (the server's answer read and passed over),
            held 0.7 s, then reopened: every newcomer of the crowd sent its first flight whole;
  storm     the same, reopened only when the server closes it;
  session   the administrator's own session on TLS kept-alive connections, each asking for a page
            every 20 s (a script, or many tabs): --addresses addresses (127.0.2.1 on) x --per-address.
Beside it, over TLS: a monitor (127.0.0.252) posting a signed message every 0.5 s on one kept-alive
connection (a new one only when the server closed it), and an administrator (127.0.0.253) whose
requests carry a session ("/QV/session" with the bench's session cookie): one every 0.5 s on a kept-alive
connection, and a new connection every second; and a fresh address (127.0.3.1 on, a new one each time)
asking for the log-on page on a new connection every second. A request counts as served when an answer
other than 503 came within 10 s. Prints one line per build and round: the crowd's opens a second, each
probe's served/sent, and the administrator's page time on a new connection (connect, handshake and
answer; a failed one counts with the time it took) as median, p90 and max.
"""
import argparse
import multiprocessing
import os
import selectors
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from hostile_load_client import read_message, status_of, tls_context

BODY = (b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><RECORD><ComponentStatus><Type>2</Type>'
        b'<State>4</State></ComponentStatus></RECORD>')
CLIENT_HELLO_START = b"\x16\x03\x01\x02\x00\x01"
PARTIAL_HEAD = b"GET / HTTP/1.1\r\nHo"


def free_ports(n):
    socks = [socket.socket() for _ in range(n)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def session_crowd(addresses, per_address, port, request, stop, opens):
    """One process of the session crowd: a thread per kept-alive TLS connection, a page every 20 s."""
    def member(address, offset):
        sock = None
        stop.wait(offset)
        while not stop.is_set():
            sock, opened, _ = exchange_kept_alive(sock, port, address, request)
            if opened:
                with opens.get_lock():
                    opens.value += 1
            stop.wait(20 if sock is not None else 0.2)
        if sock is not None:
            sock.close()
    members = [a for a in addresses for _ in range(per_address)]
    threads = [threading.Thread(target=member, args=(a, 2.0 * i / len(members))) for i, a in enumerate(members)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def client_hello():
    """The first flight of a TLS client: its whole ClientHello record."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = tls_context().wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def crowd(addresses, per_address, port, mode, stop, opens):
    """One process of the crowd: non-blocking connections, each reopened when it ends."""
    payload = {"stall": PARTIAL_HEAD, "hellostall": client_hello()}.get(mode, CLIENT_HELLO_START)
    hold = None if mode == "storm" else 0.7
    selector = selectors.DefaultSelector()
    members = [a for a in addresses for _ in range(per_address)]
    since = {}
    opened = 0

    def open_one(address):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind((address, 0))
            s.connect_ex(("127.0.0.1", port))
        except OSError:
            s.close()
            return False
        selector.register(s, selectors.EVENT_WRITE, (address, True))
        since[s] = time.monotonic()
        return True

    waiting = list(members)
    while not stop.is_set():
        while waiting:
            if not open_one(waiting[-1]):
                break
            waiting.pop()
        now = time.monotonic()
        for key, events in selector.select(0.005):
            s, (address, connecting) = key.fileobj, key.data
            if connecting and events & selectors.EVENT_WRITE and not s.getsockopt(socket.SOL_SOCKET,
                                                                                    socket.SO_ERROR):
                opened += 1
                try:
                    s.send(payload)
                except OSError:
                    pass
                selector.modify(s, selectors.EVENT_READ, (address, False))
                since[s] = time.monotonic()
                continue
            # What the server says (its part of a handshake) is passed over; an end, a refusal's
            # close or a failed connect: reopened.
            try:
                if not connecting and s.recv(65536):
                    continue
            except OSError:
                pass
            selector.unregister(s)
            s.close()
            since.pop(s, None)
            waiting.append(address)
        if hold is not None:
            for key in list(selector.get_map().values()):
                s, (address, connecting) = key.fileobj, key.data
                if not connecting and now - since.get(s, now) >= hold:
                    selector.unregister(s)
                    s.close()
                    since.pop(s, None)
                    waiting.append(address)
        with opens.get_lock():
            opens.value += opened
        opened = 0
    for key in list(selector.get_map().values()):
        key.fileobj.close()


def read_answer(sock):
    """The status of one answer (its body read), 0 when none came."""
    return status_of(read_message(sock))


def connect_tls(port, source):
    raw = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
    try:
        return tls_context().wrap_socket(raw)
    except (OSError, ssl.SSLError):
        raw.close()
        raise


def exchange_kept_alive(sock, port, source, request):
    """One request on a kept-alive TLS connection, opened first when sock is None. Returns the connection
    (None once it ended: no answer, a refusal or 503), whether one was opened, and the answer's status."""
    opened = False
    try:
        if sock is None:
            sock = connect_tls(port, source)
            opened = True
        sock.sendall(request)
        status = read_answer(sock)
        if status in (0, 503):
            sock.close()
            return None, opened, status
        return sock, opened, status
    except (OSError, ssl.SSLError):
        if sock is not None:
            sock.close()
        return None, opened, None


def kept_alive_probe(port, source, request, stop, counting, result, every=0.5):
    """result: [served, sent, connections], of the requests sent while counting"""
    sock = None
    while not stop.is_set():
        counted = counting.is_set()
        result[1] += counted
        sock, opened, _ = exchange_kept_alive(sock, port, source, request)
        result[2] += counted and opened
        result[0] += counted and sock is not None
        stop.wait(every)
    if sock is not None:
        sock.close()


def new_connection_probe(port, source, request, stop, counting, result, every=1.0):
    """result: [served, sent, {why: count} of the others, [seconds each took]], of the requests sent
    while counting; source: an address, or a function of the attempt's number giving one"""
    n = 0
    while not stop.is_set():
        counted = counting.is_set()
        result[1] += counted
        why = None
        started = time.monotonic()
        try:
            with connect_tls(port, source(n) if callable(source) else source) as sock:
                sock.sendall(request)
                status = read_answer(sock)
                if status in (0, 503):
                    why = f"status_{status}"
        except (OSError, ssl.SSLError) as e:
            why = e.__class__.__name__
        if counted:
            result[3].append(time.monotonic() - started)
        n += 1
        if why is None:
            result[0] += counted
        elif counted:
            result[2][why] = result[2].get(why, 0) + 1
        stop.wait(every)


def times(seconds):
    """median, p90 and max of the times, in seconds"""
    if not seconds:
        return "-"
    ordered = sorted(seconds)
    pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))]
    return f"{pick(0.5):.3f}/{pick(0.9):.3f}/{ordered[-1]:.3f}"


def run_build(build, args, pem):
    server = os.path.join(build, "bench", "httpx_server")
    signature = subprocess.run([server, "sign", BODY.decode()], capture_output=True, text=True,
                               check=True).stdout.strip()
    clear, secure = free_ports(2)
    taskset = ["taskset", "-c", args.server_cpus] if args.server_cpus else []
    proc = subprocess.Popen(taskset + [server, "serve", str(clear), str(secure), pem], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if proc.stdout.readline().strip() != b"READY":
        proc.kill()
        sys.exit(f"httpx_crowd_bench: {server} did not start")
    signed = (b"POST /QV/HB HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nVLSignature: " +
              signature.encode() + b"\r\nContent-Length: " + str(len(BODY)).encode() + b"\r\n\r\n" + BODY)
    session = b"GET /QV/session HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: S=bench\r\n\r\n"
    session_close = b"GET /QV/session HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: S=bench\r\nConnection: close\r\n\r\n"
    logon = b"GET /QV/logon.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    stop_probes, counting = threading.Event(), threading.Event()
    monitor, admin, admin_new, fresh = [0, 0, 0], [0, 0, 0], [0, 0, {}, []], [0, 0, {}, []]
    probes = [threading.Thread(target=kept_alive_probe, args=(secure, "127.0.0.252", signed, stop_probes, counting, monitor)),
              threading.Thread(target=kept_alive_probe, args=(secure, "127.0.0.253", session, stop_probes, counting, admin)),
              threading.Thread(target=new_connection_probe,
                               args=(secure, "127.0.0.253", session_close, stop_probes, counting, admin_new)),
              threading.Thread(target=new_connection_probe,
                               args=(secure, lambda n: f"127.0.3.{1 + n % 250}", logon, stop_probes, counting, fresh))]
    for p in probes:
        p.start()
    time.sleep(1.5)  # the probes' first requests, before the crowd
    stop_crowd = multiprocessing.Event()
    opens = multiprocessing.Value("q", 0)
    if args.crowd == "session":
        addresses = [f"127.0.2.{1 + i}" for i in range(args.addresses)]
    else:
        addresses = [f"127.1.{i // 250}.{1 + i % 250}" for i in range(args.addresses)]
    port = clear if args.crowd == "stall" else secure
    workers = []
    cpus = [int(c) for c in args.crowd_cpus.split(",")] if args.crowd_cpus else []
    for i in range(args.processes if args.crowd != "none" else 0):
        if args.crowd == "session":
            target, how = session_crowd, session
        else:
            target, how = crowd, args.crowd
        w = multiprocessing.Process(target=target, args=(addresses[i::args.processes], args.per_address, port,
                                                         how, stop_crowd, opens))
        w.start()
        if cpus:
            os.sched_setaffinity(w.pid, {cpus[i % len(cpus)]})
        workers.append(w)
    started = time.monotonic()
    counting.set()  # the probes count from the crowd's start to its end
    time.sleep(args.seconds)
    took = time.monotonic() - started
    counting.clear()
    stop_crowd.set()
    for w in workers:
        w.join(30)
    stop_probes.set()
    for p in probes:
        p.join(30)
    proc.stdin.close()
    proc.wait(60)
    print(f"{build}: crowd={args.crowd} opens_per_s={opens.value / took:.0f} "
          f"monitor_kept_alive={monitor[0]}/{monitor[1]} (connections {monitor[2]}) "
          f"admin_kept_alive={admin[0]}/{admin[1]} (connections {admin[2]}) admin_new={admin_new[0]}/{admin_new[1]}"
          + "".join(f" {k}={v}" for k, v in sorted(admin_new[2].items()))
          + f" fresh_logon={fresh[0]}/{fresh[1]} admin_page_s(median/p90/max)={times(admin_new[3])}",
          flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--crowd", choices=["none", "stall", "tlsstall", "hellostall", "storm", "session"],
                        default="stall")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--addresses", type=int, default=250)
    parser.add_argument("--per-address", type=int, default=2)
    parser.add_argument("--processes", type=int, default=2)
    parser.add_argument("--server-cpus", default="")
    parser.add_argument("--crowd-cpus", default="")
    args = parser.parse_args()
    limit = args.addresses * args.per_address + 256
    soft, hard = __import__("resource").getrlimit(__import__("resource").RLIMIT_NOFILE)
    if soft < limit:
        __import__("resource").setrlimit(__import__("resource").RLIMIT_NOFILE, (min(limit, hard), hard))
    with tempfile.TemporaryDirectory(prefix="qv-httpx-crowd.") as tmp:
        key, cert = os.path.join(tmp, "key.pem"), os.path.join(tmp, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "1", "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        pem = os.path.join(tmp, "server.pem")
        with open(pem, "w") as out:
            out.write(open(cert).read() + open(key).read())
        print(f"load {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f}; {args.addresses} addresses x "
              f"{args.per_address}, {args.processes} crowd processes, {args.seconds:.0f} s a build", flush=True)
        for _ in range(args.rounds):
            for build in args.builds:
                run_build(build, args, pem)


if __name__ == "__main__":
    main()
