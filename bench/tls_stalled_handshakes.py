#!/usr/bin/python3
"""tlusbd's TLS listener under stalling peers, measured from outside.

Rounds: COUNT peers each send a whole ClientHello, read the server's answer
and stall, reconnecting whenever they are closed (tests/support/
stalled_clients.py "answered"); meanwhile a genuine client does connect,
handshake, hello and reply back to back for SECONDS. Prints per binary and
count the rounds, those completed and failed, the first round (behind the
stallers' opening burst of ClientHellos), the median, 90th percentile and
worst round, the worst after the first, the staller connections the server
closed and the daemon's CPU.

Drip: COUNT peers each send their ClientHello one byte at a time, a byte every
DRIP_PAUSE seconds, reconnecting when closed (at the handshake deadline, or for room).
Prints the CPU of the daemon's busiest thread (the accept thread) and of the
whole process over a window.

Several binaries given with --tlusbd are measured alternately, row by row, so
that a before and an after build see the same machine. The load average is
printed with each row.

    bench/tls_stalled_handshakes.py --tlusbd OLD --tlusbd NEW \\
        [--stallers 1100,1200] [--seconds 30] [--drip 1200] [--repeats 1]
"""

import argparse
import os
import resource
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support")
sys.path.insert(0, SUPPORT)

import tlclient as tl  # noqa: E402
from linkseal_run import Certificates, tls_hello_round  # noqa: E402
from stalled_clients import HELLO  # noqa: E402
import tldaemon  # noqa: E402

ROUND_TIMEOUT = 30.0
DRIP_PAUSE = 0.1
TICKS = os.sysconf("SC_CLK_TCK")


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def daemon(binary, cert):
    d = tldaemon.Daemon({"SSLCert": cert, "SSLPort": "0", "SkylatchId": "",
                         "SkylatchPin": ""}, program=binary)
    return d.start()


def rounds(binary, cert, count, seconds):
    d = daemon(binary, cert)
    staller = subprocess.Popen(
        [sys.executable, os.path.join(SUPPORT, "stalled_clients.py"), str(d.port),
         str(count), str(seconds + 3), "answered"],
        stdout=subprocess.PIPE, text=True)
    times, failures = [], []
    try:
        assert staller.stdout.readline() == "ready\n"
        load_start = load()
        cpu_start = task_ticks(d.proc.pid)[1], time.monotonic()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            started = time.monotonic()
            try:
                times.append(tls_hello_round(d.port, "bench-among-stallers", ROUND_TIMEOUT))
            except (OSError, tl.Closed) as e:
                failures.append("%.2fs %r" % (time.monotonic() - started, e))
        load_end = load()
        cpu = 100.0 * (task_ticks(d.proc.pid)[1] - cpu_start[0]) / TICKS / (
            time.monotonic() - cpu_start[1])
    finally:
        try:
            out = staller.communicate(timeout=ROUND_TIMEOUT)[0]
        except subprocess.TimeoutExpired:
            staller.kill()
            out = staller.communicate()[0]
        d.stop(check=False)
        d.cleanup()
    closed = out.split()[-1] if out.strip() else "?"
    line = "%-40s stallers %5d  rounds %3d  done %3d  failed %3d" % (
        binary, count, len(times) + len(failures), len(times), len(failures))
    if times:
        q = statistics.quantiles(times, n=10) if len(times) > 1 else times
        line += "  first %.3f  median %.3f  p90 %.3f  worst %.3f  worst after the first %s" % (
            times[0], statistics.median(times), q[-1], max(times),
            "%.3f" % max(times[1:]) if len(times) > 1 else "-")
    line += "  closed %s  daemon cpu %.0f%%  load %s .. %s" % (closed, cpu, load_start, load_end)
    print(line, flush=True)
    for f in failures[:5]:
        print("    failed: " + f, flush=True)


def task_ticks(pid):
    """CPU ticks of each thread of `pid`, and of the whole process (threads gone included)."""
    ticks = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks[tid] = int(fields[11]) + int(fields[12])
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return ticks, int(fields[11]) + int(fields[12])


def drip(binary, cert, count, settle, window):
    """Peers that send a byte every DRIP_PAUSE seconds; the daemon's CPU in `window` seconds."""
    d = daemon(binary, cert)
    peers = {}
    sent = {}

    def connect():
        s = socket.create_connection(("127.0.0.1", d.port), timeout=30)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
        peers[s.fileno()] = s
        sent[s.fileno()] = 0
        watch.register(s, select.POLLIN)

    watch = select.poll()
    segments = reconnects = 0
    try:
        for _ in range(count):
            connect()
        start = time.monotonic()
        measured = None
        next_tick = start
        while True:
            now = time.monotonic()
            if measured is None and now >= start + settle:
                measured = (now, task_ticks(d.proc.pid), segments)
            if now >= start + settle + window:
                break
            if now >= next_tick:
                for fd, s in list(peers.items()):
                    if sent[fd] < len(HELLO):
                        try:
                            s.send(HELLO[sent[fd]:sent[fd] + 1])
                            sent[fd] += 1
                            segments += 1
                        except OSError:
                            pass
                next_tick += DRIP_PAUSE
            for fd, _ in watch.poll(max(0.0, next_tick - time.monotonic()) * 1000):
                watch.unregister(fd)
                peers.pop(fd).close()
                del sent[fd]
                reconnects += 1
                connect()
        elapsed = time.monotonic() - measured[0]
        threads_before, process_before = measured[1]
        threads_after, process_after = task_ticks(d.proc.pid)
        busiest = max(threads_after[t] - threads_before.get(t, 0) for t in threads_after)
        print("%-40s drip %5d  segments/s %6.0f  busiest thread %5.1f%%  process %6.1f%%  "
              "reconnects %d  load %s" % (
                  binary, count, (segments - measured[2]) / elapsed,
                  100.0 * busiest / TICKS / elapsed,
                  100.0 * (process_after - process_before) / TICKS / elapsed, reconnects,
                  load()), flush=True)
    finally:
        for s in peers.values():
            s.close()
        d.stop(check=False)
        d.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tlusbd", action="append", required=True)
    parser.add_argument("--stallers", default="1100,1200")
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--drip", type=int, default=1200, help="0: no drip row")
    parser.add_argument("--repeats", type=int, default=1)
    args = parser.parse_args()
    counts = [int(n) for n in args.stallers.split(",") if n]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    directory = tempfile.mkdtemp(prefix="tls-stalled-bench-")
    try:
        cert = Certificates(directory).path("server.pem")
        for _ in range(args.repeats):
            for count in counts:
                for binary in args.tlusbd:
                    rounds(os.path.abspath(binary), cert, count, args.seconds)
            if args.drip:
                for binary in args.tlusbd:
                    drip(os.path.abspath(binary), cert, args.drip, 3.0, 10.0)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
