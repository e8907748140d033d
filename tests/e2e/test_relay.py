"""The relay service of the real tlusbd: relay id and pin at first start, the
announcement at a test rendezvous server, and the relay switch from a TCP
client. The whole module runs in a private network namespace (veth pair
rl-a/rl-b) that ends with the test process; the daemon cannot announce on
127.0.0.1 alone."""

import ctypes
import os
import re
import select
import socket
import subprocess
import sys
import threading
import time
import warnings

import pytest

import tlclient as tl
from tldaemon import Daemon, slow_factor, wait_until

warnings.simplefilter("ignore")  # Blowfish is marked as a legacy cipher
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.x25519 import (  # noqa: E402
    X25519PrivateKey, X25519PublicKey)
from cryptography.hazmat.primitives.ciphers import (  # noqa: E402
    Cipher, algorithms, modes)

SLOW = slow_factor()
# What a peer or the daemon is given to answer, or the daemon to read what it was sent: a loaded
# machine may keep the daemon off the processor for seconds.
WAIT = 30.0
# In batches that the daemon's receive buffer holds whole, each read before
# the next is sent: the daemon gets every datagram, however slow it is.
NOISE_BATCH = 32
ADDRESS_A = "198.18.0.1"
ADDRESS_B = "198.18.0.2"
ADDRESS_C = "198.18.0.3"  # on rl-b too: a third party's own address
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
                    "ip addr add 198.18.0.3/24 dev rl-b",
                    "ip link set rl-a up", "ip link set rl-b up"):
        subprocess.run(command.split(), check=True)
    yield


def cipher(key, data, encrypt):
    c = Cipher(algorithms.Blowfish(key), modes.CFB(IV))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def padded(data):
    return data + bytes(90 - len(data))


def endpoint(address):
    host, port = address
    return port.to_bytes(2, "big") + socket.inet_aton(host)


def public_bytes(private):
    """An X25519 public key as the datagrams carry it, big-endian."""
    return private.public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)[::-1]


def bound(host):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, 0))
    return sock


class Rendezvous:
    """Answers RV_HELLO, accepts every RV_ANNOUNCE and acknowledges keepalives;
    records what each announcement carried. Keys are big-endian on the wire,
    the reverse of the RFC 7748 form this library speaks."""

    def __init__(self, hello_from=None, announce_from=None):
        """`hello_from` and `announce_from` name the host of another socket
        that answers RV_HELLO or RV_ANNOUNCE in place of the socket the
        datagram came to; keepalives are answered from the socket they come
        to."""
        self.sock = bound(ADDRESS_A)
        self.port = self.sock.getsockname()[1]
        self.hello_sock = bound(hello_from) if hello_from else self.sock
        self.announce_sock = bound(announce_from) if announce_from else None
        self.sockets = list({id(s): s for s in (self.sock, self.hello_sock,
                                                 self.announce_sock) if s}.values())
        # Where the daemon should send its announcement and its keepalives.
        self.announce_to = self.hello_sock.getsockname()
        self.keepalive_to = (self.announce_sock or self.hello_sock).getsockname()
        self.key = X25519PrivateKey.generate()
        self.public = public_bytes(self.key)
        self.keys = {}
        self.announced = []  # (daemon address, announcement key, announcement id)
        self.events = []  # (time, source, type, plaintext, receiving socket's address)
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        next_id = 0x2a000001
        while not self.stop:
            for sock in select.select(self.sockets, [], [], 0.1)[0]:
                data, source = sock.recvfrom(200)
                if len(data) == 90:
                    next_id = self.answer(sock, data, source, next_id)

    def answer(self, sock, data, source, next_id):
        via = sock.getsockname()
        # Enciphered datagrams start with 1 as often as with any byte (one key in
        # 256 makes every keepalive do so); only the clear hello has its unnamed
        # bytes zero.
        if data[0] == 1 and not any(data[1:5]) and not any(data[37:]):
            peer = X25519PublicKey.from_public_bytes(data[5:37][::-1])
            shared = self.key.exchange(peer)[::-1]
            with self.lock:
                self.keys[source] = shared
                self.events.append((time.monotonic(), source, 1, data, via))
            reply = bytes([2]) + next_id.to_bytes(4, "big") + self.public
            self.hello_sock.sendto(padded(reply), source)
            return next_id + 1
        key = self.keys.get(source)
        if key is None:
            return next_id
        plain = cipher(key, data, False)
        if plain[0] == 3:
            # Recorded once answered: the daemon gets its answer before
            # anything a test then sends to the announced address.
            reply = bytes([4]) + bytes(8) + bytes([1])
            (self.announce_sock or sock).sendto(cipher(key, padded(reply), True), source)
        with self.lock:
            self.events.append((time.monotonic(), source, plain[0], plain, via))
            if plain[0] == 3:
                self.announced.append(
                    (source, key, int.from_bytes(plain[1:5], "big")))
        if plain[0] == 5:
            sock.sendto(cipher(key, padded(bytes([10])), True), source)
        return next_id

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

    def standing(self):
        """(daemon address, announcement key, announcement id) of the first
        accepted announcement."""
        self.wait(3)
        with self.lock:
            return self.announced[0]

    def send_peer_request(self, daemon, key, peer_key, endpoint1, endpoint2):
        plain = bytes([7]) + bytes(4) + peer_key + endpoint(endpoint1) + endpoint(endpoint2)
        self.sock.sendto(cipher(key, padded(plain), True), daemon)

    def close(self):
        self.stop = True
        self.thread.join()
        for sock in self.sockets:
            sock.close()


class Peer:
    """The remote side of a punch, on the other veth address by default."""

    def __init__(self, host=ADDRESS_B):
        self.sock = bound(host)
        self.address = self.sock.getsockname()
        self.key = os.urandom(32)
        self.relay_id = os.urandom(16)
        self.id = 0x7e000042

    def moved(self, host):
        """The same peer, its datagrams leaving through another address (a
        NAT that pools addresses, a router with two uplinks)."""
        other = Peer(host)
        other.key, other.relay_id, other.id = self.key, self.relay_id, self.id
        return other

    def send(self, daemon, daemon_key, plain):
        self.sock.sendto(cipher(daemon_key, padded(plain), True), daemon)

    def punch(self, daemon, daemon_key):
        self.send(daemon, daemon_key, bytes([8]) + self.id.to_bytes(4, "big")
                  + self.relay_id + self.key + b"PEER-SERIAL")

    def reply(self, daemon, daemon_key, punch):
        """RV_PUNCH_REPLY to the daemon's RV_PUNCH `punch` (deciphered)."""
        self.send(daemon, daemon_key, bytes([9]) + self.id.to_bytes(4, "big")
                  + self.relay_id + punch[53:90] + self.key)

    def ack(self, daemon, daemon_key, rest=bytes(85)):
        """RV_PUNCH_ACK; `rest` fills bytes 5-89, which only need be zero."""
        self.send(daemon, daemon_key, bytes([11]) + self.id.to_bytes(4, "big") + rest)

    def receive(self, type_, timeout=WAIT):
        """The first datagram that deciphers to `type_` within the timeout, or None."""
        deadline = time.monotonic() + timeout * SLOW
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = self.sock.recv(200)
            except socket.timeout:
                break
            plain = cipher(self.key, data, False)
            if plain[0] == type_:
                return plain
        return None

    def close(self):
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
        deadline = time.monotonic() + WAIT * SLOW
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


@pytest.mark.parametrize("hello_from, announce_from", [
    (ADDRESS_A, None), (ADDRESS_B, None), (None, ADDRESS_B)],
    ids=["hello-reply-from-another-port", "hello-reply-from-another-address",
         "announce-reply-from-another-address"])
def test_answers_from_another_port_or_address_are_taken(hello_from, announce_from):
    # The hello reply's source takes the place of the address the hello went
    # to; the announce reply's source is where keepalives go.
    rendezvous = Rendezvous(hello_from, announce_from)
    d = Daemon(relay_config(rendezvous))
    d.start()
    try:
        announce = rendezvous.wait(3)
        keepalive = rendezvous.wait(5, timeout=20.0)
        d.stop()
    finally:
        d.kill()
        rendezvous.close()
    assert announce[0][4] == rendezvous.announce_to
    assert keepalive[0][4] == rendezvous.keepalive_to
    assert len(rendezvous.of_type(1)) == 1, "announced at the first try"
    d.cleanup()


def test_noise_from_the_server_address_keeps_the_requested_peer(rendezvous):
    d = Daemon(relay_config(rendezvous))
    d.start()
    peer = Peer()
    try:
        daemon, key, _ = rendezvous.standing()
        rendezvous.send_peer_request(daemon, key, peer.key, peer.address, peer.address)
        assert peer.receive(8) is not None, "the daemon punches the requested peer"
        # One of these deciphers to RV_PEER_REQUEST with some other key and endpoints.
        # Paced, so that the daemon's socket buffer drops none of them.
        for first in range(256):
            rendezvous.sock.sendto(bytes([first]) + os.urandom(89), daemon)
            if first % 16 == 15:
                time.sleep(0.005)
        # A daemon kept off the processor may still fill its buffer; the punch must not be dropped.
        wait_read(daemon)
        peer.punch(daemon, key)
        reply = peer.receive(9)
        assert reply is not None, "the requested peer's RV_PUNCH is answered"
        assert reply[58:90] == key
        d.stop()
    finally:
        d.kill()
        peer.close()
    d.cleanup()


def unread(address):
    """Whether the UDP socket bound to `address` has a datagram left unread
    (True too when there is no such socket)."""
    host, port = address
    local = "%08X:%04X" % (int.from_bytes(socket.inet_aton(host), sys.byteorder), port)
    with open("/proc/net/udp") as f:
        queues = [line.split()[4] for line in f if line.split()[1] == local]
    return not queues or int(queues[0].split(":")[1], 16) != 0


def wait_read(address, timeout=WAIT):
    """Until the UDP socket bound to `address` has no datagram left unread."""
    deadline = time.monotonic() + timeout * SLOW
    while time.monotonic() < deadline:
        if not unread(address):
            return
        time.sleep(0.01)
    raise AssertionError("datagrams to %s:%d still unread" % address)


def handed_over(d, peer, mode):
    """The punched path went to the peer link, which (with no ENet peer at the
    other end) gives up after its connect wait."""
    d.wait_log("^%s Connection to Skylatch peer %s timed out$"
               % (re.escape("(%s Mode)" % mode), tl.base58_encode(peer.relay_id)),
               timeout=20.0)


def test_a_repeated_peer_request_punches_the_taken_peer_again(rendezvous):
    # The daemon's answer to the peer's punch is lost: the peer asks again
    # through the rendezvous server and answers the daemon's new punch.
    d = Daemon(relay_config(rendezvous))
    d.start()
    peer = Peer()
    hole = bound(ADDRESS_B)
    try:
        daemon, key, _ = rendezvous.standing()
        rendezvous.send_peer_request(daemon, key, peer.key, peer.address,
                                     hole.getsockname())
        assert peer.receive(8) is not None
        peer.punch(daemon, key)
        assert peer.receive(9) is not None, "the peer is taken"
        rendezvous.send_peer_request(daemon, key, peer.key, peer.address,
                                     hole.getsockname())
        punch = peer.receive(8)
        assert punch is not None, "the repeated request punches again"
        peer.reply(daemon, key, punch)
        handed_over(d, peer, "Server")
        d.stop()
    finally:
        d.kill()
        peer.close()
        hole.close()
    d.cleanup()


@pytest.mark.parametrize("first", ["punch", "reply"])
def test_a_punch_from_an_address_the_request_did_not_name_is_taken(rendezvous, first):
    # The request names the peer's socket on one address; its punch datagram
    # leaves through another. The key it carries is what counts.
    d = Daemon(relay_config(rendezvous))
    d.start()
    named = Peer()
    moved = named.moved(ADDRESS_A)
    try:
        daemon, key, _ = rendezvous.standing()
        rendezvous.send_peer_request(daemon, key, named.key, named.address,
                                     named.address)
        punch = named.receive(8)
        assert punch is not None
        if first == "punch":
            moved.punch(daemon, key)
            assert moved.receive(9) is not None, "answered at the punch's source"
            moved.ack(daemon, key)
            handed_over(d, named, "Client")
        else:
            moved.reply(daemon, key, punch)
            assert moved.receive(11) is not None, "acknowledged at the reply's source"
            handed_over(d, named, "Server")
        d.stop()
    finally:
        d.kill()
        named.close()
        moved.close()
    d.cleanup()


def request_after_punch(d, rendezvous, daemon, key, named, moved, stranger=None):
    """The request naming `named` comes after its punch from `moved`: the
    daemon punches the requested peer and answers the kept punch at its
    source, not the `stranger`'s, and the peer's ack hands the path over."""
    rendezvous.send_peer_request(daemon, key, named.key, named.address,
                                 named.address)
    assert named.receive(8) is not None, "the requested peer is punched"
    reply = moved.receive(9)
    assert reply is not None, "answered at the punch's source"
    assert reply[21:32] == b"PEER-SERIAL"
    if stranger:
        assert stranger.receive(9, timeout=0.5) is None
    moved.ack(daemon, key)
    handed_over(d, named, "Client")


@pytest.fixture
def overtaking():
    """The requested peer, the same peer leaving through another address, and
    a stranger."""
    named = Peer()
    parties = (named, named.moved(ADDRESS_A), Peer())
    yield parties
    for party in parties:
        party.close()


def test_a_punch_that_overtakes_its_request_is_answered_at_its_source(rendezvous, overtaking):
    # Only the peer's punch gets through, from another address than the
    # request names, and it reaches the daemon before the request does.
    # Noise and a stranger's punch, there before it, do not take its place.
    d = Daemon(relay_config(rendezvous))
    d.start()
    named, moved, stranger = overtaking
    try:
        daemon, key, _ = rendezvous.standing()
        wait_read(daemon)  # the daemon has its announcement's answer
        # Every one of them reaches the daemon, however slow it is.
        for first in range(256):
            stranger.sock.sendto(bytes([first]) + os.urandom(89), daemon)
            if first % NOISE_BATCH == NOISE_BATCH - 1:
                wait_read(daemon)
        stranger.punch(daemon, key)
        moved.punch(daemon, key)
        # Both read before the request is sent: the peer's punch came early.
        wait_read(daemon)
        request_after_punch(d, rendezvous, daemon, key, named, moved, stranger)
        d.stop()
    finally:
        d.kill()
    d.cleanup()




@pytest.mark.parametrize("sweeps,host", [(8, ADDRESS_B), (16, ADDRESS_C)],
                         ids=["2048-from-the-stranger", "4096-from-a-third-address"])
def test_a_sweep_from_one_address_leaves_the_early_punch_of_another(rendezvous, overtaking,
                                                                   sweeps, host):
    # Between the peer's punch and its request, one address sends datagrams
    # whose first byte runs through every value, again and again: each sweep
    # deciphers to RV_PUNCH at least once. The stranger's own punch and the
    # sweep do not take the place of the peer's punch, nor the peer.
    d = Daemon(relay_config(rendezvous))
    d.start()
    named, moved, stranger = overtaking
    sweeper = bound(host)
    try:
        daemon, key, _ = rendezvous.standing()
        wait_read(daemon)  # the daemon has its announcement's answer
        moved.punch(daemon, key)
        stranger.punch(daemon, key)
        for i in range(sweeps * 256):
            sweeper.sendto(bytes([i % 256]) + os.urandom(89), daemon)
            if i % NOISE_BATCH == NOISE_BATCH - 1:
                wait_read(daemon)
        request_after_punch(d, rendezvous, daemon, key, named, moved, stranger)
        d.stop()
    finally:
        d.kill()
        sweeper.close()
    d.cleanup()


NOISE_RATE = 10000
PUNCH_ROUNDS = 6
# Noise datagrams each window (from a peer's early punch to its request) carries at least: with
# one datagram in 256 deciphering to a punch, what a keeper of the last 8 punches from anyone
# needed to lose the peer's.
WINDOW_NOISE = 8 * 256


def test_early_punches_are_answered_through_a_stream_of_noise(rendezvous):
    # Random datagrams from a third address go on throughout, up to the
    # rate, to the socket the daemon stands announced on. One peer after
    # another punches before its request; each is answered and handed over,
    # and the daemon announces itself anew for the next.
    d = Daemon(relay_config(rendezvous))
    d.start()
    noise = bound(ADDRESS_C)
    stop = threading.Event()
    sent = [0]
    windows = []  # noise datagrams between each punch and its request
    # Set once the daemon has read its announcement's answer: the answer may
    # come from any address, and noise read before it could pass for it.
    target = [None]

    def send_noise():
        start = time.monotonic()
        while not stop.is_set():
            to = target[0]
            if (not to or sent[0] >= (time.monotonic() - start) * NOISE_RATE
                    or unread(to)):
                time.sleep(0.001)
                continue
            for _ in range(NOISE_BATCH):
                noise.sendto(os.urandom(90), to)
            sent[0] += NOISE_BATCH

    sender = threading.Thread(target=send_noise)
    try:
        rendezvous.standing()
        sender.start()
        start = time.monotonic()
        for n in range(PUNCH_ROUNDS):
            rendezvous.wait(3, count=n + 1)
            with rendezvous.lock:
                daemon, key, _ = rendezvous.announced[-1]
            wait_read(daemon)
            target[0] = daemon
            named = Peer()
            moved = named.moved(ADDRESS_A)
            try:
                moved.punch(daemon, key)
                wait_read(daemon)
                window_start = sent[0]
                # However slow the machine, the window carries its noise: the sender keeps to
                # the daemon's pace, and the request waits for the noise.
                wait_until(lambda: sent[0] - window_start >= WINDOW_NOISE, WAIT * SLOW,
                           "the window's noise sent")
                wait_read(daemon)
                windows.append(sent[0] - window_start)
                request_after_punch(d, rendezvous, daemon, key, named, moved)
            finally:
                named.close()
                moved.close()
        print("noise: %d datagrams at %.0f/s, %s in the windows"
              % (sent[0], sent[0] / (time.monotonic() - start), windows))
        assert len(windows) == PUNCH_ROUNDS
        assert min(windows) >= WINDOW_NOISE
        d.stop()
    finally:
        stop.set()
        if sender.ident:
            sender.join()
        d.kill()
        noise.close()
    d.cleanup()


@pytest.mark.parametrize("replier", ["peer", "stranger"])
def test_a_reply_from_another_address_completes_the_hand_over(rendezvous, replier):
    # The daemon has answered the peer's punch; the peer's reply to the
    # daemon's punch leaves through another address. A stranger's reply, with
    # a key of its own, leaves the exchange waiting: the peer's ack then
    # makes the daemon Client Mode, where a reply taken would have made it
    # Server Mode.
    d = Daemon(relay_config(rendezvous))
    d.start()
    peer = Peer()
    moved = peer.moved(ADDRESS_A)
    stranger = Peer(ADDRESS_A)
    stranger.relay_id, stranger.id = peer.relay_id, peer.id
    try:
        daemon, key, _ = rendezvous.standing()
        rendezvous.send_peer_request(daemon, key, peer.key, peer.address, peer.address)
        punch = peer.receive(8)
        assert punch is not None
        peer.punch(daemon, key)
        assert peer.receive(9) is not None, "the peer is taken"
        if replier == "peer":
            moved.reply(daemon, key, punch)
            handed_over(d, peer, "Server")
        else:
            stranger.reply(daemon, key, punch)
            peer.ack(daemon, key)
            handed_over(d, peer, "Client")
        d.stop()
    finally:
        d.kill()
        peer.close()
        moved.close()
        stranger.close()
    d.cleanup()


def test_an_ack_whose_unnamed_bytes_are_not_zero_gives_client_mode(rendezvous):
    d = Daemon(relay_config(rendezvous))
    d.start()
    peer = Peer()
    hole = bound(ADDRESS_B)
    try:
        daemon, key, _ = rendezvous.standing()
        rendezvous.send_peer_request(daemon, key, peer.key, hole.getsockname(),
                                     hole.getsockname())
        peer.punch(daemon, key)
        assert peer.receive(9) is not None
        peer.ack(daemon, key, rest=os.urandom(85))
        handed_over(d, peer, "Client")
        d.stop()
    finally:
        d.kill()
        peer.close()
        hole.close()
    d.cleanup()


def cpu_seconds(pid):
    """User plus system time of the whole process, from /proc/PID/stat."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def udp_receive_buffer_errors():
    """Datagrams this network namespace dropped for a full receive buffer."""
    with open("/proc/net/snmp") as f:
        names, values = [line.split() for line in f if line.startswith("Udp:")]
    return int(values[names.index("RcvbufErrors")])


FLOOD_RATE = 20000
FLOOD_SECONDS = 4.0
# Processor time the daemon may spend on each datagram of a flood from an
# address that may send it nothing: a third of a processor at 20000 a second.
# A read and, on a busy machine, a wake-up of the receive thread cost some
# 5 us. Until a peer is taken a punch may come from anywhere (even before its
# request), so each is deciphered with the kept context: some 1 us more; the
# one in 256 that deciphers to a punch is kept for a request to come.
# Keying a Blowfish context for each costs over 30 us.
# Counted per datagram the daemon got, not per datagram sent: one that cannot
# keep up loses the rest to its full receive buffer.
FLOOD_CPU_PER_DATAGRAM = (1 / 3) / FLOOD_RATE


@pytest.mark.parametrize("requested", [False, True], ids=["idle", "peer-requested"])
def test_flood_from_another_address_is_dropped_cheaply(rendezvous, requested):
    d = Daemon(relay_config(rendezvous))
    d.start()
    flood = bound(ADDRESS_B)
    hole = bound(ADDRESS_B)
    noise = [os.urandom(90) for _ in range(1024)]
    try:
        daemon, key, _ = rendezvous.standing()
        if requested:
            rendezvous.send_peer_request(daemon, key, os.urandom(32),
                                         hole.getsockname(), hole.getsockname())
        before = cpu_seconds(d.proc.pid)
        lost_before = udp_receive_buffer_errors()
        start = time.monotonic()
        sent = 0
        # The whole flood, in bursts of 100 that keep to the rate at most: a loaded machine
        # takes longer to send it, never sends less.
        while sent < FLOOD_RATE * FLOOD_SECONDS:
            if sent < (time.monotonic() - start) * FLOOD_RATE:
                for i in range(100):
                    flood.sendto(noise[(sent + i) % len(noise)], daemon)
                sent += 100
            else:
                time.sleep(0.001)
        used = cpu_seconds(d.proc.pid) - before
        rate = sent / (time.monotonic() - start)
        got = sent - (udp_receive_buffer_errors() - lost_before)
        print("flood (%s): %d datagrams at %.0f/s, %d got, daemon %.3f s CPU, %.2f us each"
              % ("peer requested" if requested else "idle", sent, rate, got, used,
                 used / max(got, 1) * 1e6))
        assert got >= FLOOD_RATE * FLOOD_SECONDS / 10, "the flood hardly ran"
        assert used / got < FLOOD_CPU_PER_DATAGRAM, (
            "%.2f us of processor time for each datagram" % (used / got * 1e6))
        # The announcement still stands.
        rendezvous.wait(5, since=start)
        assert len(rendezvous.of_type(1)) == 1
        d.stop()
    finally:
        d.kill()
        flood.close()
        hole.close()
    d.cleanup()
