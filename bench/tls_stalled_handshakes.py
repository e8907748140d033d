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

A stallers count may name its kind, COUNT:KIND: "answered" (the default),
"partial" (the first 1 to 5 bytes of a ClientHello) or "silent" (nothing).

Far client: HOLDERS peers of a kind (silent, partial, answered or
answered-rsa; several kinds joined with "+") hold the listener past its
bound, reconnecting whenever they are closed; meanwhile a TLS 1.2 client
sends its second flight LATE seconds after the server's first, as a client
across the internet does, or sends one flight in two pieces (--far-split
FLIGHT:CUT:PAUSE, flight 0 the ClientHello: its first CUT bytes, then the
rest PAUSE seconds later; CUT 0: the whole flight PAUSE seconds late). Prints
per binary, holders and client how many of TRIES handshakes completed.

Feeders: COUNT peers each send a TLS record header announcing 16,384 bytes and
then one byte every PAUSE seconds (with "hello": after a whole ClientHello,
whose answer they read), reconnecting when closed, spread over a few
processes so that the bytes come as fast as asked; meanwhile the genuine
client's rounds, printed as for the stallers, with the bytes dripped per
second.

Drip: COUNT peers each send their ClientHello one byte at a time, a byte every
DRIP_PAUSE seconds, reconnecting when closed (at the handshake deadline, or for room).
Prints the CPU of the daemon's busiest thread (the accept thread) and of the
whole process over a window.

Several binaries given with --tlusbd are measured alternately, row by row, so
that a before and an after build see the same machine. The load average is
printed with each row.

    bench/tls_stalled_handshakes.py --tlusbd OLD --tlusbd NEW \\
        [--stallers 1100,1200,1100:partial,1100:silent] [--seconds 30] \\
        [--far 1100:silent,2000:silent,1100:answered] [--far-late 0.05,0.2,0.5,1] \\
        [--far-split 1:10:0.02,0:60:0.02,0:0:0.1] [--far-tries 3] \\
        [--feeders 1000,2000] [--feed 0.005,0.01,hello:0.005,hello:0.01] \\
        [--feed-processes 4] [--drip 1200] [--repeats 1]

An empty list leaves its rows out.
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
from linkseal_run import Certificates, tls_hello_round, tls_paced_handshake  # noqa: E402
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


def peers(port, count, seconds, kind):
    """Started processes holding `count` peers of `kind` (see the module), once all are ready."""
    if "+" in kind:  # "N:KIND+M:KIND": `count` is not used
        return [p for part in kind.split("+")
                for p in peers(port, int(part.split(":")[0]), seconds, part.split(":")[1])]
    if kind in ("answered", "answered-rsa", "partial"):
        commands = [["stalled_clients.py", str(port), str(count), str(seconds), kind]]
    elif kind == "silent":
        commands = [["silent_clients.py", str(port), str(count), str(seconds)]]
    else:  # "feed PROCESSES PAUSE [hello]"
        _, processes, pause, *hello = kind.split()
        share = [count // int(processes) + (i < count % int(processes))
                 for i in range(int(processes))]
        commands = [["drip_clients.py", str(port), str(n), str(seconds), pause] + hello
                    for n in share]
    started = [subprocess.Popen([sys.executable, os.path.join(SUPPORT, c[0])] + c[1:],
                                stdout=subprocess.PIPE, text=True) for c in commands]
    for p in started:
        assert p.stdout.readline() == "ready\n"
    return started


def ended(started):
    """The last words of each process started by peers()."""
    outputs = []
    for p in started:
        try:
            outputs.append(p.communicate(timeout=ROUND_TIMEOUT)[0])
        except subprocess.TimeoutExpired:
            p.kill()
            outputs.append(p.communicate()[0])
    return outputs


def rounds(binary, cert, count, seconds, kind="answered", label=None):
    d = daemon(binary, cert)
    times, failures = [], []
    started = []
    try:
        started = peers(d.port, count, seconds + 3, kind)
        load_start = load()
        cpu_start = task_ticks(d.proc.pid)[1], time.monotonic()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            started_at = time.monotonic()
            try:
                times.append(tls_hello_round(d.port, "bench-among-stallers", ROUND_TIMEOUT))
            except (OSError, tl.Closed) as e:
                failures.append("%.2fs %r" % (time.monotonic() - started_at, e))
        elapsed = time.monotonic() - cpu_start[1]
        load_end = load()
        cpu = 100.0 * (task_ticks(d.proc.pid)[1] - cpu_start[0]) / TICKS / elapsed
    finally:
        outputs = ended(started)
        d.stop(check=False)
        d.cleanup()
    # The last line: "closed N", or "closed N sent M" from the feeders
    words = [out.strip().splitlines()[-1].split() for out in outputs if out.strip()]
    closed = sum(int(w[w.index("closed") + 1]) for w in words if "closed" in w)
    sent = sum(int(w[w.index("sent") + 1]) for w in words if "sent" in w)
    line = "%-40s %-18s %5d  rounds %3d  done %3d  failed %3d" % (
        binary, label or kind, count, len(times) + len(failures), len(times), len(failures))
    if times:
        q = statistics.quantiles(times, n=10) if len(times) > 1 else times
        line += "  first %.3f  median %.3f  p90 %.3f  worst %.3f  worst after the first %s" % (
            times[0], statistics.median(times), q[-1], max(times),
            "%.3f" % max(times[1:]) if len(times) > 1 else "-")
    if sent:
        line += "  dripped %.0f B/s" % (sent / (seconds + 3))
    line += "  closed %d  daemon cpu %.0f%%  load %s .. %s" % (closed, cpu, load_start, load_end)
    print(line, flush=True)
    for f in failures[:5]:
        print("    failed: " + f, flush=True)


def far(binary, cert, count, kind, clients, tries):
    """How many of `tries` handshakes of each client (a lateness of its later flights, or a
    flight split in two) complete among `count` reconnecting holders of `kind`."""
    d = daemon(binary, cert)
    started = []
    results = []
    try:
        started = peers(d.port, count, 3600, kind)
        load_start = load()
        for name, late, split in clients:
            done = 0
            for _ in range(tries):
                try:
                    tls_paced_handshake(d.port, ROUND_TIMEOUT, late=late, split=split)
                    done += 1
                except OSError:
                    pass
            results.append("%s %d of %d" % (name, done, tries))
        load_end = load()
    finally:
        for p in started:
            p.kill()
        ended(started)
        d.stop(check=False)
        d.cleanup()
    print("%-40s far client, %5d %-8s %s  load %s .. %s" % (
        binary, count, kind, "  ".join(results), load_start, load_end), flush=True)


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
    parser.add_argument("--far", default="1100:silent,2000:silent,1100:answered")
    parser.add_argument("--far-late", default="0.05,0.2,0.5,1")
    parser.add_argument("--far-split", default="")
    parser.add_argument("--far-tries", type=int, default=3)
    parser.add_argument("--feeders", default="1000")
    parser.add_argument("--feed", default="0.005,0.01,hello:0.005,hello:0.01")
    parser.add_argument("--feed-processes", type=int, default=4)
    parser.add_argument("--drip", type=int, default=1200, help="0: no drip row")
    parser.add_argument("--repeats", type=int, default=1)
    args = parser.parse_args()
    stallers = [(int(n.split(":")[0]), (n.split(":") + ["answered"])[1])
                for n in args.stallers.split(",") if n]
    holders = [(int(n.split(":")[0]), n.split(":", 1)[1]) if "+" not in n else (0, n)
               for n in args.far.split(",") if n]
    clients = [("%gs late" % float(t), float(t), None) for t in args.far_late.split(",") if t]
    for spec in args.far_split.split(","):
        if spec:
            flight, cut, pause = spec.split(":")
            clients.append(("flight %s as %s+rest %ss" % (flight, cut, pause), 0.0,
                            (int(flight), int(cut), float(pause))))
    feeds = [f.split(":") for f in args.feed.split(",") if f]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    directory = tempfile.mkdtemp(prefix="tls-stalled-bench-")
    try:
        cert = Certificates(directory).path("server.pem")
        for _ in range(args.repeats):
            for count, kind in stallers:
                for binary in args.tlusbd:
                    rounds(os.path.abspath(binary), cert, count, args.seconds, kind)
            for count, kind in holders:
                for binary in args.tlusbd:
                    far(os.path.abspath(binary), cert, count, kind, clients, args.far_tries)
            for feeders in [int(n) for n in args.feeders.split(",") if n]:
                for feed in feeds:
                    kind = "feed %d %s%s" % (args.feed_processes, feed[-1],
                                             " hello" if len(feed) > 1 else "")
                    label = "feed %s%s" % (feed[-1], " hello" if len(feed) > 1 else "")
                    for binary in args.tlusbd:
                        rounds(os.path.abspath(binary), cert, feeders, args.seconds, kind, label)
            if args.drip:
                for binary in args.tlusbd:
                    drip(os.path.abspath(binary), cert, args.drip, 3.0, 10.0)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
