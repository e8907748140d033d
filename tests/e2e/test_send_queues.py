"""What clients' send queues may hold, from outside the real tlusbd: forwards to a client that
reads slowly are held back at its queue's bound (the sender's reads wait) and still arrive whole
and in order, and a client is served while hundreds of others read large replies slowly."""

import os
import struct
import time

import pytest

import tlclient as tl
import unread_replies as ur
from tldaemon import Daemon, descriptors, slow_factor

SLOW = slow_factor()
WAIT = 120.0 * SLOW
MIB = 1 << 20
BODY = 60 << 10
FLOOD_SECONDS = 8.0


class Stream:
    """The forwards that come on one socket, parsed as bytes come in."""

    def __init__(self, sock):
        self.sock, self.data, self.forwards = sock, bytearray(), []

    def take(self, limit):
        try:
            chunk = self.sock.recv(limit)
        except BlockingIOError:
            return
        if not chunk:
            raise ConnectionError("the server closed the stream")
        self.data += chunk
        while len(self.data) >= tl.FRAME_HEADER_SIZE:
            compressed, size = tl.FRAME_HEADER.unpack_from(self.data)
            length = tl.FRAME_HEADER_SIZE + (compressed or size)
            if len(self.data) < length:
                return
            body = bytes(self.data[tl.FRAME_HEADER_SIZE:length])
            del self.data[:length]
            message = tl.Message.decode(tl.lz4_decompress(body, size) if compressed else body)
            if message.type == tl.MSG_FORWARD:
                self.forwards.append(message.payload)


def said_hello(d):
    client = tl.Client(d.host, d.port, timeout=WAIT, reader=False)
    client.send(tl.hello("forwards"))
    while True:
        message = client.read_message()
        if message.type == tl.MSG_HELLO_REPLY:
            client.sock.setblocking(False)
            return client, tl.HelloReply(message).connection_uuid


@pytest.mark.parametrize("target", ["another_client", "itself"])
def test_forwards_to_a_slow_reader_are_held_back_and_arrive_whole_in_order(monkeypatch, target):
    # Under ASan, freed blocks would otherwise stay resident in its quarantine.
    asan = os.environ.get("ASAN_OPTIONS", "")
    monkeypatch.setenv("ASAN_OPTIONS", (asan + ":" if asan else "") + "quarantine_size_mb=0")
    # A queue's bound (2 MiB) and what two clients' buffers hold, twice under ASan's redzones.
    bound = 32 * MIB * (2 if SLOW > 1 else 1)
    noise = os.urandom(BODY)
    # Its reads at the end say nothing, and under load they may outlast the idle timeout: only
    # the send path's bounds may end the target here.
    with Daemon({"PingTimeout": "600"}) as d:
        sender, uuid = said_hello(d)
        receiver = sender
        if target == "another_client":
            receiver, uuid = said_hello(d)
        frames = [tl.encode_frame(tl.forward(uuid, struct.pack("<I", n) + noise[4:]))
                  for n in range(64)]
        idle = ur.rss_mib(d.proc.pid) * MIB
        stream = Stream(receiver.sock)
        sent, pending = 0, b""
        peak = 0
        next_read = time.monotonic()
        deadline = time.monotonic() + FLOOD_SECONDS
        # The target takes 64 KiB every half second; the sender pushes as fast as it is taken.
        while time.monotonic() < deadline:
            if not pending:
                pending = frames[sent % len(frames)]
            try:
                n = sender.sock.send(pending)
                pending = pending[n:]
                sent += not pending
            except BlockingIOError:
                time.sleep(0.01)
            if time.monotonic() >= next_read:
                stream.take(64 << 10)
                # Its pings wait behind the forwards: it says it is there without them.
                if receiver is not sender:
                    receiver.sock.send(tl.encode_frame(tl.keepalive()))
                next_read += 0.5
                peak = max(peak, ur.rss_mib(d.proc.pid) * MIB - idle)
        # Then it reads at once: every forward that was sent whole comes, in order.
        while pending:
            try:
                n = sender.sock.send(pending)
                pending = pending[n:]
            except BlockingIOError:
                stream.take(1 << 20)
        sent += 1
        wait_until_taken(stream, sent)
        assert peak < bound, "the daemon grew %d MiB while the target read slowly" % (
            peak // MIB)
        assert [struct.unpack_from("<I", p, 16)[0] for p in stream.forwards] == [
            n % len(frames) for n in range(sent)]
        assert all(p[:16] == uuid and p[20:] == noise[4:] for p in stream.forwards)
        for client in {sender, receiver}:
            client.close()


def wait_until_taken(stream, count):
    deadline = time.monotonic() + WAIT
    while len(stream.forwards) < count:
        assert time.monotonic() < deadline, "%d of %d forwards came" % (len(stream.forwards),
                                                                         count)
        stream.take(1 << 20)
        time.sleep(0.001)


def test_clients_are_listed_and_served_among_hundreds_that_read_large_replies_slowly():
    early, late = 300, 100
    sizes = (32700, 49152, 65535)
    with descriptors(early + late + 64), Daemon() as d:
        with ur.SlowReaders(d, early, reply_sizes=sizes, rate=1500):
            # Long enough for their queues to fill; then more readers connect and say hello, and
            # a fresh client is served.
            time.sleep(10)
            with ur.SlowReaders(d, late, reply_sizes=sizes, rate=1500):
                with d.connect(timeout=WAIT) as fresh:
                    assert fresh.hello("fresh", timeout=WAIT).major == 4
                    fresh.echo_roundtrip(timeout=WAIT)
