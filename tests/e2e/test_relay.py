"""The relay service of the real tlusbd: relay id and pin at first start, the
announcement at a test rendezvous server, and the relay switch from a TCP
client. The whole module runs in a private network namespace (veth pair
rl-a/rl-b) that ends with the test process; the daemon cannot announce on
127.0.0.1 alone."""

import ctypes
import os
import socket
import subprocess
import threading
import time
import warnings

import pytest

import tlclient as tl
from tldaemon import Daemon, slow_factor

warnings.simplefilter("ignore")  # Blowfish is marked as a legacy cipher
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.x25519 import (  # noqa: E402
    X25519PrivateKey, X25519PublicKey)
from cryptography.hazmat.primitives.ciphers import (  # noqa: E402
    Cipher, algorithms, modes)

SLOW = slow_factor()
ADDRESS_A = "198.18.0.1"
IV = bytes.fromhex("5e2a94c13bd8f06e")
CLONE_NEWNET = 0x40000000


@pytest.fixture(scope="module", autouse=True)
def namespace():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        pytest.fail("unshare(CLONE_NEWNET) failed: errno %d" % ctypes.get_errno())
    for command in ("ip link set lo up",
                    "ip link add rl-a type veth peer name rl-b",
                    "ip addr add 198.18.0.1/24 dev rl-a",
                    "ip addr add 198.18.0.2/24 dev rl-b",
                    "ip link set rl-a up", "ip link set rl-b up"):
        subprocess.run(command.split(), check=True)
    yield


def cipher(key, data, encrypt):
    c = Cipher(algorithms.Blowfish(key), modes.CFB(IV))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


class Rendezvous:
    """Answers RV_HELLO, accepts every RV_ANNOUNCE and acknowledges keepalives;
    records what each announcement carried. Keys are big-endian on the wire,
    the reverse of the RFC 7748 form this library speaks."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((ADDRESS_A, 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.key = X25519PrivateKey.generate()
        self.public = self.key.public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)[::-1]
        self.keys = {}
        self.events = []  # (time, source, type, plaintext)
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        next_id = 0x2a000001
        while not self.stop:
            try:
                data, source = self.sock.recvfrom(200)
            except socket.timeout:
                continue
            if len(data) != 90:
                continue
            # Enciphered datagrams start with 1 as often as with any byte (one key in
            # 256 makes every keepalive do so); only the clear hello has its unnamed
            # bytes zero.
            if data[0] == 1 and not any(data[1:5]) and not any(data[37:]):
                peer = X25519PublicKey.from_public_bytes(data[5:37][::-1])
                shared = self.key.exchange(peer)[::-1]
                with self.lock:
                    self.keys[source] = shared
                    self.events.append((time.monotonic(), source, 1, data))
                reply = bytes([2]) + next_id.to_bytes(4, "big") + self.public
                next_id += 1
                self.sock.sendto(reply + bytes(90 - len(reply)), source)
                continue
            key = self.keys.get(source)
            if key is None:
                continue
            plain = cipher(key, data, False)
            with self.lock:
                self.events.append((time.monotonic(), source, plain[0], plain))
            if plain[0] == 3:
                reply = bytes([4]) + bytes(8) + bytes([1])
            elif plain[0] == 5:
                reply = bytes([10])
            else:
                continue
            self.sock.sendto(cipher(key, reply + bytes(90 - len(reply)), True), source)

    def of_type(self, type_, since=0.0):
        with self.lock:
            return [e for e in self.events if e[2] == type_ and e[0] >= since]

    def wait(self, type_, count=1, since=0.0, timeout=20.0):
        deadline = time.monotonic() + timeout * SLOW
        while time.monotonic() < deadline:
            found = self.of_type(type_, since)
            if len(found) >= count:
                return found
            time.sleep(0.05)
        raise AssertionError("%d datagrams of type %d, wanted %d"
                             % (len(self.of_type(type_, since)), type_, count))

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


@pytest.fixture
def rendezvous():
    r = Rendezvous()
    yield r
    r.close()


def relay_config(rendezvous, **extra):
    config = {"Skylatch": "1", "SkylatchHostname": ADDRESS_A,
              "SkylatchPort": str(rendezvous.port), "SkylatchId": None,
              "SkylatchPin": None}
    config.update(extra)
    return config


def setting(daemon, key):
    for line in daemon.config_text().splitlines():
        if line.startswith(key + "="):
            return line[len(key) + 1:]
    return None


def test_first_start_makes_id_and_pin_announces_them_and_keeps_them(rendezvous):
    d = Daemon(relay_config(rendezvous))
    d.start()
    try:
        announce = rendezvous.wait(3)[0][3]
        d.stop()
    finally:
        d.kill()
    relay_id, pin = setting(d, "SkylatchId"), setting(d, "SkylatchPin")
    assert relay_id and len(relay_id) <= 22
    assert pin and len(pin) <= 6
    assert announce[5:21] == tl.base58_decode(relay_id, 16)
    assert announce[21:25] == tl.base58_decode(pin, 4)
    assert tl.base58_decode(pin, 4) != bytes(4)
    log = d.log_text()
    assert "Your Skylatch Id : %s" % relay_id in d.messages()
    assert "Your Skylatch Pin: (set, not shown)" in d.messages()
    assert pin not in log, "the pin never reaches the log"

    again = Daemon(raw_config=d.config_text())
    again.start()
    try:
        again.stop()
    finally:
        again.kill()
    assert setting(again, "SkylatchId") == relay_id
    assert setting(again, "SkylatchPin") == pin
    again.cleanup()
    d.cleanup()


def test_undecodable_texts_are_replaced():
    d = Daemon({"SkylatchId": "0OIl", "SkylatchPin": "0"})
    d.start()
    try:
        d.stop()
    finally:
        d.kill()
    errors = d.messages(level="LOG_ERR")
    assert "Your SkylatchId could not be decoded, regenerating..." in errors
    assert "Your SkylatchPin could not be decoded, regenerating..." in errors
    assert setting(d, "SkylatchId") not in ("0OIl", None)
    assert setting(d, "SkylatchPin") not in ("0", None)
    d.cleanup()


def test_switch_off_and_on_from_a_client(rendezvous):
    d = Daemon(relay_config(rendezvous, RemoteAdmin="1"))
    d.start()
    try:
        rendezvous.wait(3)
        # The first keepalive goes six seconds after the announcement.
        rendezvous.wait(5, timeout=20.0)
        c = d.connect()
        c.hello()
        c.send(tl.skylatch_switch(False))
        info = tl.ServerInfo(c.expect(tl.MSG_SERVER_INFO))
        assert info.skylatch == 0
        off = time.monotonic()
        d.wait_log("^Shutdown$|.", timeout=1)  # the daemon is alive
        deadline = time.monotonic() + 10 * SLOW
        while setting(d, "Skylatch") != "0" and time.monotonic() < deadline:
            time.sleep(0.1)
        assert setting(d, "Skylatch") == "0", "saved by the configuration writer"
        # Nothing more from the stopped relay, past a full keepalive interval.
        time.sleep(7)
        assert rendezvous.of_type(5, since=off + 0.5) == []
        assert rendezvous.of_type(1, since=off + 0.5) == []

        c.send(tl.skylatch_switch(True))
        info = tl.ServerInfo(c.expect(tl.MSG_SERVER_INFO))
        assert info.skylatch == 1
        rendezvous.wait(3, since=off + 0.5)
        c.close()
        d.stop()
    finally:
        d.kill()
    assert setting(d, "Skylatch") == "1"
    d.cleanup()
