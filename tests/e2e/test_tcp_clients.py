"""Plain TCP clients against the real tlusbd: hello, small requests, pings and
timeouts, framing in both directions, many and misbehaving clients."""

import os
import re
import socket
import struct
import threading
import time

import pytest

import tlclient as tl
from tldaemon import Daemon, slow_factor

SLOW = slow_factor()
WAIT = 30.0 * SLOW  # generous wait for anything that should happen at once
TAGS = (1, 2, 3, 4, 5)
ADDRESS = 114


@pytest.fixture(scope="module")
def server():
    """A daemon with default settings, shared by the tests that leave its
    configuration alone."""
    d = Daemon({"SkylatchId": "", "SkylatchPin": ""})
    d.start()
    yield d
    try:
        d.stop()
    finally:
        d.kill()
    d.cleanup()


def removed_line(conn_id, reason):
    return r"^Connection %d successfully removed \(reason:%s\)$" % (
        conn_id, re.escape(reason))


def warnings_since(daemon, since):
    return daemon.messages(since, level="LOG_WARNING")


def assert_served(daemon, timeout=WAIT):
    """A fresh client gets its hello answered."""
    with daemon.connect() as other:
        reply = other.hello("witness", timeout=timeout)
        assert reply.major == 4


def assert_next_is_echo(client, tags=(7, 7, 7, 7, 7)):
    """Nothing but pings arrives before the echo reply."""
    client.send(tl.echo(tags))
    msg = client.recv(WAIT)
    assert msg is not None, "echo not answered"
    assert msg.type == tl.MSG_ECHO_REPLY and msg.tags == tags, msg
    return msg


# ------------------------------------------------------------ platform facts

def _net_interface_name(name):
    if name in (".", ".."):
        return False
    if name[0] in "we" or name.startswith("mlan"):
        return True
    return name.startswith("p") and "." not in name


def expected_mac_serial():
    try:
        names = sorted(n for n in os.listdir("/sys/class/net")
                       if _net_interface_name(n))
    except OSError:
        return None
    for name in names:
        try:
            with open("/sys/class/net/%s/address" % name) as f:
                line = f.readline()[:31]
        except OSError:
            continue
        text = line.replace(":", "").replace("\n", "")
        if text and set(text) != {"0"}:
            return text
    return None


def plain_linux_platform():
    """True when none of the markers of another platform is present."""
    for d in ("/usr/syno", "/usr/local/AppCentral", "/mnt/HD/HD_a2/Nas_Prog"):
        if os.path.isdir(d):
            return False
    for f in ("/sbin/nasips", "/usr/bin/rn_nml", "/sbin/log_tool",
              "/usr/bin/raspi-config"):
        if os.path.exists(f):
            return False
    try:
        version = open("/proc/version").readline().upper()
    except OSError:
        return True
    if "OPENWRT" in version or "ASUSTOR" in version:
        return False
    try:
        if "Raspberry Pi" in open("/proc/cpuinfo").read():
            return False
    except OSError:
        pass
    machine = os.uname().machine
    if "86" not in machine and os.path.exists(
            "/sys/bus/i2c/devices/0-0050/eeprom"):
        return False
    if "86" in machine and (os.path.exists("/sys/class/dmi/id/product_uuid") or
                            os.path.exists("/sys/class/dmi/id/product_serial")):
        return False
    return True


def kernel_above_314():
    parts = os.uname().release.split(".")
    major = int(re.match(r"\d*", parts[0]).group() or 0)
    minor = int(re.match(r"\d*", parts[1]).group() or 0) if len(parts) > 1 else 0
    return major > 3 or (major == 3 and minor > 14)


# --------------------------------------------------------------------- hello

RELAY_ID = bytes(range(0x11, 0x21))


def test_hello_reply_field_by_field():
    config = {"ServerName": "Bench", "SkylatchId": tl.base58_encode(RELAY_ID),
              "SkylatchPin": "112"}
    with Daemon(config) as d:
        c1 = d.connect()
        c2 = d.connect()
        request = tl.hello("alice", "second", tags=TAGS, address=ADDRESS)
        c1.send(request)
        msg = c1.expect(tl.MSG_HELLO_REPLY, WAIT)
        r = tl.HelloReply(msg)
        other = c2.hello("bob")

        assert (msg.tags, msg.address, msg.reserved) == (TAGS, ADDRESS, 0)
        assert msg.size == tl.HELLO_REPLY_SIZE
        assert msg.compressed, "a 757-byte reply goes out as LZ4"
        assert r.version_tag == 8
        assert r.server_name_field == tl.fixed_text("Bench", 128)
        assert r.serial and r.serial_field == tl.fixed_text(r.serial, 37)
        if plain_linux_platform():
            assert r.serial == expected_mac_serial()
        assert other.serial == r.serial
        assert r.reserved1 == b"\0\0"
        assert len(set(r.connection_uuid)) > 1
        assert r.connection_uuid[6] >> 4 == 4, "kernel random uuid (version 4)"
        assert other.connection_uuid != r.connection_uuid
        assert (r.major, r.minor, r.remote_admin) == (4, 5, 0)
        assert r.hostname_field == tl.fixed_text(socket.gethostname(), 256)
        assert r.interface_field == tl.fixed_text("lo", 256)
        assert (r.relay_filled, r.skylatch) == (1, 0)
        assert r.relay_id == RELAY_ID
        assert r.relay_pin == b"\0\0\0\x01"
        assert r.reserved2 == 0
        assert r.kernel_above_314 == (1 if kernel_above_314() else 0)
        c1.close()
        c2.close()


HOST = socket.gethostname()
LONG_HOST = "h" * 300


@pytest.mark.parametrize("config, name, hostname", [
    ({"ServerName": "Lab-$HOSTNAME$", "Hostname": "lab"}, "Lab-lab", "lab"),
    ({"ServerName": "Lab-$HOSTNAME$"}, "Lab-" + HOST, HOST),
    ({"ServerName": "$HOSTNAME$/$HOSTNAME$", "Hostname": "h1"}, "h1/h1", "h1"),
    ({"ServerName": "S-$SERIAL$"}, "S-{serial}", HOST),
    ({"ServerName": "x" * 200}, "x" * 127, HOST),
    ({"ServerName": "y" * 120 + "$HOSTNAME$", "Hostname": "abcdefghij"},
     ("y" * 120 + "abcdefghij")[:127], "abcdefghij"),
    ({"ServerName": "N", "Hostname": LONG_HOST}, "N", LONG_HOST[:255]),
    ({"ServerName": "N", "RemoteAdmin": "1"}, "N", HOST),
], ids=["hostname-setting", "machine-hostname", "every-hostname", "serial",
        "cut-127", "cut-after-replace", "hostname-cut-255", "remote-admin"])
def test_server_name_and_host_text(config, name, hostname):
    with Daemon(config) as d, d.connect() as c:
        r = c.hello("n")
        assert r.server_name == name.format(serial=r.serial)
        assert r.server_name_field[127] == 0
        assert r.hostname == hostname
        assert r.hostname_field[255] == 0
        assert r.remote_admin == (1 if config.get("RemoteAdmin") == "1" else 0)


def test_default_server_name_is_the_platform_hub_name():
    if not plain_linux_platform():
        pytest.skip("the hub name checked here is the plain Linux one")
    with Daemon() as d, d.connect() as c:
        assert c.hello().server_name == "USB Hub"


def test_hello_without_relay_fields():
    config = {"DisableSkylatch": "1", "SkylatchId": tl.base58_encode(RELAY_ID),
              "SkylatchPin": "112"}
    with Daemon(config) as d, d.connect() as c:
        r = c.hello("x")
        assert r.raw[700:723] == bytes(23)


def _disconnect_command(path):
    return "printf '%%s|%%s\\n' $ID$ $CLIENT_ID$ >> %s" % path


NASTY_ID = "it's; $(touch pwned) `touch pwned2` \"q\""


@pytest.mark.parametrize("id_map, hellos, expected, invalid", [
    ("alice,Mapped Alice,,bob,Bobby,",
     [("ALICE", 128), ("bob", 64), ("carol", 128), ("z" * 64, 128), ("dave", 32),
      (NASTY_ID, 128)],
     ["Mapped Alice", "Bobby", "carol", "z" * 63, "", NASTY_ID], False),
    ("alice,Al,bob", [("Alice", 128), ("bob", 128)], ["Al", "bob"], True),
], ids=["pairs", "unfinished-pair"])
def test_client_id_map(tmp_path, id_map, hellos, expected, invalid):
    ids_file = tmp_path / "ids.txt"
    config = {"ClientIdMap": id_map, "PingInterval": "1", "PingTimeout": "2",
              "onClientDisconnect": _disconnect_command(ids_file)}
    with Daemon(config, workdir=str(tmp_path)) as d:
        conn_ids = []
        for text, size in hellos:
            c, conn_id = d.connect_with_id()
            c.hello(text, "two", payload_size=size)
            c.close()
            conn_ids.append(conn_id)
        for conn_id in conn_ids:
            d.wait_log(removed_line(conn_id, "timeout"), timeout=WAIT)
        d.wait_log(r"^onClientDisconnect '", count=len(conn_ids), timeout=WAIT)
        lines = {}
        for line in ids_file.read_text().splitlines():
            conn_id, _, client_id = line.partition("|")
            lines[int(conn_id)] = client_id
        assert lines == dict(zip(conn_ids, expected))
        assert not (tmp_path / "pwned").exists()
        assert not (tmp_path / "pwned2").exists()
        invalid_lines = d.find(r"^Invalid format for ClientIdMap$",
                               level="LOG_ERR")
        assert len(invalid_lines) == (1 if invalid else 0)


# ------------------------------------------------------------ small requests

@pytest.mark.parametrize("request_, reply_type, reply_tags, reply_address, payload", [
    (tl.echo(TAGS, ADDRESS), tl.MSG_ECHO_REPLY, TAGS, ADDRESS, b""),
    (tl.Message(tl.MSG_ECHO, b"ignored", TAGS, ADDRESS, reserved=0xDEADBEEF),
     tl.MSG_ECHO_REPLY, TAGS, ADDRESS, b""),
    (tl.null_request(TAGS, ADDRESS), tl.MSG_NULL_REPLY, (0,) * 5, 0, b""),
    (tl.null_request(TAGS, ADDRESS, b"x" * 40), tl.MSG_NULL_REPLY, (0,) * 5, 0,
     b""),
    (tl.stub_query(TAGS, ADDRESS), tl.MSG_STUB_QUERY_REPLY, TAGS, ADDRESS,
     bytes(12)),
    (tl.stub_query(TAGS, ADDRESS, b"\xaa" * 20), tl.MSG_STUB_QUERY_REPLY, TAGS,
     ADDRESS, bytes(12)),
], ids=["echo", "echo-payload-reserved", "null", "null-payload", "stub",
        "stub-payload"])
def test_small_requests(server, request_, reply_type, reply_tags,
                        reply_address, payload):
    with server.connect() as c:
        for compress in (False, True):
            c.send(request_, compress)
            msg = c.expect(reply_type, WAIT)
            assert msg.tags == reply_tags
            assert msg.address == reply_address
            assert msg.reserved == 0
            assert msg.size == len(payload) and msg.payload == payload


def test_noop_and_keepalive_are_not_answered(server):
    with server.connect() as c:
        c.hello()
        since = server.mark()
        c.send(tl.noop(b"abc"))
        c.send(tl.keepalive(b"abc"))
        c.send(tl.noop())
        assert_next_is_echo(c)
        assert server.messages(since, level="LOG_WARNING") == []
        assert server.messages(since, level="LOG_ERR") == []


def test_unknown_types_are_logged_and_the_connection_stays(server):
    unknown = [t for t in range(256) if t not in tl.CLIENT_REQUEST_TYPES]
    assert {3, 83, 255} <= set(unknown)
    with server.connect() as c:
        since = server.mark()
        for t in unknown:
            c.send(tl.Message(t, b"\x01\x02", TAGS, ADDRESS))
        assert_next_is_echo(c)
        # The first few of a second are written, the rest counted in a line a second on.
        for t in unknown[:3]:
            server.wait_log(
                r"^Warning, this server has received an unknown message of "
                r"type %d$" % t, since=since, level="LOG_WARNING")
        pattern = r"^Warning, this server has received an unknown message of type \d+$"
        assert server.wait_count(pattern, len(unknown), since=since,
                                 level="LOG_WARNING") == len(unknown)
        assert c.hello().major == 4


# --------------------------------------------------------- pings and timeouts

def test_pings_every_interval():
    with Daemon({"PingInterval": "1", "PingTimeout": "600"}) as d:
        with d.connect() as c:
            assert c.wait_pings(3, timeout=WAIT), "fewer than 3 pings"
            for ping in c.pings[:3]:
                assert ping.tags == (0,) * 5 and ping.address == 0
                assert ping.reserved == 0 and ping.size == 4
                assert not ping.compressed
                assert abs(tl.ping_time(ping) - (int(time.time()) & 0xFFFFFFFF)) < 600


def test_silent_client_is_removed_after_ping_timeout():
    with Daemon({"PingInterval": "1", "PingTimeout": "3"}) as d:
        c, conn_id = d.connect_with_id(auto_keepalive=False)
        assert conn_id == 1, "the first connection of a run"
        d.wait_log(removed_line(conn_id, "timeout"), timeout=WAIT)
        assert c.wait_closed(WAIT), "the server kept the stream open"
        c.close()
        assert_served(d)


@pytest.mark.parametrize("message", [tl.keepalive(), tl.echo()],
                         ids=["keepalive", "any-message-while-stale"])
def test_active_client_stays(message):
    with Daemon({"PingInterval": "1", "PingTimeout": "6"}) as d:
        active, active_id = d.connect_with_id(auto_keepalive=False)
        silent, silent_id = d.connect_with_id(auto_keepalive=False)
        stop = threading.Event()

        def keep_talking():
            while not stop.is_set():
                active.send(message)
                stop.wait(0.5)

        talker = threading.Thread(target=keep_talking, daemon=True)
        talker.start()
        try:
            # The silent client marks when the timeout is surely in force; the
            # active one must outlive it by more than PingTimeout.
            d.wait_log(removed_line(silent_id, "timeout"), timeout=WAIT)
            time.sleep(8)
        finally:
            stop.set()
            talker.join()
        assert d.find(removed_line(active_id, "timeout")) == []
        while active.recv(0.2) is not None:
            pass
        assert_next_is_echo(active)
        active.close()
        silent.close()


def test_disconnect_log_lines(server):
    cases = []
    c, conn_id = server.connect_with_id()
    c.hello()
    c.close()
    cases.append((conn_id, "gracefully (rx msg size)"))

    c, conn_id = server.connect_with_id()
    c.hello()
    c.abort()
    cases.append((conn_id, "abruptly (rx msg size)"))

    c, conn_id = server.connect_with_id()
    c.hello()
    c.send_bytes(tl.FRAME_HEADER.pack(0, 100) + b"\0" * 10)
    time.sleep(0.5)
    c.abort()
    cases.append((conn_id, "abruptly (rx msg data)"))

    for conn_id, how in cases:
        server.wait_log(r"^Connection %d remotely disconnected %s$"
                        % (conn_id, re.escape(how)), level="LOG_INFO")


def test_shutdown_removes_every_client():
    d = Daemon()
    d.start()
    try:
        clients = [d.connect_with_id() for _ in range(3)]
        for c, _ in clients:
            c.hello()
        d.stop()
        for c, conn_id in clients:
            assert d.find(removed_line(conn_id, "server shutdown"))
            assert c.wait_closed(WAIT)
            c.close()
    finally:
        d.kill()
    d.cleanup()


def test_trace_lines():
    with Daemon({"TraceMsgs": "1"}) as d, d.connect() as c:
        since = d.mark()
        c.request(tl.echo(TAGS, ADDRESS, b"12345"), tl.MSG_ECHO_REPLY)
        d.wait_log(r"^rx:t=2,a=114,s=5$", since=since, level="LOG_DEBUG")
        d.wait_log(r"^tx:t=17,a=114,s=0$", since=since, level="LOG_DEBUG")


# ------------------------------------------------------------------- framing

def test_client_frames_raw_and_lz4(server):
    with server.connect() as c:
        batch = b"".join([
            tl.encode_frame(tl.echo((1, 0, 0, 0, 0)), compress=False),
            tl.encode_frame(tl.echo((2, 0, 0, 0, 0)), compress=True),
            tl.encode_frame(tl.hello("lz4-client", "t", tags=(3, 0, 0, 0, 0)),
                            compress=True),
            tl.encode_frame(tl.stub_query((4, 0, 0, 0, 0)), compress=False),
            tl.encode_frame(tl.echo((5, 0, 0, 0, 0), payload=bytes(5000)),
                            compress=True),
            tl.encode_frame(tl.echo((6, 0, 0, 0, 0)), compress=False),
        ])
        c.send_bytes(batch)
        got = [c.recv(WAIT) for _ in range(6)]
        assert [(m.type, m.tags[0]) for m in got] == [
            (tl.MSG_ECHO_REPLY, 1), (tl.MSG_ECHO_REPLY, 2),
            (tl.MSG_HELLO_REPLY, 3), (tl.MSG_STUB_QUERY_REPLY, 4),
            (tl.MSG_ECHO_REPLY, 5), (tl.MSG_ECHO_REPLY, 6)]


def test_frames_split_into_small_writes(server):
    with server.connect() as c:
        c.send_slowly(tl.encode_frame(tl.echo(TAGS)), chunk=1, pause=0.005)
        assert c.expect(tl.MSG_ECHO_REPLY, WAIT).tags == TAGS
        c.send_slowly(tl.encode_frame(tl.hello("slow", "x"), compress=True),
                      chunk=7, pause=0.005)
        c.expect(tl.MSG_HELLO_REPLY, WAIT)


@pytest.mark.parametrize("limit, request_, reply_type, compressed", [
    (None, tl.stub_query(), tl.MSG_STUB_QUERY_REPLY, False),
    (None, tl.hello("a"), tl.MSG_HELLO_REPLY, True),
    ("45", tl.stub_query(), tl.MSG_STUB_QUERY_REPLY, False),
    ("44", tl.stub_query(), tl.MSG_STUB_QUERY_REPLY, True),
    ("757", tl.hello("a"), tl.MSG_HELLO_REPLY, False),
    ("756", tl.hello("a"), tl.MSG_HELLO_REPLY, True),
    ("0", tl.null_request(), tl.MSG_NULL_REPLY, True),
    ("-1", tl.hello("a"), tl.MSG_HELLO_REPLY, False),
], ids=["default-45", "default-757", "45-at-limit", "45-over-44", "757-at-limit",
        "757-over-756", "zero-compresses-all", "negative-never"])
def test_compression_limit(limit, request_, reply_type, compressed):
    config = {"CompressionLimit": limit} if limit is not None else {}
    with Daemon(config) as d, d.connect() as c:
        msg = c.request(request_, reply_type, WAIT)
        frame_len = tl.MESSAGE_HEADER_SIZE + msg.size
        assert msg.frame_size == frame_len
        assert msg.compressed == compressed, msg
        if compressed:
            assert msg.compressed_size < frame_len


def test_default_compression_threshold_384_385(server):
    """Forwarding to oneself returns a message whose length we choose."""
    with server.connect() as c:
        uuid = c.hello("self").connection_uuid
        since = server.mark()
        cases = [(384 - 33 - 16, bytes, False), (385 - 33 - 16, bytes, True),
                 (385 - 33 - 16, os.urandom, False)]
        for body_len, make, compressed in cases:
            # Random header words keep the incompressible case incompressible.
            tags = struct.unpack("<5I", os.urandom(20))
            address = struct.unpack("<I", os.urandom(4))[0]
            sent = tl.forward(uuid, make(body_len))
            sent.tags, sent.address = tags, address
            c.send(sent)
            msg = c.recv(5)
            if msg is None:
                unknown = r"unknown message of type %d$" % tl.MSG_FORWARD
                deadline = time.monotonic() + WAIT
                while time.monotonic() < deadline and not server.find(unknown, since):
                    time.sleep(0.1)
                if server.find(unknown, since):
                    pytest.skip("this build does not forward messages")
                msg = c.recv(WAIT)
            assert msg is not None and msg.type == tl.MSG_FORWARD
            assert (msg.tags, msg.address) == (tags, address)
            assert msg.payload == sent.payload
            assert msg.frame_size == 33 + 16 + body_len
            assert msg.compressed == compressed, (body_len, msg)


def _noop_of_total(total):
    return tl.Message(tl.MSG_NOOP, bytes(total - tl.MESSAGE_HEADER_SIZE)).encode()


@pytest.mark.parametrize("compress", [False, True], ids=["raw", "lz4"])
def test_largest_frame_is_accepted(server, compress):
    data = _noop_of_total(tl.MAX_FRAME_FIELD)
    frame = tl.frame_lz4(data) if compress else tl.frame_raw(data)
    with server.connect() as c:
        c.send_bytes(frame)
        assert_next_is_echo(c)


@pytest.mark.parametrize("comp, size", [
    (0, tl.MAX_FRAME_FIELD + 1),
    (tl.MAX_FRAME_FIELD + 1, 100),
    (tl.MAX_FRAME_FIELD + 1, tl.MAX_FRAME_FIELD),
    (0xFFFFFFFF, 0xFFFFFFFF),
], ids=["size", "compressed-size", "compressed-size-with-max", "all-ones"])
def test_too_big_frame_ends_receiving(server, comp, size):
    with server.connect() as c:
        c.hello()
        since = server.mark()
        c.send_bytes(tl.FRAME_HEADER.pack(comp, size))
        server.wait_log(r"^Error received message is too big \(comp=%d, "
                        r"uncomp=%d\)$" % (comp, size), since=since,
                        level="LOG_ERR")
        try:
            c.send(tl.echo(TAGS))
            assert c.recv(3) is None, "a refused stream was still served"
        except (tl.Closed, OSError):
            pass
    assert_served(server)


@pytest.mark.parametrize("block, size", [
    (b"\xff" * 16, 64),
    (b"\x10" + b"\0" * 3, 64),
    (tl.lz4_compress(tl.echo(TAGS).encode() + bytes(200)), 50),
], ids=["overrun", "bad-offset", "output-too-small"])
def test_garbage_lz4_ends_receiving(server, block, size):
    with server.connect() as c:
        since = server.mark()
        c.send_bytes(tl.FRAME_HEADER.pack(len(block), size) + block)
        server.wait_log(r"^Error decompressing message$", since=since,
                        level="LOG_ERR")
        try:
            c.send(tl.echo(TAGS))
            assert c.recv(3) is None, "a stream with a bad block was served"
        except (tl.Closed, OSError):
            pass
    assert_served(server)


_DROPPED_TAGS = (9, 9, 9, 9, 9)


def _echo_header(size_field):
    return tl.MESSAGE_HEADER.pack(tl.MSG_ECHO, 0, *_DROPPED_TAGS, 0, size_field)


@pytest.mark.parametrize("frame", [
    tl.frame_raw(b""),
    tl.frame_raw(b"\x02" * 10),
    tl.frame_raw(_echo_header(0)[:32]),
    tl.frame_raw(_echo_header(3) + bytes(7)),
    tl.frame_raw(_echo_header(100) + bytes(7)),
    tl.frame_raw(_echo_header(0xFFFFFFFF)),
    tl.frame_lz4(_echo_header(0)[:20]),
    tl.frame_lz4(_echo_header(50) + bytes(10)),
], ids=["empty", "10-bytes", "32-bytes", "size-smaller", "size-bigger",
        "size-huge", "lz4-short", "lz4-inconsistent"])
def test_short_and_inconsistent_frames_are_dropped(server, frame):
    with server.connect() as c:
        since = server.mark()
        c.send_bytes(frame)
        assert_next_is_echo(c)  # the dropped echo got no reply
        server.wait_log(r".", since=since, level="LOG_WARNING")
    assert_served(server)


# ------------------------------------------------------ many and bad clients

def test_many_clients_come_and_go():
    count = 200
    # PingTimeout leaves room for all of them to connect before they speak.
    with Daemon({"PingInterval": "2", "PingTimeout": "10"}) as d:
        barrier = threading.Barrier(count)
        errors = []

        def one(i):
            try:
                c = d.connect(timeout=120 * SLOW)
                barrier.wait(120 * SLOW)
                r = c.hello("client-%d" % i, timeout=120 * SLOW)
                assert r.major == 4
                c.close()
            except Exception as e:  # reported below
                errors.append("%d: %r" % (i, e))

        threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300 * SLOW)
        assert errors == []
        connected = d.find(r"^127\.0\.0\.1 connected as connection \d+ "
                           r"\(Standard TCP\)$", level="LOG_INFO")
        ids = {int(re.search(r"connection (\d+) ", l).group(1)) for l in connected}
        assert len(connected) == count and len(ids) == count
        removed = d.wait_log(r"^Connection \d+ successfully removed "
                             r"\(reason:timeout\)$", count=count,
                             timeout=120)
        assert {int(l.split()[1]) for l in removed} == ids
        assert_served(d)  # the witness leaves too; wait for its removal
        d.wait_log(r"^Connection \d+ successfully removed \(reason:timeout\)$",
                   count=count + 1, timeout=WAIT)
        d.stop()
        assert d.find(r"reason:server shutdown") == []


def test_client_that_stops_reading_does_not_stall_others():
    with Daemon() as d:
        flooder = d.connect(reader=False, rcvbuf=4096)
        stop = threading.Event()
        sent = [0]

        def flood():
            batch = tl.encode_frame(tl.echo(TAGS)) * 1000
            flooder.sock.settimeout(5)
            try:
                while not stop.is_set() and sent[0] < 300000:
                    flooder.sock.sendall(batch)
                    sent[0] += 1000
            except OSError:
                pass  # our own send blocked or the server ended us

        t = threading.Thread(target=flood, daemon=True)
        t.start()
        t.join(60 * SLOW)
        # Both ends are full by now: replies pile up unread in the server.
        with d.connect() as other:
            r = other.hello("patient", timeout=120 * SLOW)
            assert r.major == 4
            other.echo_roundtrip(timeout=120 * SLOW)
        stop.set()
        t.join(30)
        flooder.sock.close()


# ------------------------------------------------------------- remote admin

@pytest.mark.parametrize("request_", [
    tl.skylatch_switch(True),
    tl.skylatch_switch(False),
    tl.rename_server("Renamed"),
    tl.custom_event("ServerName="),
    tl.reverse_client_request(tl.MSG_ADD_REVERSE_CLIENT, "127.0.0.1"),
    tl.reverse_client_request(tl.MSG_REMOVE_REVERSE_CLIENT, "127.0.0.1"),
], ids=["relay-on", "relay-off", "rename", "custom-event", "add-reverse",
        "remove-reverse"])
def test_admin_requests_dropped_without_remote_admin(request_):
    with Daemon({"ServerName": "Keep"}) as d:
        watcher = d.connect()
        watcher.hello("watcher")
        with d.connect() as c:
            assert c.hello("admin").remote_admin == 0
            since = d.mark()
            c.send(request_)
            assert_next_is_echo(c)
            found = d.wait_log(r".", since=since, level="LOG_WARNING")
            if request_.type == tl.MSG_SKYLATCH_SWITCH:
                assert not any("unknown message" in w for w in found), found
            assert c.hello("again").server_name == "Keep"
            time.sleep(1)
            assert c.recv(0.5) is None
        assert watcher.recv(0.5) is None, "a notice reached another client"
        watcher.close()
        d.stop()
        config = d.config_text()
        assert "Skylatch=1" not in config
        assert "ServerName=Keep\n" in config
