"""The client transport of the real tlusbd under heavy and hostile clients:
shutdown with hundreds of clients, running out of descriptors, receive-buffer
memory after a huge LZ4 frame, a flood of device passwords and clients that send without
reading."""

import os
import resource
import select
import signal
import socket
import threading
import time

import tlclient as tl
from raw_sockets import raw_connect, reset_close
from tldaemon import Daemon, slow_factor, traced_pid, traced_program

SLOW = slow_factor()
WAIT = 30.0 * SLOW
MIB = 1 << 20


def vm_rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def test_shutdown_with_hundreds_of_clients_is_quick():
    clients = 300
    with Daemon({"PingInterval": "600", "PingTimeout": "600"}) as d:
        socks = [raw_connect(d.port) for _ in range(clients)]
        d.wait_log(r" connected as connection \d+ ", count=clients, timeout=WAIT * 4)
        began = time.monotonic()
        d.stop(timeout=60.0)
        took = time.monotonic() - began
        removed = d.find(r"^Connection \d+ successfully removed \(reason:server shutdown\)$")
        assert len(removed) == clients
        # Each removal used to wait for its ping thread's one-second sleep.
        assert took < 10.0 * SLOW, "shutdown took %.1f s" % took
        for s in socks:
            s.close()


def test_accept_backs_off_out_of_descriptors_and_recovers():
    with Daemon({"PingInterval": "1", "PingTimeout": "2"}) as d:
        pid = d.proc.pid
        held = [d.connect() for _ in range(3)]
        for c in held:
            c.hello("held")
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        limit = open_descriptors(pid) + 2
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, hard))
        since = d.mark()
        # Far more than the descriptors left: the rest wait in the backlog.
        extra = []
        for _ in range(8):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", d.port))
            extra.append(s)
        d.wait_log(r"^Error 24 accepting a new socket, Too many open files$", since=since)
        cpu_before = cpu_seconds(pid)
        time.sleep(3.0)
        cpu_used = cpu_seconds(pid) - cpu_before
        refusals = d.find(r"accepting a new socket", since=since)
        assert len(refusals) == 1, refusals[:5]
        assert cpu_used < 0.5 * SLOW, "the accept loop spun: %.2f s of CPU in 3 s" % cpu_used
        # Descriptors come free again: the held and pending clients go, the limit is raised.
        for c in held:
            c.abort()
        for s in extra:
            reset_close(s)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        d.wait_log(r"^Accepting connections again after \d+ attempts refused for lack of "
                   r"descriptors$", since=since, timeout=WAIT)
        with d.connect() as fresh:
            assert fresh.hello("fresh").major == 4


def test_removals_together_while_getrandom_is_held_do_not_race_the_allocator_set_up(
        tmp_path, monkeypatch):
    # An allocator sets itself up around a getrandom (glibc's for its tcache key, once in a
    # thread); holding every getrandom makes that window as wide as the delay, and two clients
    # that time out together both free their memory inside it.
    wrapper = traced_program(tmp_path, "getrandom", "delay_enter=1500000")
    # LeakSanitizer cannot run under ptrace.
    asan = os.environ.get("ASAN_OPTIONS", "")
    monkeypatch.setenv("ASAN_OPTIONS", (asan + ":" if asan else "") + "detect_leaks=0")
    with Daemon({"PingInterval": "1", "PingTimeout": "2"}, program=wrapper) as d:
        daemon_pid = traced_pid(d)
        since = d.mark()
        silent = [raw_connect(d.port) for _ in range(2)]
        d.wait_log(r"^Connection \d+ successfully removed \(reason:timeout\)$", count=2,
                   since=since, timeout=WAIT)
        # Served after both: neither removal took the daemon down.
        try:
            with d.connect() as fresh:
                assert fresh.hello("fresh").major == 4
        except (OSError, tl.Closed) as e:
            raise AssertionError("%s\n%s" % (e, d.output()))
        # strace ends with its child's exit: 0 only after an orderly shutdown.
        os.kill(daemon_pid, signal.SIGTERM)
        d.proc.wait(60.0 * SLOW)
        assert d.stop() == 0
        assert not d.find(r"caught signal"), d.output()
        for s in silent:
            s.close()


def huge_lz4_frame():
    """An LZ4 block of a few hundred KiB that decodes to the largest message."""
    payload = tl.MAX_FRAME_FIELD - 33
    data = tl.noop(bytes(payload)).encode()
    assert len(data) == tl.MAX_FRAME_FIELD
    return tl.frame_lz4(data)


def test_huge_lz4_frames_do_not_pin_receive_memory(monkeypatch):
    # Under ASan, freed blocks would otherwise stay resident in its quarantine.
    asan = os.environ.get("ASAN_OPTIONS", "")
    monkeypatch.setenv("ASAN_OPTIONS", (asan + ":" if asan else "") + "quarantine_size_mb=0")
    frame = huge_lz4_frame()
    assert len(frame) < 1 * MIB
    with Daemon() as d:
        pid = d.proc.pid
        clients = [d.connect() for _ in range(4)]
        for c in clients:
            c.echo_roundtrip()
        baseline = vm_rss(pid)
        for c in clients:
            c.send_bytes(frame)
            # Echoed after the huge message was handled: the same receive thread.
            c.echo_roundtrip(timeout=WAIT * 2)
        grown = vm_rss(pid) - baseline
        assert grown < 60 * MIB, "receive buffers kept %d MiB" % (grown // MIB)
        for c in clients:
            c.close()


def test_device_password_flood_is_bounded_and_others_are_served():
    with Daemon() as d:
        flood = d.connect()
        other = d.connect()
        count = 10000
        batch = b"".join(tl.encode_frame(tl.device_password(a, "pw%d" % a))
                         for a in range(1, count + 1))
        flood.send_bytes(batch)
        for _ in range(count):
            reply = flood.expect(tl.MSG_DEVICE_PASSWORD_REPLY, timeout=WAIT)
        assert reply.address == count
        other.echo_roundtrip()
        # Written or counted: a few a second are written, the rest in a line a second on.
        refused = d.wait_count(r"^Error, connection \d+ already holds 64 device passwords; "
                               r"the one for device \d+ is refused$", count - 64)
        assert refused == count - 64
        flood.close()
        other.close()


def test_clients_that_never_read_are_held_to_their_send_queue_bound(monkeypatch):
    # ASan keeps freed blocks in its quarantine: without it the peak counts what is queued.
    asan = os.environ.get("ASAN_OPTIONS", "")
    monkeypatch.setenv("ASAN_OPTIONS", (asan + ":" if asan else "") + "quarantine_size_mb=0")
    # Its redzones and shadow about double what every block costs.
    scale = 2 if SLOW > 1 else 1
    flooders = 20
    bound = 100 * MIB * scale
    kept = 16 * MIB
    with Daemon() as d:
        pid = d.proc.pid
        witness = d.connect()
        witness.hello("witness")
        witness.echo_roundtrip()
        idle = vm_rss(pid)
        stop = threading.Event()
        peak = [0]

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], vm_rss(pid) - idle)
                if peak[0] >= bound:
                    stop.set()  # the bound is broken already; spare the machine the rest
                time.sleep(0.02)

        batch = tl.encode_frame(tl.hello("flood")) * 1000

        def flood(sock):
            sent = 0
            try:
                while not stop.is_set():
                    if not select.select([], [sock], [], 0.2)[1]:
                        continue
                    try:
                        sent += sock.send(batch[sent % len(batch):])
                    except BlockingIOError:
                        pass
            except OSError:
                pass  # the server gave up on it

        echoes = []

        def serve_witness():
            while not stop.is_set():
                began = time.monotonic()
                witness.echo_roundtrip(timeout=WAIT)
                echoes.append(time.monotonic() - began)
                time.sleep(0.1)

        since = d.mark()
        socks = [raw_connect(d.port) for _ in range(flooders)]
        d.wait_log(r" connected as connection \d+ ", count=flooders, since=since)
        for s in socks:
            s.setblocking(False)
        threads = [threading.Thread(target=flood, args=(s,), daemon=True) for s in socks]
        sampler = threading.Thread(target=sample, daemon=True)
        echoer = threading.Thread(target=serve_witness, daemon=True)
        for t in [sampler, echoer] + threads:
            t.start()
        # The send timeout still ends every flooder: none of them takes anything.
        given_up = d.wait_log(r"^Warning, connection \d+ (took nothing for 5 seconds|took more "
                              r"than 5 seconds to receive one message); closing it$",
                              count=flooders, since=since, timeout=WAIT)
        for t in threads:
            t.join(WAIT)
        for s in socks:
            s.close()
        d.wait_log(r"^Connection \d+ successfully removed \(reason:timeout\)$", count=flooders,
                   since=since, timeout=WAIT)
        stop.set()
        echoer.join(WAIT)
        sampler.join(WAIT)
        assert peak[0] < bound, "RSS rose %d MiB above the idle daemon" % (peak[0] // MIB)
        assert len(given_up) == flooders
        assert len(echoes) >= 10 and max(echoes) < 10 * SLOW, echoes
        # The freed queues go back to the system, not only to the allocator. Only glibc's
        # allocator is the daemon's own: a sanitizer's keeps what it likes, as load decides.
        if SLOW == 1:
            deadline = time.monotonic() + WAIT
            while vm_rss(pid) - idle >= kept and time.monotonic() < deadline:
                time.sleep(0.1)
            left = vm_rss(pid) - idle
            assert left < kept, "RSS stayed %d MiB above the idle daemon" % (left // MIB)
        witness.echo_roundtrip()
        witness.close()
