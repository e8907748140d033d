#!/usr/bin/python3
"""How soon the real tlusbd serves TLS clients after a spell in which no thread could be
started: two builds alternating in one run. A preloaded shim fails every thread start made off
the main thread from start-up until `--spell` seconds after the daemon listens; at `--at`
seconds `--clients` TLS clients, one after another, do their handshake, say hello and read the
reply. Prints each client's seconds (or the seconds until it failed), then per build the
median and how many were served, with the load average seen. Needs root (a network namespace
of its own) and the shim built by the tests (build/tests/libtlthreadfaults.so).

    bench/thread_shortage_bench.py --before /work/base/tlusbd --after build/tlusbd
                                   [--shim build/tests/libtlthreadfaults.so] [--rounds 5]
                                   [--spell 3] [--at 4] [--clients 2]"""

import argparse
import os
import ssl
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "support"))

import tlclient as tl  # noqa: E402
from private_network import enter_private_network  # noqa: E402
from tldaemon import Daemon  # noqa: E402
from tls_certs import Certificates  # noqa: E402

CLIENT_TIMEOUT = 30.0


def hello_seconds(d, ctx):
    """(seconds, served) for one TLS client: handshake, hello, its reply."""
    start = time.monotonic()
    try:
        c = tl.Client(d.host, d.port, timeout=CLIENT_TIMEOUT, reader=False, wrap=ctx.wrap_socket)
        try:
            c.sock.settimeout(CLIENT_TIMEOUT)
            c.send(tl.hello("after-the-spell"))
            while c.read_message().type != tl.MSG_HELLO_REPLY:
                pass
        finally:
            c.close()
        return time.monotonic() - start, True
    except (OSError, tl.Closed, tl.ProtocolError):
        return time.monotonic() - start, False


def one_run(binary, shim, certs, ctx, args, directory):
    gate = os.path.join(directory, "no-threads")
    open(gate, "w").close()
    config = {"SSLCert": certs.server_pem, "SSLPort": "0"}
    env = {"LD_PRELOAD": shim, "TL_FAIL_THREAD_STARTS_WHILE": gate}
    d = Daemon(config, program=binary, env=env)
    try:
        d.start()
        listened = time.monotonic()
        time.sleep(max(0.0, listened + args.spell - time.monotonic()))
        os.unlink(gate)
        time.sleep(max(0.0, listened + args.at - time.monotonic()))
        return [hello_seconds(d, ctx) for _ in range(args.clients)]
    finally:
        if os.path.exists(gate):
            os.unlink(gate)
        d.stop(check=False)
        d.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", required=True)
    parser.add_argument("--shim", default=os.path.join(TOP, "build/tests/libtlthreadfaults.so"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--spell", type=float, default=3.0)
    parser.add_argument("--at", type=float, default=4.0)
    parser.add_argument("--clients", type=int, default=2)
    args = parser.parse_args()
    enter_private_network()
    builds = {"before": os.path.abspath(args.before), "after": os.path.abspath(args.after)}
    shim = os.path.abspath(args.shim)
    results = {name: [] for name in builds}
    loads = []
    with tempfile.TemporaryDirectory(prefix="thread-shortage-") as directory:
        certs = Certificates(os.path.join(directory, "certs"))
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(certs.ca)
        for round_ in range(args.rounds):
            for name, binary in builds.items():
                loads.append(os.getloadavg()[0])
                run = one_run(binary, shim, certs, ctx, args, directory)
                results[name] += run
                print("round %d %-6s %s" % (round_ + 1, name, "  ".join(
                    "%.2f s %s" % (s, "served" if ok else "FAILED") for s, ok in run)),
                    flush=True)
    print("\n| build | clients served | median s (all clients) | max s |")
    print("|---|---|---|---|")
    for name, run in results.items():
        seconds = [s for s, _ in run]
        served = sum(ok for _, ok in run)
        print("| %s | %d of %d | %.2f | %.2f |" % (
            name, served, len(run), statistics.median(seconds), max(seconds)))
    print("\nload average (1 min) during the runs: %.1f to %.1f" % (min(loads), max(loads)))


if __name__ == "__main__":
    main()
