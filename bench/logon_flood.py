#!/usr/bin/env python3
"""A guesser's flood of long spellings against a running engine's web log-on.

An account is made to wait (FREE wrong guesses, each from a loopback address
of its own); then one address sends SPELLINGS log-ons as the account's DN with
BLANKS + i blanks after its first comma (each a spelling the directory
resolves to the account), one after the other. Printed: the engine's resident
memory (VmRSS) and the size of its log folder before the flood, after it and
IDLE seconds later, the outcomes and the flood's time.

  bench/logon_flood.py --port 18443 --pid PID --log-dir DIR --dn DN [--spellings 1000] [--blanks 100000]

Run it in the network namespace of the engine (tools/run), as root.
"""
import argparse
import collections
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_load_client import log_on  # noqa: E402

FREE = 5


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def log_bytes(folder):
    return sum(os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(folder) for n in names)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--log-dir", required=True)
    parser.add_argument("--dn", required=True)
    parser.add_argument("--spellings", type=int, default=1000)
    parser.add_argument("--blanks", type=int, default=100000)
    parser.add_argument("--idle", type=float, default=30)
    args = parser.parse_args()

    for i in range(FREE):
        log_on(args.port, f"127.0.3.{i + 1}", args.dn, f"wrong-{i}")
    rss0, log0 = rss_kib(args.pid), log_bytes(args.log_dir)
    first, rest = args.dn.split(",", 1)
    outcomes = collections.Counter()
    slowest = 0.0
    started = time.monotonic()
    for i in range(args.spellings):
        outcome, seconds = log_on(args.port, "127.0.4.1", f"{first},{' ' * (args.blanks + i)}{rest}", "wrong")
        outcomes[outcome] += 1
        slowest = max(slowest, seconds)
    took = time.monotonic() - started
    rss1, log1 = rss_kib(args.pid), log_bytes(args.log_dir)
    time.sleep(args.idle)
    rss2 = rss_kib(args.pid)
    print(f"spellings={args.spellings} blanks={args.blanks}+ took_s={took:.1f} slowest_s={slowest:.2f} "
          f"outcomes={dict(outcomes)}")
    print(f"rss_mib before={rss0 / 1024:.1f} after={rss1 / 1024:.1f} idle_{args.idle:g}s={rss2 / 1024:.1f} "
          f"growth={(rss1 - rss0) / 1024:.1f}")
    print(f"log_mib before={log0 / 2**20:.2f} after={log1 / 2**20:.2f} growth={(log1 - log0) / 2**20:.2f}")


if __name__ == "__main__":
    main()
