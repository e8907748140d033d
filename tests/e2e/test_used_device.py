"""A device in use, driven through the daemon built over the simulated usbfs (a keyboard at
address 114 whose URBs are all answered at once in full): bulk request words that would choose
another URB type are refused with -22 before anything reaches the device, the others pass;
requests of a connection that does not hold the device, or for an address no device has, are
refused in the layout the holder's reply has; and the daemon exits cleanly afterwards (no
sanitizer report in a sanitizer build)."""

import itertools
import os
import struct

import pytest

import tlclient as tl
from tldaemon import Daemon, slow_factor

SIMUSB = os.environ["TLUSBD_SIMUSB"]
WAIT = 30.0 * slow_factor()
KEYBOARD = 114
NO_DEVICE = 999

_tags = itertools.count(1000)


def with_tags(message):
    n = next(_tags)
    message.tags = (n, n + 1, n + 2, n + 3, n + 4)
    return message


@pytest.fixture(scope="module")
def server():
    d = Daemon()
    d.binary = SIMUSB
    # The fixture host is laid out under TMPDIR: in the daemon's own folder, which goes with it
    # even when the daemon dies.
    d.env["TMPDIR"] = d.dir
    d.start()
    yield d
    try:
        d.stop()  # exit 0 and no sanitizer report, after everything the module sent
    finally:
        d.kill()
    d.cleanup()


@pytest.fixture(scope="module")
def holder(server):
    c = server.connect()
    c.hello("holder", timeout=WAIT)
    # The daemon finds the simulated device after it starts listening: the device is in the
    # list's answer once found, or announced to every client when found after the request.
    c.send(tl.list_devices())
    c.wait_message(lambda m: m.type == tl.MSG_DEVICE_INFO
                   and tl.DeviceInfo(m).address == KEYBOARD, WAIT, "the keyboard's device info")
    c.send(tl.use_device(KEYBOARD))
    reply = tl.UseDeviceReply(c.wait_message(tl.MSG_USE_DEVICE_REPLY, WAIT))
    assert reply.result == tl.BIND_OK
    yield c
    c.close()


@pytest.fixture(scope="module")
def other(server, holder):
    c = server.connect()
    c.hello("other", timeout=WAIT)
    yield c
    c.close()


def assert_served(client):
    """An echo is still answered (device notices may come before it)."""
    t = with_tags(tl.echo()).tags
    client.send(tl.echo(t))
    client.wait_message(lambda m: m.type == tl.MSG_ECHO_REPLY and m.tags == t, WAIT)


# (request type, URB type word, URB type that goes out; None: refused)
URB_WORDS = [
    ("bulk", 0, None), ("bulk", 1, 1), ("bulk", 2, None), ("bulk", 3, 3), ("bulk", 4, None),
    ("bulk", 0xFF, None), ("bulk", 0x102, None), ("bulk", 0x201, 1), ("bulk", 0xFFFFFF03, 3),
    ("stream", 0, None), ("stream", 2, 3), ("stream", 0x100, 3), ("stream", 0xFF, 3),
]


@pytest.mark.parametrize("endpoint", [0x81, 0x02], ids=["in", "out"])
@pytest.mark.parametrize("kind, word, urb_type", URB_WORDS,
                         ids=["%s %#x" % (k, w) for k, w, _ in URB_WORDS])
def test_urb_type_word(server, holder, endpoint, kind, word, urb_type):
    is_in = bool(endpoint & 0x80)
    # OUT: a zero setup packet, which a control URB would take as one.
    data = b"" if is_in else bytes(8)
    if kind == "bulk":
        request = tl.bulk_transfer(KEYBOARD, endpoint, 8, data=data, urb_type=word)
    else:
        request = tl.bulk_transfer(KEYBOARD, endpoint, 8, data=data, stream=word)
    since = server.mark()
    reply = holder.reply_to(with_tags(request), WAIT)
    assert reply.type == tl.MSG_BULK_TRANSFER_REPLY
    if urb_type is None:
        assert reply.payload == struct.pack("<i", -tl.EINVAL)
        # Written, or (past a few a second) counted in a line a second on.
        server.wait_count(r"^Warning, connection \d+ sent a malformed device request of type "
                          r"%d for device %d \(\d+ payload bytes\); refused$"
                          % (request.type, KEYBOARD), 1, since=since)
    else:
        assert tl.result_of(reply) == 8
        assert len(reply.payload) == (12 if is_in else 4)
    assert_served(holder)


# Requests whose normal reply has a data field or descriptors, and a few without.
LAYOUT_REQUESTS = {
    "bulk in": lambda a: tl.bulk_transfer(a, 0x81, 512),
    "bulk out": lambda a: tl.bulk_transfer(a, 0x02, data=b"x" * 100),
    "stream in": lambda a: tl.bulk_transfer(a, 0x81, 64, stream=5),
    "control in": lambda a: tl.get_descriptor(a, 1, length=18),
    "control out": lambda a: tl.device_control(a, 0x40, 1, 2, 3, data=b"abcd"),
    "iso in": lambda a: tl.iso_transfer(a, 0x81, [192, 192, 192]),
    "iso out": lambda a: tl.iso_transfer(a, 0x01, [4, 8], data=bytes(12)),
    "hub control in": lambda a: tl.hub_control(a, 0xA3, 0, 0, 1, 4),
    "port status": lambda a: tl.port_status(a),
    "clear halt": lambda a: tl.clear_halt(a, 0x81),
}


def assert_refusal_like(refused, normal, request):
    assert (refused.type, len(refused.payload)) == (normal.type, len(normal.payload)), refused
    assert (refused.tags, refused.address) == (request.tags, request.address)
    p = refused.payload
    if request.type == tl.MSG_DEVICE_CONTROL:
        assert p[:8] == request.payload[8:16]
        assert struct.unpack_from("<i", p, 8)[0] == -tl.ENODEV
        assert p[12:] == bytes(len(p) - 12)
    else:
        assert tl.result_of(refused) == -tl.ENODEV
        assert p[4:] == bytes(len(p) - 4)


@pytest.mark.parametrize("name", list(LAYOUT_REQUESTS))
def test_refusals_have_the_layout_of_the_holders_reply(holder, other, name):
    build = LAYOUT_REQUESTS[name]
    normal = holder.reply_to(with_tags(build(KEYBOARD)), WAIT)
    for client, address in ((other, KEYBOARD), (holder, NO_DEVICE)):
        request = with_tags(build(address))
        assert_refusal_like(client.reply_to(request, WAIT), normal, request)
    assert_served(holder)


def test_endpoint_recovery_answers_0_whatever_the_device(holder, other):
    for client, address in ((holder, KEYBOARD), (other, KEYBOARD), (holder, NO_DEVICE)):
        request = with_tags(tl.endpoint_recovery(address, 0x81))
        reply = client.reply_to(request, WAIT)
        assert (reply.type, reply.payload) == (tl.MSG_ENDPOINT_RECOVERY_REPLY,
                                               struct.pack("<i", 0))
