#!/usr/bin/python3
"""How fast the refused requests of many clients grow tlusbd's log, and how
long after a flood its last count line comes, measured from outside.

Requests: CLIENTS connections (spread over PROCESSES client processes) say
hello, then each sends refused requests as fast as the daemon takes them for
SECONDS: a rename without RemoteAdmin, a message of unknown type 200 and a
bulk transfer for a device nobody holds. Prints per binary the requests a
second, and the log lines and bytes a second meanwhile.

Last count: a flood of 4 seconds ends and nothing connects or leaves after
it; the time from its end to the last count line ("N similar lines ... left
out, the last: ...") written within WATCH seconds, for peers whose TLS
handshakes fail ("handshakes", all connects counted as one) and for one
client that floods refused requests and stays connected ("client"). "none"
when no count line came within WATCH seconds.

Several binaries given with --tlusbd are measured alternately, row by row, so
that a before and an after build see the same machine. The load average is
printed with each row.

    bench/client_request_log.py --tlusbd OLD --tlusbd NEW \\
        [--clients 400] [--processes 4] [--seconds 10] [--watch 5] [--repeats 1] \\
        [--parts requests,last]
"""

import argparse
import multiprocessing
import os
import re
import shutil
import socket
import sys
import tempfile
import time

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support")
sys.path.insert(0, SUPPORT)

import failing_handshakes  # noqa: E402
import tlclient as tl  # noqa: E402
import tldaemon  # noqa: E402
from tls_certs import Certificates  # noqa: E402

REFUSED = (tl.rename_server("flood"), tl.Message(200, bytes(8)),
           tl.bulk_transfer(99, 0x81, length=8))
FRAMES = [tl.encode_frame(m) for m in REFUSED]
CHUNK = b"".join(FRAMES) * 20
COUNT_LINE = re.compile(r"^\d+ (similar lines( from connection \d+)?|lines of any kind from any "
                        r"connection) left out, the last: ")


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def connect_all(port, count):
    socks = []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        s.sendall(tl.encode_frame(tl.hello("bench-%d" % i)))
        s.setblocking(False)
        socks.append(s)
    return socks


def flood_requests(socks, seconds):
    """Sends CHUNK over and over on every socket as fast as it takes it, and drains the
    replies; the requests sent."""
    sent = [0] * len(socks)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for i, s in enumerate(socks):
            try:
                while s.recv(65536):
                    pass
            except (BlockingIOError, InterruptedError):
                pass
            try:
                sent[i] += s.send(CHUNK[sent[i] % len(CHUNK):])
            except (BlockingIOError, InterruptedError):
                pass
    per_round = sum(len(f) for f in FRAMES)
    return sum(n * len(FRAMES) // per_round for n in sent)


def request_part(job):
    port, count, seconds, ready, go = job
    socks = connect_all(port, count)
    ready.put(1)
    go.get()
    try:
        return flood_requests(socks, seconds)
    finally:
        for s in socks:
            s.close()


def measure_requests(binary, clients, processes, seconds):
    d = tldaemon.Daemon({"RemoteAdmin": "0", "PingTimeout": "600", "PingInterval": "300"},
                        program=binary).start()
    try:
        share = [clients // processes + (i < clients % processes) for i in range(processes)]
        manager = multiprocessing.Manager()
        ready, go = manager.Queue(), manager.Queue()
        with multiprocessing.Pool(processes) as pool:
            result = pool.map_async(request_part,
                                    [(d.port, n, seconds, ready, go) for n in share])
            for _ in share:
                ready.get()
            d.wait_log(r" connected as connection \d+ ", count=clients, timeout=120)
            time.sleep(1.0)  # the connect lines are written
            load_start = load()
            size, lines = os.path.getsize(d.log_path), len(d.log_lines())
            started = time.monotonic()
            for _ in share:
                go.put(1)
            requests = sum(result.get())
            elapsed = time.monotonic() - started
            grown = os.path.getsize(d.log_path) - size
            grown_lines = len(d.log_lines()) - lines
        return (requests / elapsed, grown_lines / elapsed, grown / elapsed,
                "%s / %s" % (load_start, load()))
    finally:
        d.stop(check=False)
        d.cleanup()


def count_lines(d):
    return sum(1 for m in d.messages() if COUNT_LINE.match(m))


def last_count_after(d, flood_end, watch):
    """Seconds from `flood_end` to the last count line written within `watch` seconds of it,
    or None."""
    before = count_lines(d)
    last = None
    while time.monotonic() < flood_end + watch:
        now = count_lines(d)
        if now > before:
            before, last = now, time.monotonic() - flood_end
        time.sleep(0.01)
    return last


def measure_last_count(binary, cert, kind, watch):
    config = {"RemoteAdmin": "0"}
    if kind == "handshakes":
        config.update({"SSLCert": cert, "SSLPort": "0"})
    d = tldaemon.Daemon(config, program=binary).start()
    try:
        load_start = load()
        client = None
        if kind == "handshakes":
            failing_handshakes.flood(d.port, 64, 4.0, "garbage")
        else:
            client = connect_all(d.port, 1)
            flood_requests(client, 4.0)
        taken = last_count_after(d, time.monotonic(), watch)
        for s in client or ():
            s.close()
        return taken, "%s / %s" % (load_start, load())
    finally:
        d.stop(check=False)
        d.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tlusbd", action="append", required=True)
    parser.add_argument("--clients", type=int, default=400)
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--watch", type=float, default=5.0)
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--parts", default="requests,last")
    args = parser.parse_args()
    parts = args.parts.split(",")
    certs_dir = tempfile.mkdtemp(prefix="tlusbd-bench-certs-")
    try:
        certs = Certificates(certs_dir)
        if "requests" in parts:
            print("| binary | clients | requests sent/s | log lines/s | log bytes/s "
                  "| load (start / end) |")
            print("|---|---:|---:|---:|---:|---|")
            for _ in range(args.repeats):
                for binary in args.tlusbd:
                    rate, lines, size, load_text = measure_requests(
                        binary, args.clients, args.processes, args.seconds)
                    print("| %s | %d | %.0f | %.0f | %.0f | %s |"
                          % (binary, args.clients, rate, lines, size, load_text), flush=True)
        if "last" in parts:
            print()
            print("| binary | flood | flood end to last count line (s) | load (start / end) |")
            print("|---|---|---:|---|")
            for _ in range(args.repeats):
                for kind in ("handshakes", "client"):
                    for binary in args.tlusbd:
                        taken, load_text = measure_last_count(binary, certs.server_pem, kind,
                                                              args.watch)
                        print("| %s | %s | %s | %s |"
                              % (binary, kind, "none" if taken is None else "%.2f" % taken,
                                 load_text), flush=True)
    finally:
        shutil.rmtree(certs_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
