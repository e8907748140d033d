"""Device requests against the real tlusbd on a machine without USB devices: every request is
answered at once, -19 for a device this client does not use in the layout its reply has on the
normal path (0 for endpoint recovery), -22 for a request that does not hold together in the
short form of its reply, and the daemon keeps serving; the requests that are not answered stay
silent; passwords and nickname changes."""

import itertools
import os
import re
import struct
import time

import pytest

import tlclient as tl
from tldaemon import Daemon, slow_factor

SLOW = slow_factor()
WAIT = 30.0 * SLOW
QUIET = 1.0 * SLOW  # how long "nothing comes back" is watched for
ADDRESS = 22
LIMIT = tl.MAX_FRAME_FIELD

_tags = itertools.count(100)


def tags():
    """Tags no other request of the run carries, so each reply is matched to its request."""
    n = next(_tags)
    return (n, n + 1, n + 2, n + 3, n + 4)


@pytest.fixture(scope="module")
def server():
    # Behind a 50 MiB reply a loaded machine can take the client past the idle timeout before it
    # reads the next ping and answers it; the idle timeout is not what this module tests.
    d = Daemon({"PingTimeout": "600"})
    d.start()
    yield d
    try:
        d.stop()  # exit 0 and no sanitizer report, after everything the module sent
    finally:
        d.kill()
    d.cleanup()


@pytest.fixture
def client(server):
    c, conn_id = server.connect_with_id()
    c.connection_id = conn_id
    yield c
    c.close()


def assert_next_is_echo(client):
    """Nothing but the echo reply comes back: what was sent before it had no answer."""
    t = tags()
    client.send(tl.echo(t))
    msg = client.recv(WAIT)
    assert msg is not None, "echo not answered"
    assert (msg.type, msg.tags) == (tl.MSG_ECHO_REPLY, t), msg


def with_tags(message):
    message.tags = tags()
    return message


def raw(type_, payload, address=ADDRESS):
    return tl.Message(type_, payload, tags(), address)


def assert_short_reply(reply, request, result):
    """The reply in its short form: the request's reply type (37 for both iso kinds), the
    request's tags and address, the result, and the fixed size of that form."""
    assert reply.tags == request.tags and reply.address == request.address, reply
    assert reply.reserved == 0
    p = reply.payload
    if request.type in (tl.MSG_ISO_TRANSFER, tl.MSG_ISO_TRANSFER_PACKED):
        assert reply.type == tl.MSG_ISO_TRANSFER_REPLY
        assert p == struct.pack("<iiI", result, 0, 0)
    elif request.type == tl.MSG_DEVICE_CONTROL:
        assert reply.type == tl.MSG_DEVICE_CONTROL_REPLY
        setup = request.payload[8:16]
        assert p == setup + bytes(8 - len(setup)) + struct.pack("<iI", result, 0)
    elif request.type == tl.MSG_PORT_STATUS:
        assert reply.type == tl.MSG_PORT_STATUS_REPLY
        assert p == struct.pack("<iH", result, 0)
    else:
        assert reply.type == tl.REPLY_TYPE[request.type], reply
        assert p == struct.pack("<i", result)


def refused_layout(request):
    """The (type, payload) of a refused well-formed request: the layout of the reply it would
    have had, with -19 (0 for endpoint recovery), the control setup repeated and every other
    byte zero; a packed iso request is answered unpacked, as a failed one is."""
    p = request.payload
    result = 0 if request.type == tl.MSG_ENDPOINT_RECOVERY else -tl.ENODEV
    if request.type == tl.MSG_DEVICE_CONTROL:
        w_length = struct.unpack_from("<H", p, 14)[0] if p[8] & 0x80 else 0
        return (tl.MSG_DEVICE_CONTROL_REPLY,
                p[8:16] + struct.pack("<iI", result, 0) + bytes(w_length))
    if request.type in (tl.MSG_BULK_TRANSFER, tl.MSG_BULK_STREAM_TRANSFER):
        length = struct.unpack_from("<I", p, 9)[0] if p[0] & 0x80 else 0
        return tl.MSG_BULK_TRANSFER_REPLY, struct.pack("<i", result) + bytes(length)
    if request.type in (tl.MSG_ISO_TRANSFER, tl.MSG_ISO_TRANSFER_PACKED):
        total, _, count = struct.unpack_from("<III", p, 5)
        data = total if p[0] & 0x80 else 0
        return (tl.MSG_ISO_TRANSFER_REPLY,
                struct.pack("<iiI", result, 0, 0) + bytes(12 * count + data))
    if request.type == tl.MSG_PORT_STATUS:
        return tl.MSG_PORT_STATUS_REPLY, struct.pack("<iH", result, 0)
    if request.type == tl.MSG_HUB_CONTROL:
        w_length = struct.unpack_from("<H", p, 6)[0] if p[0] & 0x80 else 0
        return tl.MSG_HUB_CONTROL_REPLY, struct.pack("<i", result) + bytes(w_length)
    return tl.REPLY_TYPE[request.type], struct.pack("<i", result)


def assert_refused_reply(reply, request):
    assert reply.tags == request.tags and reply.address == request.address, reply
    assert reply.reserved == 0
    type_, payload = refused_layout(request)
    assert reply.type == type_, reply
    assert len(reply.payload) == len(payload)
    assert reply.payload == payload


# One well-formed request of every device request type, IN and OUT where both exist.
VALID_REQUESTS = {
    "control in": lambda: tl.get_descriptor(ADDRESS, 1, length=18),
    "control out": lambda: tl.device_control(ADDRESS, 0x40, 1, 2, 3, data=b"abcd"),
    "control out no data": lambda: tl.device_control(ADDRESS, 0x00, 9, 1),
    "bulk in": lambda: tl.bulk_transfer(ADDRESS, 0x81, 512),
    "bulk in nothing": lambda: tl.bulk_transfer(ADDRESS, 0x81, 0),
    "bulk out": lambda: tl.bulk_transfer(ADDRESS, 0x02, data=b"x" * 1000),
    "interrupt in": lambda: tl.bulk_transfer(ADDRESS, 0x83, 8, urb_type=tl.URB_TYPE_INTERRUPT),
    "stream in": lambda: tl.bulk_transfer(ADDRESS, 0x81, 1024, stream=5),
    "stream out": lambda: tl.bulk_transfer(ADDRESS, 0x02, data=b"y" * 64, stream=0x10005),
    "iso in": lambda: tl.iso_transfer(ADDRESS, 0x81, [192, 192, 192]),
    "iso out": lambda: tl.iso_transfer(ADDRESS, 0x01, [4, 8], data=bytes(range(12))),
    "packed iso in": lambda: tl.iso_transfer(ADDRESS, 0x81, [192] * 3, packed=True),
    "packed iso out": lambda: tl.iso_transfer(ADDRESS, 0x01, [3], data=b"abc", packed=True),
    "iso most packets": lambda: tl.iso_transfer(ADDRESS, 0x81, [0] * 65535),
    "clear halt": lambda: tl.clear_halt(ADDRESS, 0x81),
    "reset endpoint": lambda: tl.reset_endpoint(ADDRESS, 0x02),
    "abort endpoint": lambda: tl.abort_endpoint(ADDRESS, 0x81),
    "endpoint recovery": lambda: tl.endpoint_recovery(ADDRESS, 0x81),
    "reset device": lambda: tl.reset_device(ADDRESS),
    "set configuration": lambda: tl.set_configuration(ADDRESS, 1, [0, 1]),
    "set configuration 16 interfaces": lambda: tl.set_configuration(ADDRESS, 1, [0] * 16),
    "set configuration 0": lambda: tl.set_configuration(ADDRESS, 0),
    "alloc streams": lambda: tl.alloc_streams(ADDRESS, 4, [0x81, 0x02]),
    "free streams": lambda: tl.free_streams(ADDRESS, [0x81, 0x02], first_word=0xFFFFFFFF),
    "port status": lambda: tl.port_status(ADDRESS),
    "port power off": lambda: tl.port_power(ADDRESS, 256),
    "port power on": lambda: tl.port_power(ADDRESS, 1),
    "hub control in": lambda: tl.hub_control(ADDRESS, 0xA3, 0, 0, 1, 4),
    "hub control out": lambda: tl.hub_control(ADDRESS, 0x23, 3, 8, 1, data=b"\1\2\3\4"),
    "hub control in 0": lambda: tl.hub_control(ADDRESS, 0xA0, 6, 0x2900, 0, 0),
    "hub control in largest": lambda: tl.hub_control(ADDRESS, 0xA0, 6, 0x2900, 0, 0xFFFF),
    "control in largest": lambda: tl.get_descriptor(ADDRESS, 2, length=0xFFFF),
    "bulk in largest": lambda: tl.bulk_transfer(ADDRESS, 0x81, LIMIT - 33 - 4),
}


# The reply sizes the layouts give for a few of them, read off by hand.
@pytest.mark.parametrize("name, size", [
    ("bulk in", 516), ("bulk out", 4), ("control in", 34), ("control out", 16),
    ("iso in", 12 + 36 + 576), ("packed iso in", 12 + 36 + 576), ("packed iso out", 24),
    ("hub control in", 8), ("hub control out", 4), ("port status", 6),
])
def test_refusal_sizes(server, client, name, size):
    request = with_tags(VALID_REQUESTS[name]())
    assert client.reply_to(request, WAIT).size == size


@pytest.mark.parametrize("name", list(VALID_REQUESTS))
def test_request_for_a_device_not_in_use_is_refused_with_19(server, client, name):
    request = with_tags(VALID_REQUESTS[name]())
    since = server.mark()
    reply = client.reply_to(request, WAIT)
    assert_refused_reply(reply, request)
    server.wait_log(r"^Refused device request %d for device %d from connection %d, it does "
                    r"not use the device$" % (request.type, ADDRESS, client.connection_id),
                    since=since, level="LOG_WARNING")
    assert_next_is_echo(client)


def test_every_device_request_type_is_covered():
    covered = {VALID_REQUESTS[name]().type for name in VALID_REQUESTS}
    assert covered == set(tl.REPLY_TYPE)


def test_refusals_keep_order_and_echo_addresses(client):
    """Many requests back to back, for several addresses, each answered once."""
    sent = []
    for i, address in enumerate([0, 1, 22, 111, 0xFFFFFFFF] * 4):
        request = tl.bulk_transfer(address, 0x81, 64 + i)
        request.tags = tags()
        sent.append(request)
        client.send(request)
    for request in sent:
        reply = client.recv(WAIT)
        assert reply is not None, "missing reply to %r" % request
        assert (reply.type, reply.tags, reply.address) == (
            tl.MSG_BULK_TRANSFER_REPLY, request.tags, request.address), reply
        assert_refused_reply(reply, request)
    assert_next_is_echo(client)


def _iso(endpoint, lengths, **kw):
    return lambda: tl.iso_transfer(ADDRESS, endpoint, lengths, **kw)


def _cut(build, size):
    def make():
        m = build()
        return tl.Message(m.type, m.payload[:size], m.tags, m.address)
    return make


# Requests whose fields do not hold together: answered with -22, nothing queued.
MALFORMED_REQUESTS = {
    # bulk and stream: a 13-byte head, then for OUT `length` data bytes
    "bulk empty": lambda: raw(tl.MSG_BULK_TRANSFER, b""),
    "bulk head cut": _cut(lambda: tl.bulk_transfer(ADDRESS, 0x81, 8), 12),
    "bulk out data cut": _cut(lambda: tl.bulk_transfer(ADDRESS, 0x02, data=b"z" * 100), 63),
    "bulk out length past the data": lambda: raw(
        tl.MSG_BULK_TRANSFER, struct.pack("<IBII", 0x02, 0, 3, 60000000) + b"q" * 16),
    "bulk in reply past the limit": lambda: tl.bulk_transfer(ADDRESS, 0x81, LIMIT),
    "bulk in length 0xffffffff": lambda: tl.bulk_transfer(ADDRESS, 0x81, 0xFFFFFFFF),
    "stream head cut": _cut(lambda: tl.bulk_transfer(ADDRESS, 0x81, 8, stream=1), 5),
    "stream out data cut": _cut(lambda: tl.bulk_transfer(ADDRESS, 0x02, data=b"s" * 9,
                                                         stream=1), 20),
    "stream in reply past the limit": lambda: tl.bulk_transfer(ADDRESS, 0x81, LIMIT + 1,
                                                               stream=2),
    # the URB type word: a bulk transfer goes out as an interrupt or bulk URB only, a stream
    # transfer always as bulk (so only stream id 0, whose low byte reads as isochronous, fails)
    "bulk in urb type control": lambda: tl.bulk_transfer(ADDRESS, 0x81, 512, urb_type=2),
    "bulk out urb type control": lambda: tl.bulk_transfer(ADDRESS, 0x02, data=bytes(8),
                                                          urb_type=2),
    "bulk in urb type iso": lambda: tl.bulk_transfer(ADDRESS, 0x81, 64, urb_type=0),
    "bulk out urb type 4": lambda: tl.bulk_transfer(ADDRESS, 0x02, data=b"d", urb_type=4),
    "bulk in urb type 255": lambda: tl.bulk_transfer(ADDRESS, 0x81, 8, urb_type=0xFF),
    "bulk in urb type control, high bytes set": lambda: tl.bulk_transfer(
        ADDRESS, 0x81, 8, urb_type=0x302),
    "stream in id 0": lambda: tl.bulk_transfer(ADDRESS, 0x81, 64, stream=0),
    "stream out id 0": lambda: tl.bulk_transfer(ADDRESS, 0x02, data=b"s", stream=0),
    # control: endpoint, flags, 8 setup bytes, then for OUT wLength data bytes
    "control empty": lambda: raw(tl.MSG_DEVICE_CONTROL, b""),
    "control setup cut at 2 bytes": _cut(lambda: tl.get_descriptor(ADDRESS, 1), 10),
    "control setup cut at 7 bytes": _cut(lambda: tl.get_descriptor(ADDRESS, 2), 15),
    "control out data cut": _cut(lambda: tl.device_control(ADDRESS, 0x21, 9, 0x200, 0,
                                                           data=bytes(64)), 26),
    # iso: 17-byte head, 12 bytes a packet, OUT data; 1..65535 packets summing to total
    "iso empty": lambda: raw(tl.MSG_ISO_TRANSFER, b""),
    "iso head cut": _cut(_iso(0x81, [8]), 16),
    "iso no packets": _iso(0x81, []),
    "iso 65536 packets": _iso(0x81, [0] * 65536),
    "iso packet count past the descriptors": _iso(0x81, [8, 8], count=4, total=32),
    "iso descriptor cut": _cut(_iso(0x81, [8, 8]), 17 + 12 + 6),
    "iso lengths above total": _iso(0x81, [8, 8], total=12),
    "iso lengths below total": _iso(0x81, [8, 8], total=20),
    "iso out data cut": _cut(_iso(0x01, [8, 8], data=bytes(16)), 17 + 24 + 10),
    "iso in reply past the limit": _iso(0x81, [LIMIT]),
    "iso lengths overflowing 32 bits": _iso(0x81, [0xFFFFFFFF, 1], total=0),
    "packed iso no packets": _iso(0x81, [], packed=True),
    "packed iso 65536 packets": _iso(0x81, [0] * 65536, packed=True),
    "packed iso lengths not summing": _iso(0x81, [100, 0, 50], total=192 * 3, packed=True),
    "packed iso descriptor cut": _cut(_iso(0x81, [1, 2, 3], packed=True), 17 + 30),
    # endpoint word, configuration, streams, port power, hub control
    "clear halt empty": lambda: raw(tl.MSG_CLEAR_HALT, b""),
    "reset endpoint cut": lambda: raw(tl.MSG_RESET_ENDPOINT, b"\x81\0\0"),
    "abort endpoint cut": lambda: raw(tl.MSG_ABORT_ENDPOINT, b"\x81"),
    "endpoint recovery empty": lambda: raw(tl.MSG_ENDPOINT_RECOVERY, b""),
    "set configuration empty": lambda: raw(tl.MSG_SET_CONFIGURATION, b""),
    "set configuration 17 interfaces": lambda: raw(tl.MSG_SET_CONFIGURATION,
                                                   bytes([1, 17]) + bytes(17)),
    "set configuration 255 interfaces": lambda: raw(tl.MSG_SET_CONFIGURATION,
                                                    bytes([1, 255]) + bytes(16)),
    "alloc streams head cut": lambda: raw(tl.MSG_ALLOC_STREAMS, struct.pack("<I", 4)),
    "alloc streams endpoints cut": lambda: tl.alloc_streams(ADDRESS, 4, [0x81, 0x02], count=5),
    "alloc streams huge count": lambda: tl.alloc_streams(ADDRESS, 4, [0x81], count=0xFFFFFFFF),
    "free streams head cut": lambda: raw(tl.MSG_FREE_STREAMS, bytes(7)),
    "free streams endpoints cut": lambda: tl.free_streams(ADDRESS, [0x81], count=2),
    "port power cut": lambda: raw(tl.MSG_PORT_POWER, b"\1\0"),
    "hub control head cut": lambda: raw(tl.MSG_HUB_CONTROL, bytes([0xA3, 0, 0, 0, 1, 0])),
    "hub control out data cut": _cut(lambda: tl.hub_control(ADDRESS, 0x23, 3, 8, 1,
                                                            data=bytes(8)), 12),
    # hub control carries hub class requests only
    "hub control standard set configuration": lambda: tl.hub_control(ADDRESS, 0x00, 9, 0, 0),
    "hub control standard get descriptor": lambda: tl.hub_control(ADDRESS, 0x80, 6, 0x100, 0,
                                                                  18),
    "hub control vendor": lambda: tl.hub_control(ADDRESS, 0x43, 1, 0, 1, data=b"v"),
}


@pytest.mark.parametrize("name", list(MALFORMED_REQUESTS))
def test_malformed_request_is_refused_with_22(server, client, name):
    request = with_tags(MALFORMED_REQUESTS[name]())
    since = server.mark()
    reply = client.reply_to(request, WAIT)
    assert_short_reply(reply, request, -tl.EINVAL)
    assert_next_is_echo(client)
    # Refused before the holder check: that check's warning is not logged.
    assert not server.find(r"^Refused device request ", since=since)


def test_daemon_serves_after_a_storm_of_malformed_requests(server):
    """Every malformed request at once from one client, then a fresh client is served."""
    with server.connect() as c:
        requests = [with_tags(build()) for build in MALFORMED_REQUESTS.values()]
        for request in requests:
            c.send(request)
        for request in requests:
            reply = c.wait_message(lambda m, t=request.tags: m.tags == t, WAIT)
            assert_short_reply(reply, request, -tl.EINVAL)
    with server.connect() as other:
        assert other.hello("after the storm", timeout=WAIT).major == 4
        other.echo_roundtrip(WAIT)


def test_list_devices_without_devices_sends_nothing(client):
    client.send(tl.list_devices(tags=(7, 0, 0, 0, 0)))
    assert_next_is_echo(client)


@pytest.mark.parametrize("build", [tl.use_device, tl.stop_using_device, tl.device_use_time],
                         ids=["use", "stop using", "use time"])
def test_unanswered_requests_for_a_missing_device(client, build):
    client.send(build(ADDRESS, tags=tags()))
    assert_next_is_echo(client)


@pytest.mark.parametrize("password", ["", "s3cret", "p" * 127, "early\0end"],
                         ids=["empty", "short", "127 bytes", "with NUL"])
def test_device_password_is_answered_with_an_empty_reply(server, client, password):
    since = server.mark()
    reply = client.request(tl.device_password(ADDRESS, password, tags=(9, 8, 7, 6, 5)),
                           tl.MSG_DEVICE_PASSWORD_REPLY, WAIT)
    assert (reply.tags, reply.address, reply.payload, reply.reserved) == (
        tl.NO_TAGS, ADDRESS, b"", 0)
    assert not server.find(r"too long", since=since)


def test_password_over_127_bytes_is_refused_but_answered(server, client):
    secret = "TooLongSecret" + "x" * 115  # 128 bytes
    since = server.mark()
    reply = client.request(tl.device_password(4242, secret), tl.MSG_DEVICE_PASSWORD_REPLY, WAIT)
    assert (reply.address, reply.payload) == (4242, b"")
    server.wait_log(r"^Password for device 4242 is too long, max 127 chars$", since=since,
                    level="LOG_ERR")
    assert secret not in server.log_text() and "TooLongSecret" not in server.log_text()


def test_password_text_never_reaches_the_log(server, client):
    secret = "Hunter2-never-logged"
    client.request(tl.device_password(ADDRESS, secret), tl.MSG_DEVICE_PASSWORD_REPLY, WAIT)
    client.send(tl.use_device(ADDRESS))
    assert_next_is_echo(client)
    assert secret not in server.log_text()


# ------------------------------------------------------------------- nicknames

def wait_config(daemon, predicate, what, timeout=30.0):
    """The configuration file is rewritten within 5 s of a change."""
    deadline = time.monotonic() + timeout * SLOW
    while True:
        text = daemon.config_text()
        if predicate(text):
            return text
        if time.monotonic() > deadline:
            raise AssertionError("configuration never showed %s:\n%s" % (what, text))
        time.sleep(0.1)


def nickname_value(text):
    values = re.findall(r"^DeviceNicknames=(.*)$", text, re.M)
    return values[-1] if values else None


def test_nickname_for_a_device_not_listed_is_stored_and_removed():
    with Daemon() as d, d.connect() as c:
        c.send(tl.change_nickname(0x04A9, 0x1909, 0, "Lab scanner"))
        wait_config(d, lambda t: nickname_value(t) == "Lab scanner,04a9,1909,0",
                    "the vendor/product entry")
        c.send(tl.change_nickname(0x1234, 0x5678, 31, "Printer", serial="55AB12"))
        wait_config(d, lambda t: nickname_value(t) ==
                    "Lab scanner,04a9,1909,0,Printer55AB12,0000,0000,6", "the serial entry")
        # An empty nickname removes the entries it matches and adds none.
        c.send(tl.change_nickname(0x04A9, 0x1909, 0, ""))
        wait_config(d, lambda t: nickname_value(t) == "Printer55AB12,0000,0000,6",
                    "the vendor/product entry removed")
        c.echo_roundtrip(WAIT)


def test_nickname_request_without_its_fields_is_refused():
    with Daemon() as d, d.connect() as c:
        for size in (0, 8, 71):
            c.send(tl.change_nickname(0x04A9, 0x1909, 0, "Cut", payload_size=size))
        c.send(tl.change_nickname(0x0001, 0x0002, 5, "Whole"))
        wait_config(d, lambda t: nickname_value(t) is not None, "the whole request stored")
        assert nickname_value(d.config_text()) == "Whole,0001,0002,5"
        c.echo_roundtrip(WAIT)


@pytest.mark.parametrize("status", [1, 2, 3])
def test_nickname_refused_by_the_hook(status):
    with Daemon({"onChangeNickname": "exit %d" % status}) as d, d.connect() as c:
        c.send(tl.change_nickname(0x04A9, 0x1909, 0, "Refused"))
        if status == 2:
            notice = c.expect(tl.MSG_TEXT_NOTICE, WAIT)
            assert tl.text_notice(notice) == "INSUFFICIENT_PERMISSIONS_MSG"
        d.wait_log(r'^Executed "exit %d" for onChangeNickname$' % status, level="LOG_INFO")
        assert_next_is_echo(c)
        assert "DeviceNicknames" not in d.config_text()


def test_nickname_hook_gets_client_texts_as_plain_words(tmp_path):
    out = tmp_path / "hook.txt"
    hook = "printf '%%s|%%s|%%s\\n' $NICKNAME$ $NEW_NICKNAME$ $CLIENT_ID$ >> %s; exit 0" % out
    name = "it's $(touch pwned) `touch pwned`; \"x\""
    with Daemon({"onChangeNickname": hook}) as d, d.connect() as c:
        c.hello("id with spaces; $HOME", timeout=WAIT)
        c.send(tl.change_nickname(0x04A9, 0x1909, 0, name))
        wait_config(d, lambda t: nickname_value(t) is not None, "the nickname stored")
        assert out.read_text() == "|%s|id with spaces; $HOME\n" % name
        assert not os.path.exists(os.path.join(d.dir, "pwned"))  # the daemon's working folder
        assert nickname_value(d.config_text()) == "%s,04a9,1909,0" % name


NICKNAME_QUEUE_BOUND = 64  # requests that may wait behind the one being served
NICKNAME_LIST_ENTRIES = 1000  # the stored list's bound
NICKNAME_LIST_BYTES = 65536


def serial_group(nickname, serial):
    return "%s%s,0000,0000,%d" % (nickname, serial, len(serial))


@pytest.mark.parametrize("bound", ["entries", "bytes"])
def test_nicknames_past_the_list_bound_are_refused(tmp_path, bound):
    """A client with no device cannot grow the stored list without bound: past its entries or
    its bytes each rename is refused with an error line and nothing changes; the list saved, and
    read at the next start, stays within the bound."""
    if bound == "entries":
        stored = ["p%d,0001,%04x,0" % (i, i) for i in range(NICKNAME_LIST_ENTRIES - 30)]
        requests = [("c%d" % i, None) for i in range(80)]
    else:
        stored = [serial_group("p%d" % i, "s" * 127) for i in range(400)]
        requests = [("c%d" % i, "%03d" % i + "t" * 124) for i in range(80)]
    # What the bound lets through, in order.
    expected = list(stored)
    for i, (name, serial) in enumerate(requests):
        group = (serial_group(name, serial) if serial else
                 "%s,0002,%04x,0" % (name, i))
        if (len(expected) < NICKNAME_LIST_ENTRIES and
                len(",".join(expected + [group])) <= NICKNAME_LIST_BYTES):
            expected.append(group)
    accepted = len(expected) - len(stored)
    assert 0 < accepted < len(requests)

    seen = tmp_path / "seen.txt"
    hook = "printf '%%s\\n' $NEW_NICKNAME$ >> %s; exit 0" % seen
    with Daemon({"onChangeNickname": hook, "DeviceNicknames": ",".join(stored)}) as d, \
            d.connect() as c:
        # In batches within the worker's queue bound, each served before the next is sent.
        batch = NICKNAME_QUEUE_BOUND // 2
        for start in range(0, len(requests), batch):
            for i in range(start, min(start + batch, len(requests))):
                name, serial = requests[i]
                c.send(tl.change_nickname(0x0002, i, 0, name, serial=serial))
            last = requests[min(start + batch, len(requests)) - 1][0]
            deadline = time.monotonic() + WAIT
            while not (seen.exists() and seen.read_text().endswith("\n%s\n" % last)):
                assert time.monotonic() < deadline, "the hook never saw " + last
                time.sleep(0.05)
        pattern = (r"^Refused nickname change for device 0 from connection \d+, "
                   r"DeviceNicknames is full \(at most 1000 entries, 65536 bytes\)$")
        assert d.wait_count(pattern, len(requests) - accepted, level="LOG_ERR") == \
            len(requests) - accepted
        text = wait_config(d, lambda t: nickname_value(t) == ",".join(expected),
                           "the accepted renames stored, the refused ones not")
    value = nickname_value(text)
    assert len(value) <= NICKNAME_LIST_BYTES and value.count(",") < 4 * NICKNAME_LIST_ENTRIES
    # The next start reads the list whole.
    (tmp_path / "again").mkdir()
    with Daemon(raw_config=text, workdir=str(tmp_path / "again")) as again:
        again.stop()
        assert not again.find(r"^Corrupt nicknames")
        assert nickname_value(again.config_text()) == value


def test_nickname_requests_are_served_in_order_by_one_bounded_worker(tmp_path):
    """A flood of renames starts no thread per request: they wait in order behind the one
    whose hook runs, those beyond the bound are refused with a log line, and shutdown does
    not wait on a crowd."""
    gate = tmp_path / "gate"
    seen = tmp_path / "seen.txt"
    hook = ("printf '%%s\\n' $NEW_NICKNAME$ >> %s; "
            "while [ ! -e %s ]; do sleep 0.05; done; exit 0" % (seen, gate))
    extra = 40
    with Daemon({"onChangeNickname": hook}) as d, d.connect() as c:
        c.send(tl.change_nickname(0x04A9, 0x1909, 0, "N0"))
        deadline = time.monotonic() + WAIT
        while not (seen.exists() and seen.read_text() == "N0\n"):
            assert time.monotonic() < deadline, "the first hook never ran"
            time.sleep(0.05)
        names = ["N%d" % i for i in range(1, NICKNAME_QUEUE_BOUND + extra + 1)]
        for name in names:
            c.send(tl.change_nickname(0x04A9, 0x1909, 0, name))
        c.echo_roundtrip(WAIT)  # the receive thread has handed every request on
        threads = len(os.listdir("/proc/%d/task" % d.proc.pid))
        assert threads < 40, "%d threads while renames wait" % threads
        # Written or left out of the log: a few a second are written, the rest counted.
        refused = d.wait_count(r"^Refused nickname change from connection \d+, 64 nickname "
                               r"changes are already waiting$", extra, level="LOG_ERR")
        assert refused == extra
        gate.write_text("")
        accepted = names[:NICKNAME_QUEUE_BOUND]
        wait_config(d, lambda t: nickname_value(t) == accepted[-1] + ",04a9,1909,0",
                    "the last accepted rename stored")
        assert seen.read_text().split("\n")[:-1] == ["N0"] + accepted
        started = time.monotonic()
        d.stop()
        assert time.monotonic() - started < 10 * SLOW


def test_refusals_of_a_removed_clients_waiting_renames_are_all_written_or_counted(tmp_path):
    """Renames still waiting when their client is removed are refused after it: a few of those
    lines are written and the rest counted, as while it was there, and the count is written
    once its second has ended (by another client's pass) or at shutdown."""
    running = tmp_path / "running"
    gate = tmp_path / "gate"
    hook = "touch %s; while [ ! -e %s ]; do sleep 0.05; done; exit 1" % (running, gate)
    incomplete = 60
    with Daemon({"onChangeNickname": hook, "PingInterval": "1", "PingTimeout": "2"}) as d:
        c, connection = d.connect_with_id()
        with c:
            c.send(tl.change_nickname(0x04A9, 0x1909, 0, "Held"))
            deadline = time.monotonic() + WAIT
            while not running.exists():
                assert time.monotonic() < deadline, "the hook never ran"
                time.sleep(0.05)
            for _ in range(incomplete):
                c.send(tl.change_nickname(0x04A9, 0x1909, 0, "Cut", payload_size=8))
            c.echo_roundtrip(WAIT)  # every request waits for the worker
        d.wait_log(r"^Connection %d successfully removed " % connection, timeout=WAIT)
        pattern = r"^Refused nickname change from connection %d, the request is incomplete$" % (
            connection)
        with d.connect() as bystander:
            bystander.echo_roundtrip(WAIT)
            gate.write_text("")
            assert d.wait_count(pattern, incomplete, level="LOG_ERR") == incomplete
        d.stop()
        assert d.count(pattern, level="LOG_ERR") == incomplete


@pytest.mark.parametrize("form", [
    "echo \"$(case a in a) printf %%s '$NEW_NICKNAME$' > %s;; esac)\"",
    ": `printf %%s \"\\`printf %%s $NEW_NICKNAME$ > %s\\`\"`",
], ids=["case-pattern-in-substitution", "escaped-backquotes-in-backquotes"])
def test_nickname_hook_forms_keep_the_new_nickname_literal(tmp_path, form):
    out = tmp_path / "hook.txt"
    hook = form % out + "; exit 0"
    name = "'; touch pwned; ' `touch pwned2`"
    with Daemon({"onChangeNickname": hook}, workdir=str(tmp_path)) as d, d.connect() as c:
        c.send(tl.change_nickname(0x04A9, 0x1909, 0, name))
        wait_config(d, lambda t: nickname_value(t) is not None, "the nickname stored")
        assert out.read_text() == name
        assert not (tmp_path / "pwned").exists()
        assert not (tmp_path / "pwned2").exists()


def test_nickname_hook_in_arithmetic_is_refused_and_changes_nothing(tmp_path):
    hook = "exit $(( $NEW_NICKNAME$ ))"
    with Daemon({"onChangeNickname": hook}, workdir=str(tmp_path)) as d, d.connect() as c:
        c.send(tl.change_nickname(0x04A9, 0x1909, 0, "a[$(touch pwned)]"))
        d.wait_log(r"^Refused to run a command whose placeholder cannot be kept literal",
                   level="LOG_ERR")
        d.wait_log(r'^Executed "exit \$\(\( \$NEW_NICKNAME\$ \)\)" for onChangeNickname$',
                   level="LOG_INFO")
        assert_next_is_echo(c)
        c.close()
        d.stop()  # the final save holds every change made
        assert "DeviceNicknames" not in d.config_text()
        assert not (tmp_path / "pwned").exists()
