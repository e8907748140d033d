"""Real USB: the built tlusbd inside a QEMU guest with a keyboard behind a hub, a storage stick,
a USB audio device, a UAS disk and a SourceSink gadget on dummy_hcd. One boot serves every test
of this file; the daemon is the tree's own build, so the sanitizer tree runs it under ASan+UBSan.

Tests run in file order: the daemon's start-up finds are counted before the stick is unplugged,
and the daemon is stopped before the checks of what it logged at shutdown.
"""

import contextlib
import errno
import hashlib
import itertools
import os
import re
import socket
import struct
import subprocess
import time

import pytest

import tlclient as tl
import vm

TLUSBD = os.environ["TLUSBD"]
VM_DIR = os.path.join(os.environ["TL_BUILD_DIR"], "vm")
TEST_DEVICES = (vm.KEYBOARD, vm.STICK, vm.GADGET, vm.AUDIO, vm.UAS)
TEST_DEVICE_IDS = ["keyboard", "stick", "gadget", "audio", "uas"]


@pytest.fixture(scope="module")
def guest():
    g = vm.Guest(VM_DIR)
    try:
        g.start()
        print(f"test bed booted in {g.boot_seconds:.1f} s ({' '.join(g.accel)})")
        yield g
    finally:
        g.close()


def info(message):
    # The daemon's -r stream: time text, the level name padded to 11 characters, the message.
    return re.compile(r"^.* LOG_INFO    " + re.escape(message) + "$", re.M)


def device_address(name):
    # Every digit of the sysfs name, in order, at most 15 of them; saturating at 32 bits.
    digits = re.sub(r"\D", "", name)[:15]
    return min(int(digits), 0xFFFFFFFF)


def found_message(device):
    """The line the daemon logs for a device it shares, from what the guest's sysfs says."""
    speed = {"1.5": "Low", "12": "Full", "480": "High"}.get(device["speed"], "Super")
    manufacturer = device["manufacturer"][:63].replace("_", " ") or "0x" + device["vendor"]
    product = device["product_text"][:63] or "0x" + device["product"]
    return (f"Found {speed} speed device [{device['vendor']}:{device['product']}] "
            f"\"{manufacturer}, {product}\" at address {device_address(device['name'])}")


def stick_disk(g):
    status, output = g.run("for b in /sys/block/sd*; do case $(readlink -f $b) in "
                           f"*/{vm.STICK['name']}/*) echo ${{b##*/}} ;; esac; done")
    return output.strip() if status == 0 and output.strip() else None


def test_guest_boots_under_software_emulation(guest):
    assert "TLVM BOOT kernel=" in guest.console()
    kvm = guest.qmp.execute("query-kvm")
    assert not kvm["enabled"], kvm


@pytest.mark.parametrize("ids", [vm.HUB, *TEST_DEVICES], ids=["hub", *TEST_DEVICE_IDS])
def test_guest_has_the_device(guest, ids):
    device = guest.device(ids)
    assert device is not None, f"{ids} missing from {guest.devices()}"
    assert (device["name"], device["speed"]) == (ids["name"], ids["speed"])
    for key in ("serial", "manufacturer"):
        if key in ids:
            assert device[key] == ids[key]
    assert device["driver"] == "usb"


def test_keyboard_sits_behind_the_hub(guest):
    hub, keyboard = guest.device(vm.HUB), guest.device(vm.KEYBOARD)
    assert hub["device_class"] == "09"
    assert keyboard["path"].startswith(hub["path"] + "/")


@pytest.mark.parametrize("ids", [vm.AUDIO, vm.UAS], ids=["audio", "uas"])
def test_no_kernel_driver_takes_the_device_the_daemon_drives_alone(guest, ids):
    device = guest.device(ids)
    interfaces = guest.check(f"ls -d /sys/bus/usb/devices/{device['name']}:*").split()
    assert interfaces
    for interface in interfaces:
        status, _ = guest.run(f"test -e {interface}/driver")
        assert status != 0, f"{interface} has a kernel driver"


def test_gadget_is_configured_on_dummy_hcd(guest):
    gadget = guest.device(vm.GADGET)
    assert "/dummy_hcd.0/" in gadget["path"]
    assert guest.check("tlvm_gadget").split() == ["udc=dummy_udc.0", "state=configured"]
    # SourceSink's interface: vendor-specific class, bulk source and sink at least.
    interface = f"/sys/bus/usb/devices/{gadget['name']}:1.0"
    assert guest.check(f"cat {interface}/bInterfaceClass").strip() == "ff"
    endpoints = guest.check(f"cat {interface}/ep_*/type").split()
    assert endpoints.count("Bulk") >= 2, endpoints


def test_stick_holds_the_pattern(guest):
    guest.wait_guest(lambda g: stick_disk(g) is not None, 60, "the stick's disk")
    disk = stick_disk(guest)
    sectors = [0, 1, 4097, vm.STICK_SECTORS - 1]
    output = guest.check(f"for n in {' '.join(map(str, sectors))}; do "
                         f"dd if=/dev/{disk} bs=512 skip=$n count=1 2>/dev/null | md5sum; done")
    read = [line.split()[0] for line in output.splitlines()]
    assert read == [hashlib.md5(vm.stick_sector(n)).hexdigest() for n in sectors]
    size = guest.check(f"cat /sys/block/{disk}/size").strip()
    assert int(size) == vm.STICK_SECTORS


def test_keys_sent_through_the_monitor_reach_the_keyboard(guest):
    keyboard = guest.device(vm.KEYBOARD)
    event = guest.check(f"ls -d /sys/bus/usb/devices/{keyboard['name']}:1.0/*/input/input*/event*")
    node = "/dev/input/" + event.split()[0].rsplit("/", 1)[1]
    guest.check(f"rm -f /tmp/keys; (timeout 60 cat {node} >/tmp/keys & echo $! >/tmp/keys.pid)")
    key_a_down = False
    deadline = time.monotonic() + 60
    while not key_a_down and time.monotonic() < deadline:
        guest.sendkey("a")
        raw = bytes.fromhex("".join(guest.check("od -An -tx1 -v /tmp/keys").split()))
        # struct input_event on x86-64: 16 bytes of time, type, code, value.
        for at in range(0, len(raw) - 23, 24):
            kind, code, value = struct.unpack_from("<HHi", raw, at + 16)
            key_a_down |= (kind, code, value) == (1, 30, 1)  # EV_KEY, KEY_A, pressed
    guest.run("kill $(cat /tmp/keys.pid)")
    assert key_a_down, "no KEY_A press arrived from the keyboard"


def test_daemon_runs_in_the_guest(guest):
    guest.wait_console("Tessaralink USB Server is running...press CTRL-C to stop",
                       what="the daemon's running line")
    log = guest.daemon_log()
    assert re.search(r"^.* LOG_INFO    >>> Starting Tessaralink USB Server v4\.5\.0 "
                     r"\(Built: .+, .+\)<<<$", log, re.M)
    assert info("Using configuration /etc/tlusbd.conf").search(log)
    guest.check("[ ! -e /run/tlusbd.rc ] && kill -0 $(cat /run/tlusbd.pid)",
                what="the daemon process")


def test_a_sanitizer_build_runs_with_its_options_in_the_guest(guest):
    linked = subprocess.run(["ldd", TLUSBD], capture_output=True, text=True).stdout
    assert ("TLVM SANITIZED " in guest.console()) == ("libasan.so" in linked)


def test_daemon_port_is_forwarded_to_loopback(guest):
    guest.wait_console("Tessaralink USB Server is running", what="the daemon's running line")
    listening = re.search(rf":{vm.GUEST_DAEMON_PORT}\s",
                          guest.check("netstat -ltn"))
    if listening:
        # The daemon owns the port: a connection through the forward stays open.
        with socket.create_connection(("127.0.0.1", guest.port), timeout=30) as s:
            s.settimeout(3)
            try:
                assert s.recv(1) != b"", "the forwarded connection was closed at once"
            except socket.timeout:
                pass
        return
    # Nothing listens yet: a listener of the guest's own shows that the forward works.
    guest.check(f"(echo tlvm-forward | nc -l -p {vm.GUEST_DAEMON_PORT} >/dev/null 2>&1 &)")
    received = b""
    deadline = time.monotonic() + 60
    while b"tlvm-forward\n" not in received and time.monotonic() < deadline:
        with socket.create_connection(("127.0.0.1", guest.port), timeout=30) as s:
            s.settimeout(10)
            received = b""
            try:
                while chunk := s.recv(100):
                    received += chunk
            except socket.timeout:
                pass
        time.sleep(0.2)
    assert received == b"tlvm-forward\n"


def test_daemon_finds_every_test_device(guest):
    for ids in TEST_DEVICES:
        guest.wait_log(info(found_message(guest.device(ids))), what=f"the daemon finding {ids}")
    # Hubs, root hubs among them, are never shared.
    assert len(re.findall(r" LOG_INFO    Found ", guest.daemon_log())) == len(TEST_DEVICES)


def test_daemon_claims_the_configured_hub_port(guest):
    # The configuration's ClaimPort=112 names port 2 of hub 1-1 (hub number 11).
    guest.wait_log(info(f"Claiming port 2 on hub /sys/bus/usb/devices/{vm.HUB['name']}"))


# --- clients through the forwarded port ---------------------------------------------------------
#
# The tests below drive the devices from the host: `user` takes them into use, `observer` only
# watches the broadcasts. Slirp makes every host connection come from 10.0.2.2.

HOST_AS_SEEN_BY_GUEST = "10.0.2.2"
SPEEDS = {"1.5": tl.SPEED_LOW, "12": tl.SPEED_FULL, "480": tl.SPEED_HIGH}
WAIT = 30
_tags = itertools.count(1000)


class Peer:
    """A test client with its hello reply."""

    def __init__(self, g, name, text2):
        self.name, self.text2 = name, text2
        self.client = tl.Client("127.0.0.1", g.port, timeout=WAIT, auto_keepalive=True)
        self.hello = self.client.hello(name, text2, timeout=WAIT)

    def ask(self, request):
        """Sends a device request with tags of its own and returns the reply that echoes them."""
        n = next(_tags)
        request.tags = (n, n, n, n, n)
        return self.client.reply_to(request, WAIT)

    def info(self, address, state):
        """The next MSG_DEVICE_INFO broadcast for the device in that state."""
        return tl.DeviceInfo(self.client.wait_message(
            lambda m: m.type == tl.MSG_DEVICE_INFO and m.tags == tl.NO_TAGS
            and tl.DeviceInfo(m).address == address and tl.DeviceInfo(m).state == state,
            WAIT, f"device info for {address} in state {state}"))

    def unbound(self, address):
        message = self.client.wait_message(
            lambda m: m.type == tl.MSG_DEVICE_UNBOUND and m.address == address, WAIT,
            f"device {address} unbound")
        assert message.tags == tl.NO_TAGS
        return tl.device_unbound_reason(message)

    def served(self):
        """An echo comes back, and nothing but broadcasts came before it."""
        n = next(_tags)
        self.client.send(tl.echo((n, n, n, n, n)))
        self.client.wait_message(lambda m: m.type == tl.MSG_ECHO_REPLY and m.tags[0] == n, WAIT)
        stray = self.client.take_backlog(lambda m: m.type != tl.MSG_DEVICE_INFO)
        assert not stray, stray

    def close(self):
        self.client.close()


@pytest.fixture(scope="module")
def peers(guest):
    guest.wait_console("Tessaralink USB Server is running", what="the daemon's running line")
    for ids in TEST_DEVICES:
        guest.wait_log(info(found_message(guest.device(ids))), what=f"the daemon finding {ids}")
    made = []
    try:
        made.append(Peer(guest, "tlvm-user", "user second text"))
        made.append(Peer(guest, "tlvm-observer", "observer second text"))
        yield made
    finally:
        for p in made:
            p.close()


@pytest.fixture
def user(peers):
    # Broadcasts of earlier tests must not answer this test's waits.
    peers[0].client.drain(0)
    peers[0].client.take_backlog()
    return peers[0]


@pytest.fixture
def observer(peers):
    peers[1].client.drain(0)
    peers[1].client.take_backlog()
    return peers[1]


def guest_descriptors(g, device):
    output = g.check(f"od -An -tx1 -v /sys/bus/usb/devices/{device['name']}/descriptors")
    return bytes.fromhex("".join(output.split()))


def released_line(address, device, surprise=""):
    return re.compile(r"^.* LOG_INFO    Device %d \[%s:%s\] %sUNBOUND from connection \d+$"
                      % (address, device["vendor"], device["product"], surprise), re.M)


def descriptor_summary(raw):
    """bNumConfigurations, bNumInterfaces, and the first interface's class triple."""
    interface = next((d for kind, d in tl.descriptor_list(raw[27:]) if kind == 4), bytes(9))
    return raw[17], raw[22], interface[5], interface[6], interface[7]


def expected_speed(device):
    return SPEEDS.get(device["speed"], tl.SPEED_SUPER)


@contextlib.contextmanager
def in_use(g, user, observer, ids):
    """The device taken into use by `user` and given back at the end."""
    address = device_address(ids["name"])
    user.client.send(tl.use_device(address))
    reply = user.client.wait_message(tl.MSG_USE_DEVICE_REPLY, WAIT)
    use = tl.UseDeviceReply(reply)
    assert (reply.address, reply.tags, use.result) == (address, tl.NO_TAGS, tl.BIND_OK), (
        use.result, g.daemon_log()[-3000:])
    for p in (user, observer):
        p.info(address, tl.DEVICE_IN_USE)
    try:
        yield use
    finally:
        if any(d["name"] == ids["name"] for d in g.devices()):
            user.client.send(tl.stop_using_device(address))
            assert user.unbound(address) == tl.UNBOUND_RELEASED
            for p in (user, observer):
                p.info(address, tl.DEVICE_AVAILABLE)


def test_list_devices_describes_every_test_device(guest, user):
    user.client.send(tl.list_devices(tags=(7, 0, 0, 0, 0)))
    answers = [user.client.wait_message(lambda m: m.tags == (7, 0, 0, 0, 0), WAIT)
               for _ in TEST_DEVICES]
    user.client.drain(1)
    assert not user.client.take_backlog(lambda m: m.tags == (7, 0, 0, 0, 0))
    by_address = {}
    for message in answers:
        assert (message.type, message.address) == (tl.MSG_DEVICE_INFO, 0), message
        described = tl.DeviceInfo(message)
        by_address[described.address] = described
    assert sorted(by_address) == sorted(device_address(d["name"]) for d in TEST_DEVICES)
    for ids in TEST_DEVICES:
        device = guest.device(ids)
        described = by_address[device_address(ids["name"])]
        assert (described.vendor_id, described.product_id) == (
            int(device["vendor"], 16), int(device["product"], 16))
        assert described.manufacturer == device["manufacturer"][:63].replace("_", " ")
        assert described.product == device["product_text"][:63]
        assert described.serial == device["serial"][:127]
        assert described.state == tl.DEVICE_AVAILABLE
        assert not described.has_user() and described.nickname == ""
        assert described.hide_client_info == 0
        assert (described.num_configurations, described.num_interfaces,
                described.interface_class, described.interface_subclass,
                described.interface_protocol) == descriptor_summary(
                    guest_descriptors(guest, device))


@pytest.mark.parametrize("ids", TEST_DEVICES, ids=TEST_DEVICE_IDS)
def test_use_reply_carries_the_descriptors_and_everyone_sees_the_user(guest, user, observer,
                                                                      ids):
    device = guest.device(ids)
    address = device_address(ids["name"])
    raw = guest_descriptors(guest, device)
    user.client.send(tl.use_device(address))
    reply = user.client.wait_message(tl.MSG_USE_DEVICE_REPLY, WAIT)
    use = tl.UseDeviceReply(reply)
    assert (reply.address, reply.tags, use.result) == (address, tl.NO_TAGS, tl.BIND_OK)
    assert use.speed == expected_speed(device)
    assert use.descriptors == raw + bytes(tl.DESCRIPTOR_BLOCK_SIZE - len(raw))
    assert use.product == device["product_text"][:121]
    assert use.serial == device["serial"]
    assert use.server_serial == user.hello.serial
    for p in (user, observer):
        seen = p.info(address, tl.DEVICE_IN_USE)
        assert seen.user_uuid == user.hello.connection_uuid
        assert seen.user_name == user.name and seen.user_text2 == user.text2
        assert seen.user_ipv4_text == HOST_AS_SEEN_BY_GUEST and not any(seen.user_ipv6)
    assert 0 <= tl.use_time_seconds(user.ask(tl.device_use_time(address))) < 600
    # Only the user drives the device; a second use is not answered.
    refused = observer.ask(tl.bulk_transfer(address, 0x81, 64))
    # The refusal has the layout of the reply: the status, then the data field zeroed.
    assert refused.payload == struct.pack("<i", -tl.ENODEV) + bytes(64)
    observer.client.send(tl.use_device(address))
    observer.served()
    user.client.send(tl.stop_using_device(address))
    assert user.unbound(address) == tl.UNBOUND_RELEASED
    for p in (user, observer):
        seen = p.info(address, tl.DEVICE_AVAILABLE)
        assert not seen.has_user()
    guest.wait_log(released_line(address, device), what="the release line")


def test_keyboard_control_requests(guest, user, observer):
    with in_use(guest, user, observer, vm.KEYBOARD) as use:
        reply = user.ask(tl.get_descriptor(111, 1, length=18))
        control = tl.ControlReply(reply)
        assert reply.size == 16 + 18 and control.setup == tl.setup_packet(0x80, 6, 0x100, 0, 18)
        assert (control.status, control.length) == (0, 18)
        assert control.data == use.descriptors[:18]
        total = struct.unpack_from("<H", use.descriptors, 18 + 2)[0]
        control = tl.ControlReply(user.ask(tl.get_descriptor(111, 2, length=255)))
        assert (control.status, control.data) == (0, use.descriptors[18:18 + total])
        # GET_STATUS of the device: two bytes.
        control = tl.ControlReply(user.ask(tl.device_control(111, 0x80, 0, 0, 0, 2)))
        assert (control.status, control.length) == (0, 2)


def _report_keys(reply):
    bulk = tl.BulkReply(reply)
    assert bulk.result == 8 and reply.size == 12, reply
    return set(bulk.data[2:]) - {0}


def test_keyboard_interrupt_in_returns_a_key_pressed_in_the_monitor(guest, user, observer):
    key_a = 0x04  # HID usage of the A key
    with in_use(guest, user, observer, vm.KEYBOARD):
        pressed = released = False
        deadline = time.monotonic() + 90
        while not (pressed and released) and time.monotonic() < deadline:
            n = next(_tags)
            user.client.send(tl.bulk_transfer(111, 0x81, 8, urb_type=tl.URB_TYPE_INTERRUPT,
                                              tags=(n,) * 5))
            if not pressed:
                guest.sendkey("a")
            keys = _report_keys(user.client.wait_message(lambda m: m.tags == (n,) * 5, 60))
            pressed |= key_a in keys
            released = pressed and not keys
        assert pressed and released
        # Nothing is pressed now: an interrupt transfer waits until the endpoint is aborted.
        n = next(_tags)
        user.client.send(tl.bulk_transfer(111, 0x81, 8, urb_type=tl.URB_TYPE_INTERRUPT,
                                          tags=(n,) * 5))
        user.client.drain(1)
        assert not user.client.take_backlog(lambda m: m.tags == (n,) * 5)
        aborted = user.ask(tl.abort_endpoint(111, 0x81))
        assert (aborted.type, aborted.payload) == (tl.MSG_ABORT_ENDPOINT_REPLY, bytes(4))
        pending = user.client.wait_message(lambda m: m.tags == (n,) * 5, WAIT)
        assert pending.size == 12 and tl.result_of(pending) == -errno.ENOENT
        # (The emulated keyboard stalls CLEAR_FEATURE(ENDPOINT_HALT); the gadget's sink shows
        # clear halt.)
        for request, reply_type in ((tl.endpoint_recovery(111, 0x81),
                                     tl.MSG_ENDPOINT_RECOVERY_REPLY),
                                    (tl.reset_endpoint(111, 0x81), tl.MSG_RESET_ENDPOINT_REPLY)):
            reply = user.ask(request)
            assert (reply.type, reply.payload) == (reply_type, bytes(4)), reply


CBW_SIGNATURE, CSW_SIGNATURE = 0x43425355, 0x53425355


class BulkOnly:
    """SCSI commands over the stick's bulk-only transport, through the daemon."""

    def __init__(self, user, use):
        endpoints = tl.endpoint_descriptors(use.descriptors)
        self.user = user
        self.ep_in = next(e["address"] for e in endpoints if e["address"] & 0x80)
        self.ep_out = next(e["address"] for e in endpoints if not e["address"] & 0x80)
        self.tag = 0

    def command(self, cdb, read=0, write=b""):
        """Returns (CSW status, data read)."""
        self.tag += 1
        cbw = struct.pack("<IIIBBB", CBW_SIGNATURE, self.tag, read or len(write),
                          0x80 if read else 0, 0, len(cdb)) + cdb.ljust(16, b"\0")
        assert tl.BulkReply(self.user.ask(tl.bulk_transfer(22, self.ep_out, data=cbw))).result == 31
        data = b""
        if read:
            data = tl.BulkReply(self.user.ask(tl.bulk_transfer(22, self.ep_in, read))).data
        elif write:
            sent = tl.BulkReply(self.user.ask(tl.bulk_transfer(22, self.ep_out, data=write)))
            assert sent.result == len(write)
        csw = tl.BulkReply(self.user.ask(tl.bulk_transfer(22, self.ep_in, 13)))
        assert csw.result == 13
        signature, tag, _, status = struct.unpack("<IIIB", csw.data)
        assert (signature, tag) == (CSW_SIGNATURE, self.tag)
        return status, data

    def ready(self):
        # The reset of the capture leaves a unit attention behind: sense clears it.
        for _ in range(5):
            if self.command(bytes(6))[0] == 0:
                return
            self.command(bytes([3, 0, 0, 0, 18, 0]), read=18)
        raise AssertionError("the stick never became ready")

    def read(self, lba, count):
        status, data = self.command(struct.pack(">BBIBHB", 0x28, 0, lba, 0, count, 0),
                                    read=count * vm.SECTOR_SIZE)
        assert status == 0
        return data

    def write(self, lba, data):
        status, _ = self.command(struct.pack(">BBIBHB", 0x2A, 0, lba, 0,
                                             len(data) // vm.SECTOR_SIZE, 0), write=data)
        assert status == 0


def test_stick_reads_and_writes_sectors_through_bulk_only_transport(guest, user, observer):
    lba = 12000
    new = (b"TLVM-WRITTEN-THROUGH-TLUSBD" + bytes(range(256)) * 2)[:vm.SECTOR_SIZE]
    with in_use(guest, user, observer, vm.STICK) as use:
        disk = BulkOnly(user, use)
        disk.ready()
        assert disk.read(4097, 2) == vm.stick_sector(4097) + vm.stick_sector(4098)
        assert disk.read(1, 1) == vm.stick_sector(1)
        disk.write(lba, new)
        with open(guest.stick_image(), "rb") as image:
            image.seek(lba * vm.SECTOR_SIZE)
            assert image.read(vm.SECTOR_SIZE) == new
        assert disk.read(lba - 1, 3) == vm.stick_sector(lba - 1) + new + vm.stick_sector(lba + 1)
    # AutoAttachToKernel=1: once released, the stick's interface is the kernel's again.
    interface = f"/sys/bus/usb/devices/{vm.STICK['name']}:1.0/driver"
    guest.wait_guest(lambda g: g.run(f"test -e {interface}")[0] == 0, 60,
                     "usb-storage to take the released stick again")
    assert "to usb bind" not in guest.daemon_log()


def source_pattern(length, max_packet=512):
    # SourceSink's pattern 1: every max-packet piece counts 0, 1, ... 62, 0, ...
    return bytes((i % max_packet) % 63 for i in range(length))


SOURCE_BUFFER = 4096  # the gadget's bulk_buflen: each read takes one whole source buffer


def test_gadget_source_sink_and_device_control(guest, user, observer):
    gadget = guest.device(vm.GADGET)
    with in_use(guest, user, observer, vm.GADGET) as use:
        endpoints = tl.endpoint_descriptors(use.descriptors)
        source = next(e for e in endpoints if e["address"] & 0x80 and e["attributes"] == 2)
        sink = next(e for e in endpoints if not e["address"] & 0x80 and e["attributes"] == 2)
        pattern = source_pattern(SOURCE_BUFFER, source["max_packet"])

        def from_source():
            reply = user.ask(tl.bulk_transfer(31, source["address"], SOURCE_BUFFER))
            assert reply.size == 4 + SOURCE_BUFFER
            bulk = tl.BulkReply(reply)
            assert (bulk.result, bulk.data == pattern) == (SOURCE_BUFFER, True)

        def to_sink(data):
            reply = user.ask(tl.bulk_transfer(31, sink["address"], data=data))
            assert reply.size == 4
            return tl.result_of(reply)

        from_source()
        assert to_sink(pattern) == SOURCE_BUFFER
        assert to_sink(pattern[:1000]) == 1000
        # The sink halts its endpoint on a buffer that breaks the pattern; clear halt mends it.
        assert to_sink(b"\xAA" * SOURCE_BUFFER) == SOURCE_BUFFER
        assert to_sink(pattern) == -errno.EPIPE
        reply = user.ask(tl.clear_halt(31, sink["address"]))
        assert (reply.type, reply.payload) == (tl.MSG_CLEAR_HALT_REPLY, bytes(4))
        assert to_sink(pattern) == SOURCE_BUFFER

        reply = user.ask(tl.reset_endpoint(31, source["address"]))
        assert (reply.type, reply.payload) == (tl.MSG_RESET_ENDPOINT_REPLY, bytes(4))
        from_source()

        # Set configuration 1 with interface 0 at alternate setting 0: answered with type 23.
        reply = user.ask(tl.set_configuration(31, 1, [0]))
        assert (reply.type, reply.payload) == (tl.MSG_RESET_DEVICE_REPLY, bytes(4))
        assert guest.check(f"cat /sys/bus/usb/devices/{gadget['name']}/bConfigurationValue"
                           ).strip() == "1"
        from_source()
        reply = user.ask(tl.reset_device(31))
        assert (reply.type, reply.payload) == (tl.MSG_RESET_DEVICE_REPLY, bytes(4))
        from_source()

        # SET_CONFIGURATION as a control request is carried out through usbfs's own call.
        config_file = f"/sys/bus/usb/devices/{gadget['name']}/bConfigurationValue"
        control = tl.ControlReply(user.ask(tl.device_control(31, 0x00, 9, 0)))
        assert control.status == 0
        assert guest.check(f"cat {config_file}").strip() == ""
        control = tl.ControlReply(user.ask(tl.device_control(31, 0x00, 9, 1)))
        assert control.status == 0
        assert guest.check(f"cat {config_file}").strip() == "1"
        from_source()


AUDIO_ADDRESS = device_address(vm.AUDIO["name"])
SET_INTERFACE = (0x01, 11)  # bmRequestType (standard, to an interface), bRequest


def audio_samples(length):
    # 16-bit stereo frames (4 bytes each) of two ramps.
    return b"".join(struct.pack("<hh", (i * 97) % 32768, -((i * 89) % 32768))
                    for i in range(length // 4))


def test_audio_takes_isochronous_out_in_both_request_forms(guest, user, observer):
    with in_use(guest, user, observer, vm.AUDIO) as use:
        streaming = [e for e in tl.endpoint_descriptors(use.descriptors, alternate=1)
                     if e["attributes"] & 3 == 1 and not e["address"] & 0x80]
        assert streaming, "no isochronous OUT endpoint on an alternate setting 1"
        sink = streaming[0]
        # Alternate setting 0 of the streaming interface has no endpoint: choose the one with it.
        assert not tl.endpoint_descriptors(use.descriptors, sink["interface"], alternate=0)
        chosen = tl.ControlReply(user.ask(tl.device_control(
            AUDIO_ADDRESS, *SET_INTERFACE, w_value=1, w_index=sink["interface"])))
        assert (chosen.status, chosen.length) == (0, 0)
        packet = sink["max_packet"] & 0x7FF  # one frame's worth of samples
        lengths = [packet] * 16
        data = audio_samples(sum(lengths))
        for packed in (False, True):
            reply = user.ask(tl.iso_transfer(AUDIO_ADDRESS, sink["address"], lengths, data=data,
                                             packed=packed))
            # OUT replies carry no data, so what was sent does not fit the packed form's room of
            # no bytes: both forms are answered in the unpacked layout, descriptors only.
            assert (reply.type, reply.size) == (tl.MSG_ISO_TRANSFER_REPLY, 12 + 12 * len(lengths))
            answer = tl.IsoReply(reply, len(lengths))
            assert (answer.result, answer.error_count, answer.reserved) == (sum(lengths), 0, 0)
            assert answer.packets == [(n, n, 0) for n in lengths]
        # More packets than one URB takes: the transfer goes out as several URBs, answered once.
        lengths = [packet] * 200
        reply = user.ask(tl.iso_transfer(AUDIO_ADDRESS, sink["address"], lengths,
                                         data=audio_samples(sum(lengths))))
        answer = tl.IsoReply(reply, len(lengths))
        assert (answer.result, answer.error_count) == (sum(lengths), 0)
        assert answer.packets == [(n, n, 0) for n in lengths]
        # Back to the setting without bandwidth.
        chosen = tl.ControlReply(user.ask(tl.device_control(
            AUDIO_ADDRESS, *SET_INTERFACE, w_value=0, w_index=sink["interface"])))
        assert chosen.status == 0


UAS_ADDRESS = device_address(vm.UAS["name"])
UAS_PIPES = {1: "command", 2: "status", 3: "data_in", 4: "data_out"}  # pipe usage ids
COMMAND_IU, SENSE_IU = 0x01, 0x03
GOOD, CHECK_CONDITION = 0x00, 0x02


def uas_pipes(descriptors):
    """Endpoint address of each UAS pipe, from the pipe usage descriptor after each endpoint."""
    pipes, endpoint = {}, None
    for kind, d in tl.descriptor_list(descriptors[18:]):
        if kind == 5:
            endpoint = d[2]
        elif kind == 0x24 and endpoint is not None and len(d) >= 3 and d[2] in UAS_PIPES:
            pipes[UAS_PIPES[d[2]]] = endpoint
    return pipes


class Uas:
    """SCSI commands to the UAS disk through the daemon: a command IU on the command pipe, the
    data and the sense IU on the stream whose id is the command's tag."""

    def __init__(self, user, use):
        self.user = user
        self.pipes = uas_pipes(use.descriptors)
        assert sorted(self.pipes) == sorted(UAS_PIPES.values()), self.pipes

    def stream_endpoints(self):
        return [self.pipes[p] for p in ("status", "data_in", "data_out")]

    def submit(self, request):
        n = next(_tags)
        request.tags = (n,) * 5
        self.user.client.send(request)
        return request.tags

    def answer(self, tags):
        return tl.BulkReply(self.user.client.wait_message(
            lambda m: m.type == tl.MSG_BULK_TRANSFER_REPLY and m.tags == tags, WAIT))

    def start(self, tag, cdb, read=0, write=b""):
        """Queues the sense IU and the data on stream `tag`, then the command; returns what to
        collect with finish."""
        status = self.submit(tl.bulk_transfer(UAS_ADDRESS, self.pipes["status"], 64,
                                              stream=tag))
        data, pipe = None, self.pipes["data_in" if read else "data_out"]
        if read:
            data = self.submit(tl.bulk_transfer(UAS_ADDRESS, pipe, read, stream=tag))
        elif write:
            data = self.submit(tl.bulk_transfer(UAS_ADDRESS, pipe, data=write, stream=tag))
        # Command IU: id, reserved, tag, task attribute, reserved, additional CDB length,
        # reserved, LUN 0, then the CDB in 16 bytes.
        iu = struct.pack(">BBHBBBB8s16s", COMMAND_IU, 0, tag, 0, 0, 0, 0, bytes(8), cdb)
        command = self.submit(tl.bulk_transfer(UAS_ADDRESS, self.pipes["command"], data=iu))
        return tag, status, (data, pipe), command, read or len(write)

    def finish(self, started):
        """(SCSI status, sense data, data read) of a started command."""
        tag, status, (data, pipe), command, length = started
        assert self.answer(command).result == 32
        sense = self.answer(status)
        assert sense.result >= 16, sense.result
        iu, _, iu_tag, _, scsi_status = struct.unpack_from(">BBHHB", sense.data)
        assert (iu, iu_tag) == (SENSE_IU, tag)
        sense_length = struct.unpack_from(">H", sense.data, 14)[0]
        moved = b""
        if data and scsi_status == GOOD:
            reply = self.answer(data)
            assert reply.result == length
            moved = reply.data
        elif data:
            # A failed command moves no data: the device may end its transfer empty or leave it
            # waiting, and an abort of the endpoint ends it then.
            aborted = self.user.ask(tl.abort_endpoint(UAS_ADDRESS, pipe))
            assert tl.result_of(aborted) == 0
            assert self.answer(data).result <= 0
        return scsi_status, sense.data[16:16 + sense_length], moved

    def command(self, tag, cdb, read=0, write=b""):
        return self.finish(self.start(tag, cdb, read, write))

    def ready(self):
        # The reset of the capture leaves a unit attention behind; the sense IU carries it.
        for _ in range(5):
            if self.command(1, bytes(6))[0] == GOOD:
                return
        raise AssertionError("the UAS disk never became ready")


def rw10(opcode, lba, count):
    return struct.pack(">BBIBHB", opcode, 0, lba, 0, count, 0)


def test_uas_disk_reads_and_writes_over_bulk_streams(guest, user, observer):
    lba = 1500
    new = (b"TLVM-UAS-WRITTEN-THROUGH-TLUSBD" + bytes(range(256)) * 4)[:2 * vm.SECTOR_SIZE]
    with in_use(guest, user, observer, vm.UAS) as use:
        assert use.speed == tl.SPEED_SUPER
        disk = Uas(user, use)
        allocated = tl.result_of(user.ask(tl.alloc_streams(UAS_ADDRESS, 16,
                                                           disk.stream_endpoints())))
        assert allocated >= 4, allocated
        disk.ready()
        status, _, data = disk.command(2, bytes([0x12, 0, 0, 0, 36, 0]), read=36)  # INQUIRY
        assert status == GOOD and data[8:16] == b"QEMU    ", data
        status, _, data = disk.command(3, bytes([0x25]) + bytes(9), read=8)  # READ CAPACITY(10)
        assert status == GOOD
        assert struct.unpack(">II", data) == (vm.UAS_SECTORS - 1, vm.SECTOR_SIZE)
        # Two reads in flight at once: each one's data and status come on its own stream.
        first = disk.start(3, rw10(0x28, 7, 2), read=2 * vm.SECTOR_SIZE)
        second = disk.start(4, rw10(0x28, vm.UAS_SECTORS - 1, 1), read=vm.SECTOR_SIZE)
        assert disk.finish(second)[::2] == (GOOD, vm.uas_sector(vm.UAS_SECTORS - 1))
        assert disk.finish(first)[::2] == (GOOD, vm.uas_sector(7) + vm.uas_sector(8))
        status, _, _ = disk.command(2, rw10(0x2A, lba, 2), write=new)
        assert status == GOOD
        with open(guest.uas_image(), "rb") as image:
            image.seek(lba * vm.SECTOR_SIZE)
            assert image.read(len(new)) == new
        status, _, data = disk.command(1, rw10(0x28, lba - 1, 4), read=4 * vm.SECTOR_SIZE)
        assert (status, data) == (GOOD, vm.uas_sector(lba - 1) + new + vm.uas_sector(lba + 2))
        # A read past the end: CHECK CONDITION, ILLEGAL REQUEST in the sense data.
        status, sense, _ = disk.command(1, rw10(0x28, vm.UAS_SECTORS, 1), read=vm.SECTOR_SIZE)
        assert status == CHECK_CONDITION and sense[2] & 0x0F == 0x05, sense.hex()
        # Stream ids the endpoints were not given are answered, and the streams go on working.
        for stream in (allocated + 1, 0xFFFF, 0x10001, 0xFFFFFFFF):
            hostile_exchange(guest, user, tl.bulk_transfer(UAS_ADDRESS, disk.pipes["data_in"],
                                                           vm.SECTOR_SIZE, stream=stream))
        assert disk.command(1, bytes(6))[0] == GOOD
        freed = tl.result_of(user.ask(tl.free_streams(UAS_ADDRESS, disk.stream_endpoints())))
        assert freed == 0


def test_hub_port_status_of_the_keyboard_port(guest, user, observer):
    with in_use(guest, user, observer, vm.KEYBOARD):
        result, status = tl.port_status_of(user.ask(tl.port_status(111)))
        assert result == 4
        # Connected, enabled and powered; neither low nor high speed.
        assert (status & 0x0103, status & 0x0600) == (0x0103, 0), hex(status)
        # The same GET_STATUS as a hub class request: the daemon puts the port in wIndex.
        reply = user.ask(tl.hub_control(111, 0xA3, 0, 0, 0, 4))
        hub = tl.HubControlReply(reply)
        assert reply.size == 8 and hub.result == 4
        assert struct.unpack_from("<H", hub.field)[0] == status
        # The hub descriptor (not a port request): port count and power switching.
        hub = tl.HubControlReply(user.ask(tl.hub_control(111, 0xA0, 6, 0x2900, 0, 9)))
        assert hub.result >= 7 and hub.field[1] == 0x29 and hub.field[2] >= 2
        assert hub.field[3] & 3 == 1, "the hub switches port power per port"


def test_hub_port_power_cycles_the_keyboard_port(guest, user, observer):
    keyboard = guest.device(vm.KEYBOARD)
    mark = len(guest.daemon_log())
    user.client.send(tl.use_device(111))
    assert tl.UseDeviceReply(user.client.wait_message(tl.MSG_USE_DEVICE_REPLY, WAIT)).result == 1

    def power(word):
        reply = user.ask(tl.port_power(111, word))
        assert (reply.type, reply.payload) == (tl.MSG_PORT_POWER_REPLY, bytes(4)), reply

    def status():
        result, port = tl.port_status_of(user.ask(tl.port_status(111)))
        assert result == 4
        return port

    power(1)  # on already: stays on
    assert status() & 0x0103 == 0x0103
    power(256)  # only the low 8 bits count: off
    assert status() & 0x0100 == 0
    # The emulated hub reports the connection again once power is back; the kernel then
    # enumerates the keyboard anew, so its user loses it and everyone hears it gone and back.
    # The kernel's hub driver may get there first: it powers a port it owns on again when it
    # sees the device gone, and then this request comes from a client that no longer holds the
    # (new) device.
    reply = user.ask(tl.port_power(111, 1))
    assert reply.type == tl.MSG_PORT_POWER_REPLY
    if tl.result_of(reply) == -tl.ENODEV:
        assert info(f"Unmanaging device 111 [{keyboard['vendor']}:{keyboard['product']}]"
                    ).search(guest.daemon_log(), mark), reply
    else:
        assert reply.payload == bytes(4), reply
    assert user.unbound(111) == tl.UNBOUND_RELEASED
    for p in (user, observer):
        p.info(111, tl.DEVICE_REMOVED)
    gone = guest.wait_log(info(f"Unmanaging device 111 [{keyboard['vendor']}:"
                               f"{keyboard['product']}]"), start=mark)
    guest.wait_log(info(found_message(keyboard)), start=gone.end(),
                   what="the keyboard found again")
    for p in (user, observer):
        p.info(111, tl.DEVICE_AVAILABLE)
    guest.wait_guest(lambda g: g.device(vm.KEYBOARD) is not None, 60, "the keyboard back")


def test_a_second_client_kicks_the_user(guest, user, observer):
    gadget = guest.device(vm.GADGET)
    user.client.send(tl.use_device(31))
    assert tl.UseDeviceReply(user.client.wait_message(tl.MSG_USE_DEVICE_REPLY, WAIT)).result == 1
    for p in (user, observer):
        p.info(31, tl.DEVICE_IN_USE)
    observer.client.send(tl.stop_using_device(31))
    assert user.unbound(31) == tl.UNBOUND_KICKED
    for p in (user, observer):
        assert not p.info(31, tl.DEVICE_AVAILABLE).has_user()
    guest.wait_log(released_line(31, gadget), what="the kick's release line")
    # The kicker does not get the device by the kick; it takes it like any free device.
    observer.served()
    observer.client.send(tl.use_device(31))
    assert tl.UseDeviceReply(observer.client.wait_message(tl.MSG_USE_DEVICE_REPLY,
                                                          WAIT)).result == 1
    user.info(31, tl.DEVICE_IN_USE)
    observer.client.send(tl.stop_using_device(31))
    assert observer.unbound(31) == tl.UNBOUND_RELEASED
    user.info(31, tl.DEVICE_AVAILABLE)


def test_stick_unplug_and_plug_reach_the_guest(guest):
    guest.unplug_stick()
    guest.wait_guest(lambda g: g.device(vm.STICK) is None, 60, "the stick to leave the guest")
    guest.plug_stick()
    guest.wait_guest(lambda g: g.device(vm.STICK) is not None, 60, "the stick to come back")
    device = guest.device(vm.STICK)
    assert (device["name"], device["speed"], device["serial"]) == (
        vm.STICK["name"], vm.STICK["speed"], vm.STICK["serial"])


def test_daemon_notices_the_stick_unplugged_and_plugged_again(guest):
    stick = guest.device(vm.STICK)
    found = info(found_message(stick))
    guest.wait_log(found, what="the stick found")
    mark = len(guest.daemon_log())
    guest.unplug_stick()
    gone = guest.wait_log(
        info(f"Unmanaging device {device_address(stick['name'])} "
             f"[{stick['vendor']}:{stick['product']}]"), start=mark, what="the stick's removal")
    guest.plug_stick()
    guest.wait_log(found, start=gone.end(), what="the stick found again")


def test_unplugging_a_used_stick_releases_it_and_tells_everyone(guest, user, observer):
    stick = guest.device(vm.STICK)
    found = info(found_message(stick))
    guest.wait_log(found, what="the stick found")
    user.client.send(tl.use_device(22))
    assert tl.UseDeviceReply(user.client.wait_message(tl.MSG_USE_DEVICE_REPLY, WAIT)).result == 1
    mark = len(guest.daemon_log())
    guest.unplug_stick()
    assert user.unbound(22) == tl.UNBOUND_RELEASED
    for p in (user, observer):
        p.info(22, tl.DEVICE_REMOVED)
    released = guest.wait_log(released_line(22, stick, "SURPRISE "), start=mark)
    guest.wait_log(info(f"Unmanaging device 22 [{stick['vendor']}:{stick['product']}]"),
                   start=released.end(), what="the stick's removal after its release")
    guest.plug_stick()
    guest.wait_log(found, start=released.end(), what="the stick found again")
    observer.info(22, tl.DEVICE_AVAILABLE)


# --- hostile values from a client that holds the device --------------------------------------
#
# Every word a client chooses that picks a code path in the daemon, at values no sane client
# sends, against the gadget in use. Each request must be answered, in its reply type with its
# tags, and the daemon must go on serving (under the sanitizer tree's daemon: without a report).
# An abort of the endpoint byte follows each request, so that a transfer the device leaves
# waiting is ended too.

GADGET_ADDRESS = device_address(vm.GADGET["name"])
SOURCE, SINK = 0x81, 0x02  # SourceSink's bulk endpoints
MAX_REPLY_DATA = tl.MAX_FRAME_FIELD - 8 - tl.MESSAGE_HEADER_SIZE - 4
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error:")


def daemon_serves(g, peer):
    g.check("[ ! -e /run/tlusbd.rc ] && kill -0 $(cat /run/tlusbd.pid)", what="the daemon alive")
    peer.served()
    report = SANITIZER_REPORT.search(g.console())
    assert not report, g.console()[report.start():][:4000]


def bulk(endpoint, length=None, data=b"", **words):
    return lambda: tl.bulk_transfer(GADGET_ADDRESS, endpoint, length, data, **words)


def control(*setup, **fields):
    return lambda: tl.device_control(GADGET_ADDRESS, *setup, **fields)


HOSTILE_REQUESTS = {
    # Endpoint words: direction bits against the endpoint, no such endpoint, endpoint 0, bits
    # above the low byte.
    "in carrying data as if it were out": lambda: tl.Message(
        tl.MSG_BULK_TRANSFER, struct.pack("<IBII", SOURCE, 0, 3, 16) + bytes(16),
        address=GADGET_ADDRESS),
    "out to a missing endpoint": bulk(0x0F, data=source_pattern(512)),
    "in from a missing endpoint": bulk(0x8F, 512),
    "bulk in from endpoint 0": bulk(0x80, 64),
    "bulk out to endpoint 0": bulk(0x00, data=bytes(8)),
    "in with high bits in the endpoint word": bulk(0xFFFFFF00 | SOURCE, 512),
    "out with bit 8 in the endpoint word": bulk(0x100 | SINK, data=source_pattern(512)),
    "every flag bit": bulk(SOURCE, 512, flags=0xFF),
    "interrupt type on a bulk endpoint": bulk(SOURCE, 512, urb_type=tl.URB_TYPE_INTERRUPT),
    "bulk type with high bits in its word": bulk(SOURCE, 512, urb_type=0xFFFFFF00 | 3),
    # Counts: beyond the largest reply, the largest reply, OUT lengths that disagree with the
    # data, nothing at all.
    "in of 4 GiB": bulk(SOURCE, 0xFFFFFFFF),
    "in of the largest reply": bulk(SOURCE, MAX_REPLY_DATA),
    "in of one byte past the largest reply": bulk(SOURCE, MAX_REPLY_DATA + 1),
    "out claiming 4 GiB": bulk(SINK, 0xFFFFFFFF, data=bytes(16)),
    "out claiming less than it carries": bulk(SINK, 1, data=bytes(16)),
    "in of nothing": bulk(SOURCE, 0),
    # Stream ids on endpoints that have no streams; 0 leaves the URB type byte at 0.
    "stream 0": bulk(SOURCE, 512, stream=0),
    "stream 1 on a device without streams": bulk(SOURCE, 512, stream=1),
    "stream with type byte 2": bulk(SOURCE, 512, stream=0x102),
    "stream out of range": bulk(SINK, data=source_pattern(512), stream=0xFFFFFFFF),
    "stream 65536": bulk(SOURCE, 512, stream=0x10000),
    # Interface and alternate numbers, configuration counts, stream and packet counts.
    "set interface 200": control(*SET_INTERFACE, w_value=0, w_index=200),
    "set alternate 200": control(*SET_INTERFACE, w_value=200, w_index=0),
    "set interface 0xFFFF alternate 0xFFFF": control(*SET_INTERFACE, w_value=0xFFFF,
                                                     w_index=0xFFFF),
    "configuration with alternate 200": lambda: tl.set_configuration(GADGET_ADDRESS, 1, [200]),
    "configuration with 255 interfaces": lambda: tl.set_configuration(GADGET_ADDRESS, 1, [0],
                                                                      count=255),
    "configuration with 17 interfaces": lambda: tl.set_configuration(GADGET_ADDRESS, 1, [0] * 16,
                                                                     count=17),
    "alloc of 4 G streams": lambda: tl.alloc_streams(GADGET_ADDRESS, 0xFFFFFFFF, [SOURCE]),
    "alloc with an endpoint count past the payload": lambda: tl.alloc_streams(
        GADGET_ADDRESS, 4, [SOURCE], count=0xFFFFFFFF),
    "free with an endpoint count past the payload": lambda: tl.free_streams(
        GADGET_ADDRESS, [SOURCE, SINK], count=1000),
    "iso on a bulk endpoint": lambda: tl.iso_transfer(GADGET_ADDRESS, SOURCE, [512] * 4),
    "iso with 4 G packets": lambda: tl.iso_transfer(GADGET_ADDRESS, SOURCE, [512],
                                                    count=0xFFFFFFFF),
    "iso with a total unlike its packets": lambda: tl.iso_transfer(GADGET_ADDRESS, SOURCE, [512],
                                                                   total=0xFFFFFFFF),
    "clear halt of every endpoint bit": lambda: tl.clear_halt(GADGET_ADDRESS, 0xFFFFFFFF),
    "reset of every endpoint bit": lambda: tl.reset_endpoint(GADGET_ADDRESS, 0xFFFFFFFF),
}

# A bulk request whose URB-type word is neither interrupt nor bulk is refused with -22, in each
# direction: the daemon must not let a byte the client chose pick how the transfer is cleaned up.
OTHER_URB_TYPES = {
    f"{name} type {direction}": (bulk(SOURCE, 512, urb_type=word) if direction == "in"
                                 else bulk(SINK, data=source_pattern(512), urb_type=word))
    for name, word in (("iso", tl.URB_TYPE_ISO), ("4", 4), ("0xff", 0xFF),
                       ("control in the low byte", 0x100 | tl.URB_TYPE_CONTROL),
                       ("control", tl.URB_TYPE_CONTROL))
    for direction in ("in", "out")
}


def hostile_exchange(g, peer, request):
    """Sends the request and an abort of its endpoint byte; returns the request's reply."""
    n, m = next(_tags), next(_tags)
    request.tags = (n,) * 5
    peer.client.send(request)
    endpoint = request.payload[0] if request.type in (tl.MSG_BULK_TRANSFER,
                                                      tl.MSG_BULK_STREAM_TRANSFER) else SOURCE
    peer.client.send(tl.abort_endpoint(request.address, endpoint, tags=(m,) * 5))
    reply_types = {tl.REPLY_TYPE[request.type]}
    if request.type == tl.MSG_ISO_TRANSFER_PACKED:
        reply_types.add(tl.MSG_ISO_TRANSFER_REPLY)
    reply = peer.client.wait_message(lambda r: r.type in reply_types and r.tags == request.tags,
                                     WAIT, f"the reply to {request!r}")
    peer.client.wait_message(lambda r: r.type == tl.MSG_ABORT_ENDPOINT_REPLY
                             and r.tags == (m,) * 5, WAIT, "the abort's reply")
    assert reply.address == request.address and len(reply.payload) >= 4, reply
    return reply


def test_hostile_device_requests_are_each_answered_and_the_daemon_survives(guest, user,
                                                                          observer):
    with in_use(guest, user, observer, vm.GADGET) as use:
        bulk_endpoints = {e["address"] for e in tl.endpoint_descriptors(use.descriptors)
                          if e["attributes"] == 2}
        assert {SOURCE, SINK} <= bulk_endpoints, bulk_endpoints
        for name, make in HOSTILE_REQUESTS.items():
            try:
                hostile_exchange(guest, user, make())
                daemon_serves(guest, user)
            except (AssertionError, vm.VmError, tl.Closed) as e:
                raise AssertionError(f"after {name!r}: {e}") from e
        # The device itself still works.
        tl.result_of(user.ask(tl.clear_halt(GADGET_ADDRESS, SINK)))
        reply = tl.BulkReply(user.ask(tl.bulk_transfer(GADGET_ADDRESS, SOURCE, SOURCE_BUFFER)))
        assert reply.result == SOURCE_BUFFER


def test_bulk_requests_of_other_urb_types_are_refused(guest, user, observer):
    refused_otherwise = {}
    with in_use(guest, user, observer, vm.GADGET):
        for name, make in OTHER_URB_TYPES.items():
            try:
                result = tl.result_of(hostile_exchange(guest, user, make()))
                daemon_serves(guest, user)
            except (AssertionError, vm.VmError, tl.Closed) as e:
                raise AssertionError(f"after {name!r}: {e}") from e
            if result != -tl.EINVAL:
                refused_otherwise[name] = result
    assert not refused_otherwise, f"answered otherwise than -22: {refused_otherwise}"


def test_ignoring_the_gadget_removes_it_and_unignoring_brings_it_back(guest, user, observer):
    gadget = guest.device(vm.GADGET)
    address = device_address(gadget["name"])
    mark = len(guest.daemon_log())
    observer.client.send(tl.ignore_device(int(gadget["vendor"], 16), int(gadget["product"], 16)))
    for p in (user, observer):
        p.info(address, tl.DEVICE_REMOVED)
    guest.wait_log(info(f"Unmanaging device {address} [{gadget['vendor']}:{gadget['product']}]"),
                   start=mark, what="the ignored gadget's removal")
    mark = len(guest.daemon_log())
    observer.client.send(tl.unignore_device(f"{int(gadget['vendor'], 16):x}/"
                                            f"{int(gadget['product'], 16):x}"))
    guest.wait_log(info(found_message(gadget)), start=mark, what="the gadget found by the rescan")
    for p in (user, observer):
        p.info(address, tl.DEVICE_AVAILABLE)


def test_ignoring_a_used_stick_takes_it_from_its_user(guest, user, observer):
    stick = guest.device(vm.STICK)
    address = device_address(stick["name"])
    guest.wait_log(info(found_message(stick)), what="the stick found")
    user.client.send(tl.use_device(address))
    assert tl.UseDeviceReply(user.client.wait_message(tl.MSG_USE_DEVICE_REPLY, WAIT)).result == 1
    mark = len(guest.daemon_log())
    observer.client.send(tl.ignore_device(int(stick["vendor"], 16), int(stick["product"], 16),
                                          stick["serial"]))
    assert user.unbound(address) == tl.UNBOUND_RELEASED
    for p in (user, observer):
        p.info(address, tl.DEVICE_REMOVED)
    guest.wait_log(released_line(address, stick, "SURPRISE "), start=mark)
    mark = len(guest.daemon_log())
    observer.client.send(tl.unignore_device(f"{int(stick['vendor'], 16):x}/"
                                            f"{int(stick['product'], 16):x}/{stick['serial']}"))
    guest.wait_log(info(found_message(stick)), start=mark, what="the stick found by the rescan")
    observer.info(address, tl.DEVICE_AVAILABLE)


def test_daemon_stops_cleanly(guest):
    status = guest.shutdown()
    assert status == "0", f"tlusbd ended with {status}" + guest.report()
    assert info(">>> Shutdown <<<").search(guest.daemon_log())
    assert "Stopping...\n" in guest.console()


def test_daemon_let_every_device_go_at_shutdown(guest):
    log = guest.daemon_log()
    after_last_find = log[log.rindex(" LOG_INFO    Found "):]
    for ids in TEST_DEVICES:
        message = (f"Unmanaging device {device_address(ids['name'])} "
                   f"[{ids['vendor']}:{ids['product']}]")
        assert info(message).search(after_last_find), message


def test_daemon_released_the_claimed_hub_at_shutdown(guest):
    hub = f"/sys/bus/usb/devices/{vm.HUB['name']}"
    assert info(f"Releasing all claimed ports on hub {hub}").search(guest.daemon_log())


def test_no_sanitizer_report_up_to_the_end(guest):
    # Leaks are reported at exit, after every other check.
    report = SANITIZER_REPORT.search(guest.console())
    assert not report, guest.console()[report.start():][:4000]
