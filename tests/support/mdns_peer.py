"""A small multicast DNS peer for tests, written from RFC 6762/6763 with the standard library
only: browse a service type (legacy unicast query) and watch the announcements and goodbyes
on the link."""

import socket
import struct
import time

MDNS_GROUP = "224.0.0.251"
MDNS_PORT = 5353
TYPE_A, TYPE_PTR, TYPE_TXT, TYPE_SRV = 1, 12, 16, 33


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def query_packet(name, qtype=TYPE_PTR):
    return struct.pack(">HHHHHH", 0, 0, 1, 0, 0, 0) + encode_name(name) + struct.pack(
        ">HH", qtype, 1)


def read_name(data, offset):
    labels, jumped, end = [], False, offset
    for _ in range(128):
        length = data[offset]
        if length & 0xC0 == 0xC0:
            pointer = struct.unpack(">H", data[offset:offset + 2])[0] & 0x3FFF
            if not jumped:
                end = offset + 2
            jumped, offset = True, pointer
            continue
        if length == 0:
            if not jumped:
                end = offset + 1
            break
        labels.append(data[offset + 1:offset + 1 + length].decode("utf-8", "replace"))
        offset += 1 + length
    return ".".join(labels), end


class Record:
    def __init__(self, name, rtype, ttl, value):
        self.name, self.type, self.ttl, self.value = name, rtype, ttl, value

    def __repr__(self):
        return "Record(%r, %d, ttl=%d, %r)" % (self.name, self.type, self.ttl, self.value)


def parse(data):
    """Every resource record of a response (answers, authority and additional)."""
    _, flags, qd, an, ns, ar = struct.unpack(">HHHHHH", data[:12])
    if not flags & 0x8000:
        return []
    offset = 12
    for _ in range(qd):
        _, offset = read_name(data, offset)
        offset += 4
    records = []
    for _ in range(an + ns + ar):
        name, offset = read_name(data, offset)
        rtype, _, ttl, length = struct.unpack(">HHIH", data[offset:offset + 10])
        offset += 10
        rdata = data[offset:offset + length]
        if rtype == TYPE_PTR:
            value = read_name(data, offset)[0]
        elif rtype == TYPE_SRV:
            priority, weight, port = struct.unpack(">HHH", rdata[:6])
            value = (port, read_name(data, offset + 6)[0])
        elif rtype == TYPE_TXT:
            value, at = [], 0
            while at < len(rdata):
                value.append(rdata[at + 1:at + 1 + rdata[at]].decode("utf-8", "replace"))
                at += 1 + rdata[at]
        elif rtype == TYPE_A:
            value = socket.inet_ntoa(rdata)
        else:
            value = rdata
        records.append(Record(name, rtype, ttl, value))
        offset += length
    return records


def ask(name, qtype, local_address, seconds=2.0):
    """Records answering one question, sent from `local_address` as a legacy unicast query:
    the answers come back to our own port."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((local_address, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(local_address))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.sendto(query_packet(name, qtype), (MDNS_GROUP, MDNS_PORT))
    records = []
    deadline = time.monotonic() + seconds
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return records
            s.settimeout(left)
            try:
                data, _ = s.recvfrom(9000)
            except socket.timeout:
                return records
            records += parse(data)
    finally:
        s.close()


class Instance:
    def __init__(self, name):
        self.name, self.port, self.txt, self.addresses = name, None, None, set()


def instances(service_type, local_address, seconds=1.0):
    """{instance label: Instance}: the type browsed, then each instance resolved."""
    full_type = service_type + ".local"
    found = {}
    for r in ask(full_type, TYPE_PTR, local_address, seconds):
        if r.type == TYPE_PTR and r.name == full_type and r.ttl > 0:
            found[r.value[:-len(full_type) - 1]] = Instance(r.value[:-len(full_type) - 1])
    for label, inst in found.items():
        owner = label + "." + full_type
        for r in ask(owner, TYPE_SRV, local_address, seconds):
            if r.type == TYPE_SRV and r.name == owner:
                inst.port, target = r.value
                inst.addresses |= {a.value for a in ask(target, TYPE_A, local_address, seconds)
                                   if a.type == TYPE_A and a.name == target}
        for r in ask(owner, TYPE_TXT, local_address, seconds):
            if r.type == TYPE_TXT and r.name == owner:
                inst.txt = r.value
    return found


class Watcher:
    """Every multicast response seen on the link of `local_address`."""

    def __init__(self, local_address):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self.sock.bind(("", MDNS_PORT))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             socket.inet_aton(MDNS_GROUP) + socket.inet_aton(local_address))

    def records(self, seconds):
        records = []
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return records
            self.sock.settimeout(left)
            try:
                data, _ = self.sock.recvfrom(9000)
            except socket.timeout:
                return records
            records += parse(data)

    def close(self):
        self.sock.close()
