#!/usr/bin/python3
"""The send path's memory and lock from outside: two tlusbd binaries alternated in one run,
each taken through rounds of clients with large replies queued, slow readers, a lock-out
attempt and removals of full queues. Every figure is printed with the load average.

    bench/send_memory_bench.py --before OLD --after NEW [--cases unread31m,...] [--rounds 6]
                               [--runs 1]

Cases (all forwards of a client to itself, so any tlusbd serves them):
  unread31m, unread8m, unread2m  40 x 31 MiB, 100 x 8 MiB, 100 x 2 MiB: each client sends one
        forward whose body is zeros in one LZ4 block, never reads (4096-byte receive buffer),
        closes after 6 s. Per round: the peak RSS above idle while they are there, and the RSS
        above idle 5 s after the daemon removed them all.
  slow300  300 clients that keep forwards of 32,700-byte payloads (random bytes) coming (sent
        until the daemon stops reading, or --slow-in-flight unanswered) and read 2000 bytes a
        second for --slow-seconds, then close: peak and after. Their receive buffers are the
        system's: with small ones a reply outlasts the daemon's 5 s send bound.
  lockout  400 clients of the same kind with payloads of 32,700-65,535 bytes, reading 1500
        bytes a second, connected at once: how many had their hello answered within 40 s, and
        of the fresh clients (connect + hello + echo, one every 4 s, 20 s each) how many were
        served and their median. Run once per binary and run, not in rounds.
  removal  300 clients whose queues are full (forwards of 60 KiB, never read) close at once:
        the seconds until the daemon removed them all, and a bystander's echo (every 10 ms)
        median and p99 meanwhile, against its p99 while idle. Once per binary and run."""

import argparse
import collections
import os
import random
import resource
import socket
import statistics
import threading
import time

import send_load as sl
from send_load import tl
from unread_replies import PeakRss, rss_mib

REMOVED = r"^Connection \d+ successfully removed "
UNREAD = {"unread31m": (40, 31 << 20), "unread8m": (100, 8 << 20), "unread2m": (100, 2 << 20)}
ROUND_CASES = list(UNREAD) + ["slow300"]
ONCE_CASES = ["lockout", "removal"]
BLOB = random.Random(40).randbytes(65536)


def hello_socket(port, receive_buffer=None):
    c = sl.Conn(port, timeout=120, receive_buffer=receive_buffer)
    c.hello("memory")
    return c


def unread_round(d, clients, size):
    """Returns how many clients the daemon closed before their hello was answered."""
    removed = d.count(REMOVED)
    conns, closed = [], 0
    for _ in range(clients):
        try:
            c = hello_socket(d.port, 4096)
        except ConnectionError:
            closed += 1
            continue
        c.send(tl.forward(c.uuid, bytes(size)), compress=True)
        conns.append(c)
    time.sleep(6)
    for c in conns:
        c.close()
    d.wait_count(REMOVED, removed + clients, timeout=600)
    return closed


class SlowReaders:
    """Clients that keep forwards to themselves coming (payload sizes from `sizes`) and read
    `rate` bytes a second each and send a keepalive every second; connected non-blocking,
    served by one thread in 0.1 s ticks.
    `listed` counts those whose hello reply arrived."""

    def __init__(self, port, clients, sizes, rate, in_flight=0):
        self.port, self.sizes, self.per_tick = port, sizes, max(1, rate // 10)
        self.in_flight = in_flight
        self.clients, self.listed, self.stopping = [], 0, threading.Event()
        self.thread = threading.Thread(target=self._run, args=(clients,), daemon=True)
        self.failed = None

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        self.thread.join()
        for s in self.clients:
            s["sock"].close()

    def _connect(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.connect_ex(("127.0.0.1", self.port))
        self.clients.append({"sock": sock, "in": bytearray(), "out": bytearray(
            sl.frame(tl.hello("slow"))), "uuid": None,
                             "expect": collections.deque(), "read": 0,
                             "keepalive": time.monotonic() + 1})

    def _run(self, clients):
        try:
            for _ in range(clients):
                self._connect()
            while not self.stopping.is_set():
                tick = time.monotonic()
                for s in self.clients:
                    self._serve(s)
                self.stopping.wait(max(0, 0.1 - (time.monotonic() - tick)))
        except Exception as e:  # reported by the case
            self.failed = e

    def _serve(self, s):
        sock = s["sock"]
        try:
            chunk = sock.recv(self.per_tick)
            if s["uuid"] is not None:
                s["read"] += len(chunk)
                while s["expect"] and s["read"] >= s["expect"][0]:
                    s["read"] -= s["expect"].popleft()
            elif chunk:
                s["in"] += chunk
                # A busy daemon's first ping may come before the hello's answer.
                while s["uuid"] is None and (message := sl.take_message(s["in"])) is not None:
                    if message.type == tl.MSG_HELLO_REPLY:
                        s["uuid"] = tl.HelloReply(message).connection_uuid
                        self.listed += 1
        except (BlockingIOError, ConnectionError):
            pass
        if s["uuid"] is not None and time.monotonic() > s["keepalive"]:
            # Unanswered pings would end the client for a timeout.
            s["out"] += sl.frame(tl.keepalive())
            s["keepalive"] = time.monotonic() + 1
        try:
            for _ in range(32):  # until the daemon stops reading
                if (not s["out"] and s["uuid"] is not None
                        and not 0 < self.in_flight <= len(s["expect"])):
                    size = random.randint(*self.sizes) - 16
                    s["out"] += sl.frame(tl.forward(s["uuid"], BLOB[:size]))
                    s["expect"].append(len(s["out"]))
                if not s["out"]:
                    break
                del s["out"][:sock.send(s["out"])]
        except (BlockingIOError, ConnectionError):
            pass


def slow_round(d, args):
    removed = d.count(REMOVED)
    readers = SlowReaders(d.port, 300, (32700, 32700), 2000, args.slow_in_flight).start()
    time.sleep(args.slow_seconds)
    readers.stop()
    if readers.failed:
        raise readers.failed
    d.wait_count(REMOVED, removed + 300, timeout=600)


def rounds(d, case, args):
    idle = rss_mib(d.proc.pid)
    peaks, after, closed = [], [], 0
    for _ in range(args.rounds):
        with PeakRss(d.proc.pid, idle) as peak:
            if case in UNREAD:
                closed += unread_round(d, *UNREAD[case])
            else:
                slow_round(d, args)
        time.sleep(5)
        peaks.append(peak.peak)
        after.append(rss_mib(d.proc.pid) - idle)
    return "idle %.1f MiB; peak above idle %s; after %s MiB%s" % (
        idle, " ".join("%.0f" % p for p in peaks), " ".join("%.1f" % a for a in after),
        "; %d closed before their hello reply" % closed if closed else "")


def lockout(d, args):
    removed = d.count(REMOVED)
    readers = SlowReaders(d.port, args.lockout_clients, (32700, 65535), 1500,
                          args.slow_in_flight).start()
    fresh, failed, threads = [], [], []

    def attempt():
        try:
            t = time.monotonic()
            c = sl.Conn(d.port, timeout=20)
            c.hello("fresh")
            c.echo()
            fresh.append(time.monotonic() - t)
            c.close()
        except OSError as e:
            failed.append(e)

    start = time.monotonic()
    while time.monotonic() - start < 40:
        threads.append(threading.Thread(target=attempt, daemon=True))
        threads[-1].start()
        time.sleep(4)
    listed = readers.listed
    for t in threads:
        t.join()
    timeouts = d.count(r"successfully removed \(reason:.*timeout")
    readers.stop()
    if readers.failed:
        raise readers.failed
    d.wait_count(REMOVED, removed + args.lockout_clients, timeout=600)
    return ("listed %d of %d in 40 s; fresh served %d of %d, median %.2f s; "
            "removed for a timeout meanwhile %d" % (
                listed, args.lockout_clients, len(fresh), len(threads),
                statistics.median(fresh) if fresh else float("nan"), timeouts))


def removal(d, args):
    removed = d.count(REMOVED)
    conns = [hello_socket(d.port, 4096) for _ in range(300)]
    with sl.Probes(d.port, pause=0.01, fresh_pause=None) as idle:
        time.sleep(3)
    idle_p99 = sl.p99_ms(idle.echoes)
    deadline = time.monotonic() + 2
    pending = {id(c): sl.frame(tl.forward(c.uuid, BLOB[:60 << 10])) * 40 for c in conns}
    for c in conns:
        c.sock.setblocking(False)
    while time.monotonic() < deadline:
        for c in conns:
            try:
                sent = c.sock.send(pending[id(c)])
                pending[id(c)] = pending[id(c)][sent:] or pending[id(c)]
            except (BlockingIOError, ConnectionError):
                pass
    with sl.Probes(d.port, pause=0.01, fresh_pause=None) as probes:
        start = time.monotonic()
        for c in conns:
            c.close()
        d.wait_count(REMOVED, removed + 300, timeout=600)
        spent = time.monotonic() - start
    return "300 removed in %.2f s; bystander echo median %.2f ms, p99 %.2f ms (idle p99 %.2f)" % (
        spent, sl.median_ms(probes.echoes), sl.p99_ms(probes.echoes), idle_p99)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", required=True)
    parser.add_argument("--cases", default=",".join(ROUND_CASES + ONCE_CASES))
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--slow-seconds", type=float, default=20)
    parser.add_argument("--slow-in-flight", type=int, default=0,
                        help="requests a slow reader keeps unanswered (0: as many as the daemon "
                             "reads)")
    parser.add_argument("--lockout-clients", type=int, default=400)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the daemon inherits it
    from tldaemon import Daemon
    binaries = [("before", os.path.abspath(args.before)), ("after", os.path.abspath(args.after))]
    print("up: %s" % os.popen("uptime").read().strip(), flush=True)
    for run in range(args.runs):
        for case in args.cases.split(","):
            for name, binary in binaries if run % 2 == 0 else binaries[::-1]:
                with Daemon(program=binary) as d:
                    time.sleep(1)
                    t = time.monotonic()
                    text = (rounds(d, case, args) if case in ROUND_CASES
                            else {"lockout": lockout, "removal": removal}[case](d, args))
                    print("run %d %-6s %-9s %s (%.0f s, load %.1f)" % (
                        run + 1, name, case, text, time.monotonic() - t, sl.load()), flush=True)
    print("up: %s" % os.popen("uptime").read().strip())


if __name__ == "__main__":
    main()
