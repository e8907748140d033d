"""Real USB: the built tlusbd inside a QEMU guest with a keyboard behind a hub, a storage stick
and a SourceSink gadget on dummy_hcd. One boot serves every test of this file.

Tests that need a part of the daemon that may not be built yet are gated on the log texts that
part writes: they run once the binary holds the text and are skipped (with the reason) before.
Tests run in file order: the daemon's start-up finds are counted before the stick is unplugged,
and the daemon is stopped before the checks of what it logged at shutdown.
"""

import hashlib
import os
import re
import socket
import struct
import time

import pytest

import vm

TLUSBD = os.environ["TLUSBD"]
VM_DIR = os.path.join(os.environ["TL_BUILD_DIR"], "vm")
TEST_DEVICES = (vm.KEYBOARD, vm.STICK, vm.GADGET)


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


def test_guest_boots_with_the_accelerator_it_has(guest):
    assert "TLVM BOOT kernel=" in guest.console()
    kvm = guest.qmp.execute("query-kvm")
    assert kvm["enabled"] == vm.kvm_usable(), kvm


@pytest.mark.parametrize("ids", [vm.HUB, vm.KEYBOARD, vm.STICK, vm.GADGET],
                         ids=["hub", "keyboard", "stick", "gadget"])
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


def test_daemon_finds_the_three_devices(guest):
    for ids in TEST_DEVICES:
        guest.wait_log(info(found_message(guest.device(ids))), what=f"the daemon finding {ids}")
    # Hubs, root hubs among them, are never shared.
    assert len(re.findall(r" LOG_INFO    Found ", guest.daemon_log())) == len(TEST_DEVICES)


def test_daemon_claims_the_configured_hub_port(guest):
    # The configuration's ClaimPort=112 names port 2 of hub 1-1 (hub number 11).
    guest.wait_log(info(f"Claiming port 2 on hub /sys/bus/usb/devices/{vm.HUB['name']}"))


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
