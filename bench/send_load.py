"""What the send-path benchmarks share: clients on raw sockets, worker processes that keep
requests in flight and count replies, the daemon's CPU and page faults, the bystander's and a
fresh client's round trips, and the load average. Used by send_path_bench.py,
send_memory_bench.py and memory_return_bench.py; clients never run in the daemon's process, so
its CPU is its own."""

import multiprocessing as mp
import os
import selectors
import socket
import statistics
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "support"))

import lz4.block  # noqa: E402

import tlclient as tl  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
HEADER = struct.Struct("<II")


def _stat_fields(pid):
    """/proc/PID/stat after the command name, from the state on."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def cpu_seconds(pid):
    """User and system time of every thread of the process so far."""
    fields = _stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / TICK


def minor_faults(pid):
    """Minor page faults of every thread of the process so far."""
    return int(_stat_fields(pid)[7])


def load():
    return os.getloadavg()[0]


def median_ms(values):
    return statistics.median(values) * 1000 if values else float("nan")


def p99_ms(values):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))] * 1000


def wait_all_removed(daemon, timeout=600):
    """Waits until the daemon removed every connection it logged."""
    deadline = time.monotonic() + timeout
    while (daemon.count(r" connected as connection \d+ ")
           > daemon.count(r"^Connection \d+ successfully removed ")):
        if time.monotonic() > deadline:
            raise RuntimeError("the daemon did not remove its clients")
        time.sleep(0.1)


def frame(message, compress=False):
    return tl.encode_frame(message, compress=compress)


def split_frames(buffer):
    """Takes whole frames off the front of `buffer` (a bytearray); returns the message type
    of each. An LZ4 block starts with literals, so a compressed message's type is the first
    literal byte: the load's clients decode nothing, and spend little of the machine."""
    out = []
    at = 0
    while len(buffer) - at >= 8:
        compressed, size = HEADER.unpack_from(buffer, at)
        body = compressed or size
        if len(buffer) - at - 8 < body:
            break
        start = at + 8
        if compressed:
            literal = start + 1
            if buffer[start] >> 4 == 15:  # the literal length goes on in bytes of 255
                while buffer[literal] == 255:
                    literal += 1
                literal += 1
            out.append(buffer[literal])
        else:
            out.append(buffer[start])
        at = start + body
    del buffer[:at]
    return out


def take_message(buffer):
    """Takes the first frame off `buffer` (a bytearray) and returns its message decoded, or None
    while that frame has not come whole."""
    if len(buffer) < 8:
        return None
    compressed, size = HEADER.unpack_from(buffer, 0)
    body = compressed or size
    if len(buffer) < 8 + body:
        return None
    raw = bytes(buffer[8:8 + body])
    del buffer[:8 + body]
    return tl.Message.decode(lz4.block.decompress(raw, uncompressed_size=size) if compressed
                             else raw)


class Conn:
    """A blocking client: connect, hello (its uuid kept), requests and their replies."""

    def __init__(self, port, timeout=60, receive_buffer=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.buffer = bytearray()
        self.uuid = None

    def send(self, message, compress=False):
        self.sock.sendall(frame(message, compress))

    def wait(self, type_, tag=None):
        """Reads until a message of `type_` (and `tag`) arrives; returns it whole."""
        while True:
            while (m := take_message(self.buffer)) is not None:
                if m.type == type_ and (tag is None or m.tags[0] == tag):
                    return m
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("the daemon closed the connection")
            self.buffer += chunk

    def hello(self, name="bench"):
        self.send(tl.hello(name))
        self.uuid = tl.HelloReply(self.wait(tl.MSG_HELLO_REPLY)).connection_uuid
        return self

    def echo(self, tag=7):
        self.send(tl.echo(tags=(tag,) * 5))
        self.wait(tl.MSG_ECHO_REPLY, tag)

    def use(self, address, timeout=60):
        """Takes the device into use, waiting for the daemon to have found it."""
        deadline = time.monotonic() + timeout
        while True:
            self.send(tl.use_device(address))
            if tl.UseDeviceReply(self.wait(tl.MSG_USE_DEVICE_REPLY)).result == tl.BIND_OK:
                return
            if time.monotonic() > deadline:
                raise RuntimeError("device %d cannot be used" % address)
            time.sleep(0.2)

    def close(self):
        self.sock.close()


def fresh_round_trip(port):
    """Seconds for a fresh client's connect, hello and echo."""
    t = time.monotonic()
    c = Conn(port)
    c.hello("fresh")
    c.echo()
    spent = time.monotonic() - t
    c.close()
    return spent


class Probes:
    """While running: a bystander connected beforehand sends an echo every `pause` seconds and
    waits for it; a fresh client connects, says hello and echoes every `fresh_pause` seconds
    (None: never). Times in seconds; failures counted."""

    def __init__(self, port, pause=0.02, fresh_pause=0.25, timeout=60):
        self.port, self.pause, self.fresh_pause = port, pause, fresh_pause
        self.echoes, self.fresh, self.fresh_failed = [], [], 0
        self.stopping = threading.Event()
        self.bystander = Conn(port, timeout=timeout).hello("bystander")
        self.threads = [threading.Thread(target=self._echo, daemon=True)]
        if fresh_pause is not None:
            self.threads.append(threading.Thread(target=self._fresh, daemon=True))
        self.timeout = timeout

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join()
        self.bystander.close()

    def _echo(self):
        tag = 100
        while not self.stopping.is_set():
            tag += 1
            t = time.monotonic()
            try:
                self.bystander.echo(tag)
            except OSError:
                return
            self.echoes.append(time.monotonic() - t)
            self.stopping.wait(self.pause)

    def _fresh(self):
        while not self.stopping.is_set():
            try:
                self.fresh.append(fresh_round_trip(self.port))
            except OSError:
                self.fresh_failed += 1
            self.stopping.wait(self.fresh_pause)


# ---------------------------------------------------------------- load workers

def _worker(port, clients, depth, request, reply_type, address_of, ready, go, stop, counter):
    """`clients` connections, each keeping `depth` requests in flight: request(uuid, address)
    gives a request's frame bytes; every reply of `reply_type` is counted and followed by the
    next request."""
    conns = []
    for i in range(clients):
        c = Conn(port)
        c.hello("load")
        address = address_of(i)
        if address:
            c.use(address)
        c.sock.setblocking(False)
        conns.append([c, request(c.uuid, address), bytearray(), 0])
    sel = selectors.DefaultSelector()
    for entry in conns:
        sel.register(entry[0].sock, selectors.EVENT_READ, entry)
    ready.release()
    go.wait()
    for entry in conns:
        entry[2] += entry[1] * depth
        _flush(sel, entry)
    count = 0
    while not stop.is_set():
        for key, events in sel.select(0.2):
            entry = key.data
            if events & selectors.EVENT_WRITE:
                _flush(sel, entry)
            if events & selectors.EVENT_READ:
                try:
                    chunk = entry[0].sock.recv(1 << 20)
                except BlockingIOError:
                    continue
                if not chunk:
                    raise ConnectionError("the daemon closed a load connection")
                entry[0].buffer += chunk
                for type_ in split_frames(entry[0].buffer):
                    if type_ == reply_type:
                        count += 1
                        entry[2] += entry[1]
                counter.value = count
                _flush(sel, entry)
    for entry in conns:
        entry[0].close()


def _flush(sel, entry):
    sock, pending = entry[0].sock, entry[2]
    while pending:
        try:
            sent = sock.send(pending)
        except BlockingIOError:
            break
        del pending[:sent]
    want = selectors.EVENT_READ | (selectors.EVENT_WRITE if pending else 0)
    if want != entry[3]:
        sel.modify(sock, want, entry)
        entry[3] = want


def measure_load(pid, port, clients, depth, request, reply_type, seconds, address_of=None,
                 workers=4, warm_up=1.0, probe_pause=0.02, fresh_pause=0.25):
    """Runs the load for `warm_up` + `seconds` with the probes beside it; returns replies/s,
    daemon CPU ms per reply, bystander echo median ms, fresh round trip median ms, load."""
    address_of = address_of or (lambda i: 0)
    workers = min(workers, clients)
    ctx = mp.get_context("fork")
    ready, go, stop = ctx.Semaphore(0), ctx.Event(), ctx.Event()
    counters, procs = [], []
    first = 0
    for w in range(workers):
        n = clients // workers + (1 if w < clients % workers else 0)
        counter = ctx.Value("q", 0, lock=False)
        offset = first
        p = ctx.Process(target=_worker,
                        args=(port, n, depth, request, reply_type,
                              lambda i, o=offset: address_of(o + i), ready, go, stop, counter))
        first += n
        p.start()
        procs.append(p)
        counters.append(counter)
    try:
        for _ in procs:
            while not ready.acquire(timeout=1):
                if any(p.exitcode not in (None, 0) for p in procs):
                    raise RuntimeError("a load worker failed while connecting")
        with Probes(port, probe_pause, fresh_pause) as probes:
            go.set()
            time.sleep(warm_up)
            probes.echoes.clear()
            probes.fresh.clear()
            c0, r0, t0 = cpu_seconds(pid), sum(c.value for c in counters), time.monotonic()
            time.sleep(seconds)
            c1, r1, t1 = cpu_seconds(pid), sum(c.value for c in counters), time.monotonic()
            seen_load = load()
    finally:
        stop.set()
        for p in procs:
            p.join(30)
            if p.exitcode is None:
                p.kill()
    replies = r1 - r0
    if any(p.exitcode for p in procs):
        raise RuntimeError("a load worker failed")
    return {
        "replies_s": replies / (t1 - t0),
        "cpu_ms": (c1 - c0) * 1000 / replies if replies else float("nan"),
        "echo_ms": median_ms(probes.echoes),
        "fresh_ms": median_ms(probes.fresh),
        "load": seen_load,
    }
