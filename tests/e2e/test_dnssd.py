"""DNS-SD advertisement of the real tlusbd with its built-in responder, seen by a multicast DNS
peer on the same link: daemons run in network namespaces of their own, joined to this one by a
bridge."""

import os
import shutil
import subprocess
import time
import uuid

import pytest

import mdns_peer
from private_network import enter_private_network
from tldaemon import Daemon, slow_factor

SLOW = slow_factor()
BRIDGE_ADDRESS = "198.18.77.254"

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("ip"),
                                reason="needs root and iproute2 for network namespaces")


def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


class Link:
    """A bridge in this namespace with an address of its own, and hosts behind it."""

    def __init__(self):
        self.tag = uuid.uuid4().hex[:6]
        self.bridge = "dnbr" + self.tag
        self.hosts = []
        ip("link", "add", self.bridge, "type", "bridge")
        ip("addr", "add", BRIDGE_ADDRESS + "/24", "dev", self.bridge)
        ip("link", "set", self.bridge, "up")

    def host(self, address):
        n = len(self.hosts)
        ns, outside = "dn-%s-%d" % (self.tag, n), "dnv%s%d" % (self.tag, n)
        ip("netns", "add", ns)
        ip("link", "add", outside, "type", "veth", "peer", "name", "eth0", "netns", ns)
        ip("link", "set", outside, "master", self.bridge, "up")
        ip("-n", ns, "addr", "add", address + "/24", "dev", "eth0")
        ip("-n", ns, "link", "set", "eth0", "up")
        ip("-n", ns, "link", "set", "lo", "up")
        self.hosts.append((ns, outside))
        return ns

    def close(self):
        for ns, outside in self.hosts:
            ip("link", "del", outside, check=False)
            ip("netns", "del", ns, check=False)
        ip("link", "del", self.bridge, check=False)


@pytest.fixture(scope="module", autouse=True)
def private_network():
    """This test process gets a network namespace of its own: its bridge cannot meet those of
    another run on the machine."""
    enter_private_network()


@pytest.fixture
def link(tmp_path):
    made = Link()
    yield made
    made.close()


def daemon_in(ns, tmp_path, address, config):
    """A tlusbd run inside `ns` (through a wrapper, so that the harness drives it as usual)."""
    wrapper = tmp_path / ("run-in-" + ns)
    real = os.environ["TLUSBD"]
    wrapper.write_text("#!/bin/sh\nexec ip netns exec %s %s \"$@\"\n" % (ns, real))
    wrapper.chmod(0o755)
    settings = {"UseAVAHI": "1", "UseAVAHIServiceFile": "0"}
    settings.update(config)
    d = Daemon(settings, program=str(wrapper))
    d.host = address
    return d


def wait_instances(expected_count, timeout=40.0):
    deadline = time.monotonic() + timeout * SLOW
    found = {}
    while time.monotonic() < deadline:
        found = mdns_peer.instances("_tlusb._tcp", BRIDGE_ADDRESS)
        if len(found) >= expected_count:
            return found
    raise AssertionError("%d instances seen, %d wanted: %r" % (len(found), expected_count,
                                                                 list(found)))


def goodbyes(records, label):
    return [r for r in records if r.type == mdns_peer.TYPE_PTR and r.ttl == 0
            and r.value.startswith(label + "._tlusb._tcp")]


def test_instance_port_address_and_serial_are_advertised_and_withdrawn(link, tmp_path):
    ns = link.host("198.18.77.1")
    with daemon_in(ns, tmp_path, "198.18.77.1", {"DNSFriendlyName": "Bench & Lab"}) as d:
        with d.connect() as c:
            serial = c.hello("browser").serial
        found = wait_instances(1)
        assert list(found) == ["Bench & Lab"]
        instance = found["Bench & Lab"]
        assert instance.port == d.port
        assert instance.txt == [serial]
        assert "198.18.77.1" in instance.addresses
        watcher = mdns_peer.Watcher(BRIDGE_ADDRESS)
        try:
            d.stop()
            assert goodbyes(watcher.records(2.0), "Bench & Lab"), "no goodbye at shutdown"
        finally:
            watcher.close()


def test_a_name_in_use_is_renamed(link, tmp_path):
    first = daemon_in(link.host("198.18.77.1"), tmp_path, "198.18.77.1",
                      {"DNSFriendlyName": "Twin"})
    second = daemon_in(link.host("198.18.77.2"), tmp_path, "198.18.77.2",
                       {"DNSFriendlyName": "Twin"})
    with first:
        wait_instances(1)
        with second:
            found = wait_instances(2)
            assert "Twin" in found and len(found) == 2, list(found)
            other = [name for name in found if name != "Twin"][0]
            assert other.startswith("Twin")
            assert found[other].port == second.port
            assert not second.find(r"renaming dnssd service", level="LOG_ERR")


def test_a_new_address_re_registers_and_a_lifetime_change_does_not(link, tmp_path):
    ns = link.host("198.18.77.1")
    with daemon_in(ns, tmp_path, "198.18.77.1", {"DNSFriendlyName": "Mover"}):
        wait_instances(1)
        watcher = mdns_peer.Watcher(BRIDGE_ADDRESS)
        try:
            watcher.records(0.5)
            ip("-n", ns, "addr", "change", "198.18.77.1/24", "dev", "eth0", "valid_lft",
               "1000", "preferred_lft", "1000")
            assert not goodbyes(watcher.records(3.0 * SLOW), "Mover"), \
                "a lifetime refresh withdrew the service"
            ip("-n", ns, "addr", "add", "198.18.77.11/24", "dev", "eth0")
            assert goodbyes(watcher.records(4.0 * SLOW), "Mover"), \
                "a new address did not re-register"
        finally:
            watcher.close()
        found = wait_instances(1)
        assert {"198.18.77.1", "198.18.77.11"} <= found["Mover"].addresses


def test_a_refused_registration_is_logged_with_avahis_code(link, tmp_path):
    ns = link.host("198.18.77.1")
    # Cut to 31 characters the type loses its protocol label: avahi refuses it
    # (AVAHI_ERR_INVALID_SERVICE_TYPE), at once and again at each attempt 5 s later.
    with daemon_in(ns, tmp_path, "198.18.77.1",
                   {"MDNSServiceName": "_abcdefghijklmnopqrstuvwxyz0123456789._tcp"}) as d:
        d.wait_log(r"^There was an error registering the dnssd service -11$", level="LOG_ERR",
                   count=2)
        assert not d.find(r"Unknown Status"), d.output()


AVAHI_CONF = """[server]
use-ipv4=yes
use-ipv6=no
enable-dbus=no
allow-interfaces=eth0
[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
"""


@pytest.mark.skipif(not shutil.which("avahi-daemon") or not shutil.which("unshare"),
                    reason="needs avahi-daemon and unshare")
def test_the_service_file_is_published_by_avahi(link, tmp_path):
    from fake_host_root import fake_linux_root
    ns = link.host("198.18.77.1")
    root = fake_linux_root(str(tmp_path))
    services = os.path.join(root.path, "etc/avahi/services")
    os.makedirs(services)
    (tmp_path / "run").mkdir()
    conf = tmp_path / "avahi-daemon.conf"
    conf.write_text(AVAHI_CONF)
    # Avahi reads its services from /etc/avahi/services: in a mount namespace of its own that
    # is the fake root's directory, which the daemon writes.
    script = ("mount --make-rprivate / && mount --bind {services} /etc/avahi/services && "
              "mount --bind {run} /run && mkdir -p /run/avahi-daemon && "
              "exec avahi-daemon -f {conf} --no-drop-root --no-chroot --no-rlimits").format(
        services=services, run=tmp_path / "run", conf=conf)
    avahi = subprocess.Popen(["ip", "netns", "exec", ns, "unshare", "-m", "sh", "-c", script],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    name = "Lab & Co " + "x" * 61
    try:
        d = Daemon({"UseAVAHI": "1", "DNSFriendlyName": name},
                   program=os.environ["TLUSBD_FAKEROOT"], env={"TL_TEST_HOST_ROOT": root.path})
        with d:
            path = os.path.join(services, "tlusbd.service")
            # Advertising starts after the listener: the file may come a moment after it.
            deadline = time.monotonic() + 10 * SLOW
            while not os.path.exists(path) and time.monotonic() < deadline:
                time.sleep(0.05)
            with open(path) as f:
                assert "<name>Lab &amp; Co " + "x" * 54 + "</name>" in f.read()
            found = wait_instances(1)
            assert list(found) == ["Lab & Co " + "x" * 54], list(found)
            assert found["Lab & Co " + "x" * 54].port == d.port
        assert not os.path.exists(path)
    finally:
        avahi.terminate()
        avahi.wait(10)
