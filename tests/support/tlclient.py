"""Test client for the tlusbd wire protocol.

Written from the message layouts alone, so that it is a second, independent
reading of the protocol: it must never import anything from the daemon.

A stream carries frames: an 8-byte FrameHeader (compressedSize, size; both
unsigned 32-bit little-endian) followed either by `size` bytes of message
(compressedSize 0) or by `compressedSize` bytes of one LZ4 block that decodes to
`size` bytes. A message is a 33-byte MessageHeader (type u8, reserved u32,
five u32 tags, address u32, payload size u32) followed by the payload.
"""

import queue
import socket
import struct
import threading
import time

import lz4.block

FRAME_HEADER = struct.Struct("<II")
MESSAGE_HEADER = struct.Struct("<BI5III")
FRAME_HEADER_SIZE = FRAME_HEADER.size  # 8
MESSAGE_HEADER_SIZE = MESSAGE_HEADER.size  # 33
MAX_FRAME_FIELD = 52428800
DEFAULT_COMPRESSION_LIMIT = 384

# Message types (catalogue).
MSG_HELLO = 0
MSG_HELLO_REPLY = 1
MSG_ECHO = 2
MSG_DEVICE_UNBOUND = 7
MSG_LIST_DEVICES = 9
MSG_NULL_REQUEST = 10
MSG_NULL_REPLY = 11
MSG_PING = 12
MSG_DEVICE_CONTROL = 13
MSG_DEVICE_CONTROL_REPLY = 14
MSG_KEEPALIVE = 15
MSG_DEVICE_INFO = 16
MSG_ECHO_REPLY = 17
MSG_BULK_TRANSFER = 18
MSG_BULK_TRANSFER_REPLY = 19
MSG_PORT_STATUS = 20
MSG_PORT_STATUS_REPLY = 21
MSG_RESET_DEVICE = 22
MSG_RESET_DEVICE_REPLY = 23
MSG_TEXT_NOTICE = 24
MSG_USE_DEVICE = 25
MSG_CLEAR_HALT = 26
MSG_CLEAR_HALT_REPLY = 27
MSG_RESET_ENDPOINT = 28
MSG_RESET_ENDPOINT_REPLY = 29
MSG_ABORT_ENDPOINT = 30
MSG_ABORT_ENDPOINT_REPLY = 31
MSG_ENDPOINT_RECOVERY_REPLY = 32
MSG_STUB_QUERY = 33
MSG_STUB_QUERY_REPLY = 34
MSG_STOP_USING_DEVICE = 35
MSG_ISO_TRANSFER = 36
MSG_ISO_TRANSFER_REPLY = 37
MSG_USE_DEVICE_REPLY = 39
MSG_RENAME_SERVER = 40
MSG_SERVER_INFO = 41
MSG_CHANGE_NICKNAME = 42
MSG_FORWARD = 45
MSG_CUSTOM_EVENT = 47
MSG_PORT_POWER = 48
MSG_PORT_POWER_REPLY = 49
MSG_ENDPOINT_RECOVERY = 50
MSG_SET_CONFIGURATION = 51
MSG_HUB_CONTROL = 59
MSG_HUB_CONTROL_REPLY = 60
MSG_IGNORE_DEVICE = 61
MSG_ADD_REVERSE_CLIENT = 62
MSG_REMOVE_REVERSE_CLIENT = 63
MSG_LIST_REVERSE_CLIENTS = 64
MSG_REVERSE_CLIENTS = 65
MSG_DEVICE_PASSWORD = 66
MSG_DEVICE_PASSWORD_REPLY = 67
MSG_NOOP = 68
MSG_ALLOC_STREAMS = 70
MSG_ALLOC_STREAMS_REPLY = 71
MSG_FREE_STREAMS = 72
MSG_FREE_STREAMS_REPLY = 73
MSG_BULK_STREAM_TRANSFER = 74
MSG_SKYLATCH_SWITCH = 75
MSG_ISO_TRANSFER_PACKED_REPLY = 76
MSG_ISO_TRANSFER_PACKED = 77
MSG_GET_IGNORED_DEVICES = 78
MSG_IGNORED_DEVICES = 79
MSG_UNIGNORE_DEVICE = 80
MSG_DEVICE_USE_TIME = 81
MSG_DEVICE_USE_TIME_REPLY = 82

# Types a client may send that the server has a handler for.
CLIENT_REQUEST_TYPES = frozenset(
    {
        0, 2, 9, 10, 13, 15, 18, 20, 22, 25, 26, 28, 30, 33, 35, 36, 40, 42, 45,
        47, 48, 50, 51, 59, 61, 62, 63, 64, 66, 68, 70, 72, 74, 75, 77, 78, 80, 81,
    }
)
# Every type the protocol uses in either direction.
CATALOGUE_TYPES = CLIENT_REQUEST_TYPES | frozenset(
    {1, 7, 11, 12, 14, 16, 17, 19, 21, 23, 24, 27, 29, 31, 32, 34, 37, 39, 41,
     49, 60, 65, 67, 71, 73, 76, 79, 82}
)

# What the server sends of its own accord, at any time: pings, device
# announcements and server-info repeats to every client.
UNASKED = frozenset({MSG_PING, MSG_DEVICE_INFO, MSG_SERVER_INFO})

HELLO_REPLY_SIZE = 724
SERVER_INFO_SIZE = 192
STUB_QUERY_REPLY_SIZE = 12
PING_SIZE = 4

BASE58_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


class ProtocolError(Exception):
    pass


class Message:
    """One message: header fields and payload."""

    __slots__ = ("type", "reserved", "tags", "address", "payload", "size",
                 "compressed_size", "frame_size", "received_at")

    def __init__(self, type, payload=b"", tags=(0, 0, 0, 0, 0), address=0,
                 reserved=0, size=None):
        self.type = type
        self.reserved = reserved
        self.tags = tuple(tags)
        if len(self.tags) != 5:
            raise ValueError("a message has exactly five tags")
        self.address = address
        self.payload = bytes(payload)
        # The header's size field; None means len(payload).
        self.size = len(self.payload) if size is None else size
        # Frame details of a received message.
        self.compressed_size = None
        self.frame_size = None
        self.received_at = None

    @property
    def compressed(self):
        return bool(self.compressed_size)

    def encode(self):
        return (MESSAGE_HEADER.pack(self.type, self.reserved, *self.tags,
                                    self.address, self.size) + self.payload)

    @classmethod
    def decode(cls, data):
        if len(data) < MESSAGE_HEADER_SIZE:
            raise ProtocolError("message of %d bytes is shorter than its header"
                                % len(data))
        fields = MESSAGE_HEADER.unpack_from(data, 0)
        type_, reserved = fields[0], fields[1]
        tags = fields[2:7]
        address, size = fields[7], fields[8]
        payload = bytes(data[MESSAGE_HEADER_SIZE:])
        if size != len(payload):
            raise ProtocolError(
                "header size %d but %d payload bytes (type %d)"
                % (size, len(payload), type_))
        return cls(type_, payload, tags, address, reserved)

    def __repr__(self):
        return "Message(type=%d, tags=%r, address=%d, size=%d%s)" % (
            self.type, self.tags, self.address, self.size,
            ", lz4=%d" % self.compressed_size if self.compressed_size else "")


# ---------------------------------------------------------------- framing

def frame_raw(message_bytes, size=None):
    """A frame with compressedSize 0; `size` overrides the header's size field."""
    n = len(message_bytes) if size is None else size
    return FRAME_HEADER.pack(0, n) + message_bytes


def lz4_compress(data):
    return lz4.block.compress(bytes(data), mode="default", store_size=False)


def lz4_decompress(block, size):
    data = lz4.block.decompress(bytes(block), uncompressed_size=size)
    if len(data) != size:
        raise ProtocolError("LZ4 block decoded to %d bytes, frame says %d"
                            % (len(data), size))
    return data


def frame_lz4(message_bytes):
    """A frame carrying the message as one LZ4 block."""
    block = lz4_compress(message_bytes)
    return FRAME_HEADER.pack(len(block), len(message_bytes)) + block


def encode_frame(message, compress=False):
    data = message.encode()
    return frame_lz4(data) if compress else frame_raw(data)


# --------------------------------------------------------------- texts

def fixed_text(text, length):
    """A NUL-padded text field; longer input is written as given up to length."""
    raw = text.encode() if isinstance(text, str) else bytes(text)
    if len(raw) > length:
        raise ValueError("text of %d bytes does not fit %d" % (len(raw), length))
    return raw + bytes(length - len(raw))


def read_text(field):
    """The text of a NUL-padded field, up to its first NUL."""
    end = field.find(b"\0")
    raw = field if end < 0 else field[:end]
    return raw.decode("utf-8", "replace")


def base58_decode(text, length):
    """Bitcoin-alphabet Base58 into `length` big-endian bytes; zeros when invalid."""
    if not text:
        return bytes(length)
    digits = text.lstrip("1")
    if not digits:
        return bytes(length)
    number = 0
    for ch in digits:
        pos = BASE58_ALPHABET.find(ch)
        if pos < 0:
            return bytes(length)
        number = number * 58 + pos
    if number >= 1 << (8 * length):
        return bytes(length)
    return number.to_bytes(length, "big")


def base58_encode(data):
    number = int.from_bytes(data, "big")
    out = ""
    while number:
        number, rem = divmod(number, 58)
        out = BASE58_ALPHABET[rem] + out
    lead = len(data) - len(data.lstrip(b"\0"))
    return "1" * lead + out


# ------------------------------------------------------------ requests

def hello(client_id="", text2="", payload_size=128, tags=(0, 0, 0, 0, 0),
          address=0):
    """MSG_HELLO: 64-byte client id text, 64-byte second text.

    `payload_size` below 128 cuts the payload (64 carries only the id)."""
    payload = fixed_text(client_id, 64) + fixed_text(text2, 64)
    return Message(MSG_HELLO, payload[:payload_size], tags, address)


def echo(tags=(0, 0, 0, 0, 0), address=0, payload=b""):
    return Message(MSG_ECHO, payload, tags, address)


def null_request(tags=(0, 0, 0, 0, 0), address=0, payload=b""):
    return Message(MSG_NULL_REQUEST, payload, tags, address)


def stub_query(tags=(0, 0, 0, 0, 0), address=0, payload=b""):
    return Message(MSG_STUB_QUERY, payload, tags, address)


def noop(payload=b""):
    return Message(MSG_NOOP, payload)


def keepalive(payload=b""):
    return Message(MSG_KEEPALIVE, payload)


def skylatch_switch(on):
    return Message(MSG_SKYLATCH_SWITCH, bytes([1 if on else 0]))


def rename_server(name):
    return Message(MSG_RENAME_SERVER, name.encode() + b"\0")


def custom_event(text):
    return Message(MSG_CUSTOM_EVENT, text.encode() + b"\0")


def forward(uuid, body=b""):
    """MSG_FORWARD to the client whose connection uuid is `uuid`."""
    if len(uuid) != 16:
        raise ValueError("a connection uuid has 16 bytes")
    return Message(MSG_FORWARD, bytes(uuid) + bytes(body))


def ignore_device(vendor, product, serial=None):
    """MSG_IGNORE_DEVICE: ids, a has-serial byte and a 128-byte serial field."""
    field = fixed_text(serial or "", 128)
    return Message(MSG_IGNORE_DEVICE,
                   struct.pack("<HHB", vendor, product, 1 if serial is not None else 0) + field)


def unignore_device(entry):
    return Message(MSG_UNIGNORE_DEVICE, entry.encode() + b"\0")


def get_ignored_devices():
    return Message(MSG_GET_IGNORED_DEVICES)


def reverse_client_request(type_, host):
    return Message(type_, host.encode() + b"\0")


# ------------------------------------------------------- device requests
#
# Every device request names its device in the header's `address`. A reply
# echoes the request's tags and address and carries a signed 32-bit result
# first (0, a count, or a negative errno; -19: no such device for this client).

DEVICE_INFO_SIZE = 499
USE_DEVICE_REPLY_SIZE = 65878
DESCRIPTOR_BLOCK_SIZE = 65553
DEVICE_UNBOUND_SIZE = 4
USE_TIME_REPLY_SIZE = 8
MAX_PASSWORD = 127
NICKNAME_SHORT_SIZE = 72
NICKNAME_SERIAL_SIZE = 200

DEVICE_REMOVED = 0
DEVICE_AVAILABLE = 1
DEVICE_IN_USE = 3

SPEED_LOW, SPEED_FULL, SPEED_HIGH, SPEED_SUPER = 0, 1, 2, 3

BIND_OK = 1
BIND_ERROR = -1
BIND_UNAUTHORIZED = -4
BIND_TRY_AGAIN = -6
BIND_PASSWORD_REQUIRED = -7

UNBOUND_RELEASED = 1  # stopped, connection gone, device removed
UNBOUND_KICKED = 2  # taken away by another connection

URB_TYPE_ISO = 0
URB_TYPE_INTERRUPT = 1
URB_TYPE_CONTROL = 2
URB_TYPE_BULK = 3
SHORT_NOT_OK = 2  # transfer flag: an IN transfer that ends short is an error

ENODEV = 19
EINVAL = 22

NO_TAGS = (0, 0, 0, 0, 0)

# Request type -> the reply type it is answered with.
REPLY_TYPE = {
    MSG_DEVICE_CONTROL: MSG_DEVICE_CONTROL_REPLY,
    MSG_BULK_TRANSFER: MSG_BULK_TRANSFER_REPLY,
    MSG_BULK_STREAM_TRANSFER: MSG_BULK_TRANSFER_REPLY,
    MSG_ISO_TRANSFER: MSG_ISO_TRANSFER_REPLY,
    MSG_ISO_TRANSFER_PACKED: MSG_ISO_TRANSFER_PACKED_REPLY,
    MSG_CLEAR_HALT: MSG_CLEAR_HALT_REPLY,
    MSG_RESET_ENDPOINT: MSG_RESET_ENDPOINT_REPLY,
    MSG_ABORT_ENDPOINT: MSG_ABORT_ENDPOINT_REPLY,
    MSG_ENDPOINT_RECOVERY: MSG_ENDPOINT_RECOVERY_REPLY,
    MSG_RESET_DEVICE: MSG_RESET_DEVICE_REPLY,
    MSG_SET_CONFIGURATION: MSG_RESET_DEVICE_REPLY,
    MSG_ALLOC_STREAMS: MSG_ALLOC_STREAMS_REPLY,
    MSG_FREE_STREAMS: MSG_FREE_STREAMS_REPLY,
    MSG_PORT_STATUS: MSG_PORT_STATUS_REPLY,
    MSG_PORT_POWER: MSG_PORT_POWER_REPLY,
    MSG_HUB_CONTROL: MSG_HUB_CONTROL_REPLY,
}


def list_devices(tags=NO_TAGS, address=0):
    return Message(MSG_LIST_DEVICES, b"", tags, address)


def use_device(address, tags=NO_TAGS):
    return Message(MSG_USE_DEVICE, b"", tags, address)


def stop_using_device(address, tags=NO_TAGS):
    return Message(MSG_STOP_USING_DEVICE, b"", tags, address)


def device_password(address, password, tags=NO_TAGS):
    """MSG_DEVICE_PASSWORD: the text itself, `size` bytes (no NUL needed)."""
    raw = password.encode() if isinstance(password, str) else bytes(password)
    return Message(MSG_DEVICE_PASSWORD, raw, tags, address)


def device_use_time(address, tags=NO_TAGS):
    return Message(MSG_DEVICE_USE_TIME, b"", tags, address)


def change_nickname(vendor, product, address, nickname, serial=None,
                    payload_size=None, tags=NO_TAGS):
    """MSG_CHANGE_NICKNAME: ids, address, 64-byte nickname and, with a
    serial, the 128-byte serial (200 bytes); `payload_size` cuts it."""
    payload = (struct.pack("<HHI", vendor, product, address)
               + fixed_text(nickname, 64))
    if serial is not None:
        payload += fixed_text(serial, 128)
    if payload_size is not None:
        payload = payload[:payload_size]
    return Message(MSG_CHANGE_NICKNAME, payload, tags, address)


def setup_packet(bm_request_type, b_request, w_value, w_index, w_length):
    return struct.pack("<BBHHH", bm_request_type, b_request, w_value, w_index,
                       w_length)


def device_control(address, bm_request_type, b_request, w_value=0, w_index=0,
                   w_length=None, data=b"", endpoint=0, flags=0, tags=NO_TAGS):
    """MSG_DEVICE_CONTROL. IN (bit 7 of bmRequestType): `w_length` bytes are
    asked for; OUT: `data` follows and `w_length` defaults to its length."""
    if w_length is None:
        w_length = 0 if bm_request_type & 0x80 else len(data)
    payload = (struct.pack("<II", endpoint, flags)
               + setup_packet(bm_request_type, b_request, w_value, w_index,
                              w_length))
    if not bm_request_type & 0x80:
        payload += bytes(data)
    return Message(MSG_DEVICE_CONTROL, payload, tags, address)


def get_descriptor(address, descriptor_type, index=0, length=255,
                   language=0, tags=NO_TAGS):
    """A standard GET_DESCRIPTOR control request."""
    return device_control(address, 0x80, 6, (descriptor_type << 8) | index,
                          language, length, tags=tags)


def bulk_transfer(address, endpoint, length=None, data=b"", flags=0,
                  urb_type=URB_TYPE_BULK, tags=NO_TAGS, stream=None):
    """MSG_BULK_TRANSFER (or MSG_BULK_STREAM_TRANSFER with `stream`).
    IN endpoints ask for `length` bytes; OUT ones send `data`."""
    is_in = bool(endpoint & 0x80)
    if length is None:
        length = 0 if is_in else len(data)
    word = urb_type if stream is None else stream
    payload = (struct.pack("<IBII", endpoint, flags, word, length)
               + (b"" if is_in else bytes(data)))
    kind = MSG_BULK_TRANSFER if stream is None else MSG_BULK_STREAM_TRANSFER
    return Message(kind, payload, tags, address)


def iso_descriptors(lengths):
    """Packet descriptors: length, actual length 0, status 0 per packet."""
    return b"".join(struct.pack("<III", n, 0, 0) for n in lengths)


def iso_transfer(address, endpoint, lengths, data=b"", packed=False,
                 total=None, count=None, descriptors=None, tags=NO_TAGS):
    """MSG_ISO_TRANSFER (or _PACKED). `total`, `count` and `descriptors`
    override what the packet lengths give, for malformed requests."""
    lengths = list(lengths)
    if total is None:
        total = sum(lengths)
    if count is None:
        count = len(lengths)
    if descriptors is None:
        descriptors = iso_descriptors(lengths)
    payload = (struct.pack("<IBIII", endpoint, 0, total, 0, count)
               + descriptors
               + (b"" if endpoint & 0x80 else bytes(data)))
    kind = MSG_ISO_TRANSFER_PACKED if packed else MSG_ISO_TRANSFER
    return Message(kind, payload, tags, address)


def endpoint_request(type_, address, endpoint, tags=NO_TAGS):
    """MSG_CLEAR_HALT, MSG_RESET_ENDPOINT, MSG_ABORT_ENDPOINT or
    MSG_ENDPOINT_RECOVERY: one 32-bit endpoint word."""
    return Message(type_, struct.pack("<I", endpoint), tags, address)


def clear_halt(address, endpoint, tags=NO_TAGS):
    return endpoint_request(MSG_CLEAR_HALT, address, endpoint, tags)


def reset_endpoint(address, endpoint, tags=NO_TAGS):
    return endpoint_request(MSG_RESET_ENDPOINT, address, endpoint, tags)


def abort_endpoint(address, endpoint, tags=NO_TAGS):
    return endpoint_request(MSG_ABORT_ENDPOINT, address, endpoint, tags)


def endpoint_recovery(address, endpoint, tags=NO_TAGS):
    return endpoint_request(MSG_ENDPOINT_RECOVERY, address, endpoint, tags)


def reset_device(address, tags=NO_TAGS):
    return Message(MSG_RESET_DEVICE, b"", tags, address)


def set_configuration(address, configuration, alternates=(), count=None,
                      tags=NO_TAGS):
    """MSG_SET_CONFIGURATION: value, interface count, 16 alternate settings."""
    alternates = bytes(alternates)
    if len(alternates) > 16:
        raise ValueError("at most 16 alternate settings")
    n = len(alternates) if count is None else count
    payload = bytes([configuration, n]) + alternates + bytes(16 - len(alternates))
    return Message(MSG_SET_CONFIGURATION, payload, tags, address)


def alloc_streams(address, streams, endpoints, count=None, tags=NO_TAGS):
    endpoints = bytes(endpoints)
    n = len(endpoints) if count is None else count
    return Message(MSG_ALLOC_STREAMS,
                   struct.pack("<II", streams, n) + endpoints, tags, address)


def free_streams(address, endpoints, first_word=0, count=None, tags=NO_TAGS):
    endpoints = bytes(endpoints)
    n = len(endpoints) if count is None else count
    return Message(MSG_FREE_STREAMS,
                   struct.pack("<II", first_word, n) + endpoints, tags, address)


def port_status(address, tags=NO_TAGS):
    return Message(MSG_PORT_STATUS, b"", tags, address)


def port_power(address, word, tags=NO_TAGS):
    """MSG_PORT_POWER: the low 8 bits of `word` are 0 for off, else on."""
    return Message(MSG_PORT_POWER, struct.pack("<I", word), tags, address)


def hub_control(address, bm_request_type, b_request, w_value=0, w_index=0,
                w_length=None, data=b"", tags=NO_TAGS):
    """MSG_HUB_CONTROL: a hub class request to the device's parent hub."""
    if w_length is None:
        w_length = 0 if bm_request_type & 0x80 else len(data)
    payload = setup_packet(bm_request_type, b_request, w_value, w_index,
                           w_length)
    if not bm_request_type & 0x80:
        payload += bytes(data)
    return Message(MSG_HUB_CONTROL, payload, tags, address)


# ------------------------------------------------------------- replies

class HelloReply:
    """MSG_HELLO_REPLY payload, field by field."""

    def __init__(self, message):
        if message.type != MSG_HELLO_REPLY:
            raise ProtocolError("not a hello reply: %r" % message)
        p = message.payload
        if len(p) != HELLO_REPLY_SIZE:
            raise ProtocolError("hello reply payload of %d bytes" % len(p))
        self.message = message
        self.raw = p
        self.version_tag = p[0]
        self.server_name_field = p[1:129]
        self.server_name = read_text(self.server_name_field)
        self.serial_field = p[129:166]
        self.serial = read_text(self.serial_field)
        self.reserved1 = p[166:168]
        self.connection_uuid = p[168:184]
        self.major = p[184]
        self.minor = struct.unpack_from("<H", p, 185)[0]
        self.remote_admin = p[187]
        self.hostname_field = p[188:444]
        self.hostname = read_text(self.hostname_field)
        self.interface_field = p[444:700]
        self.interface_name = read_text(self.interface_field)
        self.relay_filled = p[700]
        self.skylatch = p[701]
        self.relay_id = p[702:718]
        self.relay_pin = p[718:722]
        self.reserved2 = p[722]
        self.kernel_above_314 = p[723]


class ServerInfo:
    """MSG_SERVER_INFO payload."""

    def __init__(self, message):
        if message.type != MSG_SERVER_INFO:
            raise ProtocolError("not a server info notice: %r" % message)
        p = message.payload
        if len(p) != SERVER_INFO_SIZE:
            raise ProtocolError("server info payload of %d bytes" % len(p))
        self.message = message
        self.server_name_field = p[0:128]
        self.server_name = read_text(self.server_name_field)
        self.serial_field = p[128:165]
        self.serial = read_text(self.serial_field)
        self.reserved1 = p[165:169]
        self.one = p[169]
        self.skylatch = p[170]
        self.relay_id = p[171:187]
        self.relay_pin = p[187:191]
        self.reserved2 = p[191]


def text_notice(message):
    """The text of a MSG_TEXT_NOTICE (its payload ends with the NUL)."""
    if message.type != MSG_TEXT_NOTICE:
        raise ProtocolError("not a text notice: %r" % message)
    if not message.payload or message.payload[-1] != 0:
        raise ProtocolError("text notice without its terminating NUL")
    return message.payload[:-1].decode("utf-8", "replace")


def ping_time(message):
    if message.type != MSG_PING or len(message.payload) != PING_SIZE:
        raise ProtocolError("not a ping: %r" % message)
    return struct.unpack("<I", message.payload)[0]


def _expect(message, type_, size=None):
    if message.type != type_:
        raise ProtocolError("expected type %d, got %r" % (type_, message))
    if size is not None and len(message.payload) != size:
        raise ProtocolError("type %d payload of %d bytes, expected %d"
                            % (type_, len(message.payload), size))


def _ipv4_text(raw):
    return ".".join(str(b) for b in raw)


class DeviceInfo:
    """MSG_DEVICE_INFO (499 bytes), field by field."""

    def __init__(self, message):
        _expect(message, MSG_DEVICE_INFO, DEVICE_INFO_SIZE)
        p = message.payload
        self.message = message
        self.raw = p
        self.vendor_id, self.product_id = struct.unpack_from("<HH", p, 0)
        self.manufacturer_field = p[4:68]
        self.manufacturer = read_text(self.manufacturer_field)
        self.product_field = p[68:132]
        self.product = read_text(self.product_field)
        self.address = struct.unpack_from("<I", p, 132)[0]
        self.state = p[136]
        self.user_uuid = p[137:153]
        self.user_ipv4 = p[153:157]
        self.nickname_field = p[157:221]
        self.nickname = read_text(self.nickname_field)
        self.num_configurations = p[221]
        self.num_interfaces = p[222]
        self.interface_class = p[223]
        self.interface_subclass = p[224]
        self.interface_protocol = p[225]
        self.user_name_field = p[226:290]
        self.user_name = read_text(self.user_name_field)
        self.user_ipv6 = p[290:306]
        self.serial_field = p[306:434]
        self.serial = read_text(self.serial_field)
        self.user_text2_field = p[434:498]
        self.user_text2 = read_text(self.user_text2_field)
        self.hide_client_info = p[498]

    @property
    def user_ipv4_text(self):
        return _ipv4_text(self.user_ipv4)

    def has_user(self):
        return any(self.user_uuid) or any(self.user_ipv4) or any(
            self.user_ipv6) or any(self.user_name_field) or any(
            self.user_text2_field)

    def __repr__(self):
        return ("DeviceInfo(address=%d, %04x:%04x, state=%d, %r, %r, "
                "serial=%r, user=%r)" % (
                    self.address, self.vendor_id, self.product_id, self.state,
                    self.manufacturer, self.product, self.serial,
                    self.user_name))


class UseDeviceReply:
    """MSG_USE_DEVICE_REPLY (65878 bytes)."""

    def __init__(self, message):
        _expect(message, MSG_USE_DEVICE_REPLY, USE_DEVICE_REPLY_SIZE)
        p = message.payload
        self.message = message
        self.result = struct.unpack_from("<i", p, 0)[0]
        self.speed = p[4]
        self.descriptors = p[5:5 + DESCRIPTOR_BLOCK_SIZE]
        self.product_field = p[65558:65686]
        self.product = read_text(self.product_field)
        self.serial_field = p[65686:65814]
        self.serial = read_text(self.serial_field)
        self.server_serial_field = p[65814:65878]
        self.server_serial = read_text(self.server_serial_field)


def device_unbound_reason(message):
    """The reason of a MSG_DEVICE_UNBOUND: 1 released, 2 kicked."""
    _expect(message, MSG_DEVICE_UNBOUND, DEVICE_UNBOUND_SIZE)
    return struct.unpack("<I", message.payload)[0]


def result_of(message):
    """The signed 32-bit result every device reply starts with."""
    if len(message.payload) < 4:
        raise ProtocolError("reply without a result: %r" % message)
    return struct.unpack_from("<i", message.payload, 0)[0]


def use_time_seconds(message):
    _expect(message, MSG_DEVICE_USE_TIME_REPLY, USE_TIME_REPLY_SIZE)
    return struct.unpack("<q", message.payload)[0]


class BulkReply:
    """MSG_BULK_TRANSFER_REPLY: result, then for IN the data field."""

    def __init__(self, message):
        _expect(message, MSG_BULK_TRANSFER_REPLY)
        self.message = message
        self.result = result_of(message)
        self.field = message.payload[4:]

    @property
    def data(self):
        """The bytes the device sent (the field cut to the result)."""
        return self.field[:max(self.result, 0)]


class ControlReply:
    """MSG_DEVICE_CONTROL_REPLY: setup echo, status, length, IN data."""

    def __init__(self, message):
        _expect(message, MSG_DEVICE_CONTROL_REPLY)
        p = message.payload
        if len(p) < 16:
            raise ProtocolError("control reply of %d bytes" % len(p))
        self.message = message
        self.setup = p[0:8]
        self.status, self.length = struct.unpack_from("<iI", p, 8)
        self.field = p[16:]

    @property
    def data(self):
        return self.field[:self.length]


class IsoReply:
    """MSG_ISO_TRANSFER_REPLY or MSG_ISO_TRANSFER_PACKED_REPLY."""

    def __init__(self, message, packets=None):
        if message.type not in (MSG_ISO_TRANSFER_REPLY,
                                MSG_ISO_TRANSFER_PACKED_REPLY):
            raise ProtocolError("not an iso reply: %r" % message)
        p = message.payload
        if len(p) < 12:
            raise ProtocolError("iso reply of %d bytes" % len(p))
        self.message = message
        self.packed = message.type == MSG_ISO_TRANSFER_PACKED_REPLY
        self.result, self.error_count, self.reserved = struct.unpack_from(
            "<iiI", p, 0)
        n = 0 if packets is None else packets
        if 12 + 12 * n > len(p):
            raise ProtocolError("iso reply of %d bytes cannot hold %d packets"
                                % (len(p), n))
        self.packets = [struct.unpack_from("<IIi", p, 12 + 12 * i)
                        for i in range(n)]  # (length, actual, status)
        self.data_area = p[12 + 12 * n:]

    def packet_data(self):
        """Each packet's received bytes, from either layout."""
        out, at = [], 0
        for length, actual, _ in self.packets:
            out.append(self.data_area[at:at + actual])
            at += actual if self.packed else length
        return out


def port_status_of(message):
    """(result, wPortStatus) of a MSG_PORT_STATUS_REPLY."""
    _expect(message, MSG_PORT_STATUS_REPLY, 6)
    return struct.unpack("<iH", message.payload)


class HubControlReply:
    def __init__(self, message):
        _expect(message, MSG_HUB_CONTROL_REPLY)
        self.message = message
        self.result = result_of(message)
        self.field = message.payload[4:]


# ------------------------------------------------------------ descriptors

def descriptor_list(raw):
    """The descriptors of a raw block as (type, bytes) pairs, up to the first
    zero length or the end."""
    out, at = [], 0
    while at + 2 <= len(raw):
        length = raw[at]
        if length == 0:
            break
        out.append((raw[at + 1], bytes(raw[at:at + length])))
        at += length
    return out


def descriptor_end(raw):
    """Bytes the descriptors of a raw block take (the rest is padding)."""
    return sum(len(d) for _, d in descriptor_list(raw))


def endpoint_descriptors(raw, interface=None, alternate=0):
    """Endpoint descriptors as dicts (address, attributes, max_packet,
    interval, interface, alternate) of the first configuration."""
    found, current = [], None
    configs = 0
    for kind, d in descriptor_list(raw):
        if kind == 2:
            configs += 1
            if configs > 1:
                break
        elif kind == 4 and len(d) >= 9:
            current = (d[2], d[3])
        elif kind == 5 and len(d) >= 7 and current is not None:
            if (interface is None or current[0] == interface) and \
                    current[1] == alternate:
                found.append({"address": d[2], "attributes": d[3],
                              "max_packet": struct.unpack_from("<H", d, 4)[0],
                              "interval": d[6], "interface": current[0],
                              "alternate": current[1]})
    return found


# -------------------------------------------------------------- client

class Closed(Exception):
    """The server ended the stream."""


class Client:
    """One connection to the server.

    A reader thread takes every frame off the socket and puts the decoded
    messages on a queue; with `auto_keepalive` it answers each MSG_PING with
    a MSG_KEEPALIVE. With `reader=False` nothing is read unless the caller
    calls `read_message` itself (for clients that must stop reading)."""

    def __init__(self, host, port, timeout=30.0, auto_keepalive=False,
                 reader=True, rcvbuf=None, family=None, wrap=None, sock=None):
        """`wrap`: applied to the connected socket (e.g. an SSLContext's
        wrap_socket); `sock`: an already connected socket to adopt instead of
        connecting (a reverse connection the server opened)."""
        self.host, self.port = host, port
        self.auto_keepalive = auto_keepalive
        self._send_lock = threading.Lock()
        self._messages = queue.Queue()
        self._backlog = []  # messages passed over by wait_message, in order
        self._ping_cond = threading.Condition()
        self.pings = []  # every MSG_PING received, in order
        self.closed = threading.Event()
        self.close_reason = None
        self.protocol_error = None
        if sock is None:
            fam = family or (socket.AF_INET6 if ":" in host else socket.AF_INET)
            sock = socket.socket(fam, socket.SOCK_STREAM)
            if rcvbuf is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            sock.settimeout(timeout)
            sock.connect((host, port))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if wrap is not None:
            sock.settimeout(timeout)
            sock = wrap(sock)
        sock.settimeout(None)
        self.sock = sock
        self.local_address = self.sock.getsockname()
        self._reader = None
        if reader:
            self._reader = threading.Thread(target=self._read_loop, daemon=True)
            self._reader.start()

    # -- sending
    def send_bytes(self, data):
        with self._send_lock:
            self.sock.sendall(data)

    def send(self, message, compress=False):
        self.send_bytes(encode_frame(message, compress))

    def send_slowly(self, data, chunk=1, pause=0.01):
        """Write in small pieces so the server sees partial reads."""
        with self._send_lock:
            for i in range(0, len(data), chunk):
                self.sock.sendall(data[i:i + chunk])
                time.sleep(pause)

    # -- receiving
    def _recv_exact(self, n):
        parts = []
        while n:
            chunk = self.sock.recv(min(n, 1 << 20))
            if not chunk:
                raise Closed("end of stream")
            parts.append(chunk)
            n -= len(chunk)
        return b"".join(parts)

    def read_message(self):
        """Read one frame from the socket (blocking) and decode it."""
        compressed_size, size = FRAME_HEADER.unpack(
            self._recv_exact(FRAME_HEADER_SIZE))
        if compressed_size > MAX_FRAME_FIELD or size > MAX_FRAME_FIELD:
            raise ProtocolError("frame fields too big: %d, %d"
                                % (compressed_size, size))
        if compressed_size:
            data = lz4_decompress(self._recv_exact(compressed_size), size)
        else:
            data = self._recv_exact(size)
        msg = Message.decode(data)
        msg.compressed_size = compressed_size
        msg.frame_size = size
        msg.received_at = time.monotonic()
        return msg

    def _read_loop(self):
        try:
            while True:
                msg = self.read_message()
                if msg.type == MSG_PING:
                    with self._ping_cond:
                        self.pings.append(msg)
                        self._ping_cond.notify_all()
                    if self.auto_keepalive:
                        try:
                            self.send(keepalive())
                        except OSError:
                            pass
                self._messages.put(msg)
        except Closed as e:
            self.close_reason = str(e)
        except ProtocolError as e:
            self.protocol_error = e
            self.close_reason = "protocol error: %s" % e
        except OSError as e:
            self.close_reason = "socket error: %s" % e
        finally:
            self.closed.set()
            self._messages.put(None)
            with self._ping_cond:
                self._ping_cond.notify_all()

    def recv(self, timeout=30.0, skip_pings=True):
        """The next message, or None on timeout. Raises Closed at end of stream."""
        deadline = time.monotonic() + timeout
        while True:
            if self._backlog:
                msg = self._backlog.pop(0)
                if skip_pings and msg.type == MSG_PING:
                    continue
                return msg
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                msg = self._messages.get(timeout=left)
            except queue.Empty:
                return None
            if msg is None:
                self._messages.put(None)  # keep reporting the end
                if self.protocol_error:
                    raise self.protocol_error
                raise Closed(self.close_reason)
            if skip_pings and msg.type == MSG_PING:
                continue
            return msg

    def expect(self, type_, timeout=30.0):
        """The next message, which must be of `type_`; what the server sends
        of its own accord (UNASKED) is passed over: pings dropped, the others
        kept in the backlog."""
        try:
            msg = self.wait_message(
                lambda m: m.type == type_ or m.type not in UNASKED, timeout,
                "type %d" % type_)
        except AssertionError:
            raise AssertionError("no message of type %d within %ss"
                                 % (type_, timeout)) from None
        if msg.type != type_:
            raise AssertionError("expected type %d, got %r" % (type_, msg))
        return msg

    def wait_message(self, match, timeout=30.0, what=None):
        """The first message for which `match(message)` holds, from the
        backlog and then from the stream; the others stay in the backlog, in
        order, for later calls. `match` may be a type number."""
        if isinstance(match, int):
            wanted = match
            match = lambda m: m.type == wanted
            what = what or "type %d" % wanted
        for i, msg in enumerate(self._backlog):
            if match(msg):
                del self._backlog[i]
                return msg
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no message matching %s within %ss; "
                                     "passed over %r" % (what or match, timeout,
                                                         self._backlog))
            try:
                msg = self._messages.get(timeout=left)
            except queue.Empty:
                continue
            if msg is None:
                self._messages.put(None)
                if self.protocol_error:
                    raise self.protocol_error
                raise Closed(self.close_reason)
            if match(msg):
                return msg
            if msg.type != MSG_PING:
                self._backlog.append(msg)

    def drain(self, seconds):
        """Moves every message that arrives within `seconds` (0: those already
        read off the socket) to the backlog, for take_backlog."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            try:
                if left > 0:
                    msg = self._messages.get(timeout=left)
                else:
                    msg = self._messages.get_nowait()
            except queue.Empty:
                return
            if msg is None:
                self._messages.put(None)
                return
            if msg.type != MSG_PING:
                self._backlog.append(msg)

    def take_backlog(self, match=None):
        """Removes and returns the passed-over messages (those matching)."""
        taken = [m for m in self._backlog if match is None or match(m)]
        self._backlog = [m for m in self._backlog if m not in taken]
        return taken

    def quiet(self, seconds):
        """Every non-ping message that arrives within `seconds`."""
        got = []
        deadline = time.monotonic() + seconds
        while True:
            msg = self.recv(max(deadline - time.monotonic(), 0.01))
            if msg is None:
                return got
            got.append(msg)

    def reply_to(self, message, timeout=30.0):
        """Sends a device request (or a use-time request) and waits for the
        reply that echoes it (its reply type and tags); other messages stay
        in the backlog."""
        reply_types = {REPLY_TYPE.get(message.type)
                       or {MSG_DEVICE_USE_TIME: MSG_DEVICE_USE_TIME_REPLY}[message.type]}
        if message.type == MSG_ISO_TRANSFER_PACKED:
            reply_types.add(MSG_ISO_TRANSFER_REPLY)
        self.send(message)
        return self.wait_message(
            lambda m: m.type in reply_types and m.tags == message.tags,
            timeout, "the reply to %r" % message)

    def request(self, message, reply_type, timeout=30.0, compress=False):
        self.send(message, compress)
        return self.expect(reply_type, timeout)

    def hello(self, client_id="", text2="", timeout=30.0, **kw):
        return HelloReply(self.request(hello(client_id, text2, **kw),
                                       MSG_HELLO_REPLY, timeout))

    def echo_roundtrip(self, timeout=30.0, tags=(7, 7, 7, 7, 7)):
        """Echo and wait for its reply: proves the connection is served."""
        reply = self.request(echo(tags), MSG_ECHO_REPLY, timeout)
        if reply.tags != tuple(tags):
            raise AssertionError("echo reply with tags %r" % (reply.tags,))
        return reply

    def wait_pings(self, count, timeout=60.0):
        deadline = time.monotonic() + timeout
        with self._ping_cond:
            while len(self.pings) < count and not self.closed.is_set():
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._ping_cond.wait(left)
            return len(self.pings) >= count

    def wait_closed(self, timeout=60.0):
        return self.closed.wait(timeout)

    # -- ending
    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        if self._reader:
            self._reader.join(10)

    def abort(self):
        """Close with a reset instead of an orderly end of stream."""
        try:
            self.sock.shutdown(socket.SHUT_RD)  # wakes the reader, sends nothing
        except OSError:
            pass
        if self._reader:
            self._reader.join(10)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                             struct.pack("ii", 1, 0))
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
