#!/usr/bin/python3
"""How fast peers whose TLS handshakes fail grow tlusbd's log, measured from
outside.

PEERS peers at a time (spread over PROCESSES client processes, so that the
clients are not what limits the rate) fail their handshakes and reconnect at
once for SECONDS (tests/support/failing_handshakes.py: "garbage" sends "GET /",
"reset" resets after the server's first answer, "cut" resets after part of a
ClientHello). Prints per binary and kind the connects a second, and the lines
and bytes a second the log grew by meanwhile.

Several binaries given with --tlusbd are measured alternately, row by row, so
that a before and an after build see the same machine. The load average is
printed with each row.

    bench/tls_failed_handshakes_log.py --tlusbd OLD --tlusbd NEW \\
        [--kinds garbage,reset,cut] [--peers 128] [--processes 4] [--seconds 10] [--repeats 1]
"""

import argparse
import multiprocessing
import os
import shutil
import sys
import tempfile
import time

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support")
sys.path.insert(0, SUPPORT)

import failing_handshakes  # noqa: E402
import tldaemon  # noqa: E402
from tls_certs import Certificates  # noqa: E402


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def flood_part(job):
    port, peers, seconds, kind = job
    return failing_handshakes.flood(port, peers, seconds, kind)


def measure(binary, cert, kind, peers, processes, seconds):
    d = tldaemon.Daemon({"SSLCert": cert, "SSLPort": "0"}, program=binary).start()
    try:
        share = [peers // processes + (i < peers % processes) for i in range(processes)]
        with multiprocessing.Pool(processes) as pool:
            load_start = load()
            size, lines = os.path.getsize(d.log_path), len(d.log_lines())
            started = time.monotonic()
            parts = pool.map(flood_part, [(d.port, n, seconds, kind) for n in share])
            elapsed = time.monotonic() - started
            grown = os.path.getsize(d.log_path) - size
            grown_lines = len(d.log_lines()) - lines
        connects = sum(p[0] for p in parts)
        return (connects / elapsed, grown_lines / elapsed, grown / elapsed,
                "%s / %s" % (load_start, load()))
    finally:
        d.stop(check=False)
        d.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tlusbd", action="append", required=True)
    parser.add_argument("--kinds", default=",".join(failing_handshakes.KINDS))
    parser.add_argument("--peers", type=int, default=128)
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--repeats", type=int, default=1)
    args = parser.parse_args()
    certs_dir = tempfile.mkdtemp(prefix="tlusbd-bench-certs-")
    try:
        certs = Certificates(certs_dir)
        print("| binary | kind | connects/s | log lines/s | log bytes/s | load (start / end) |")
        print("|---|---|---:|---:|---:|---|")
        for _ in range(args.repeats):
            for kind in args.kinds.split(","):
                for binary in args.tlusbd:
                    rate, lines, size, load_text = measure(
                        binary, certs.server_pem, kind, args.peers, args.processes,
                        args.seconds)
                    print("| %s | %s | %.0f | %.0f | %.0f | %s |"
                          % (binary, kind, rate, lines, size, load_text), flush=True)
    finally:
        shutil.rmtree(certs_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
