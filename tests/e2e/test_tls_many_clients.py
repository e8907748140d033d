"""Many TLS clients at once, each pipelining large requests and reading large
replies, byte for byte: the receive and transmit threads of one TLS stream
never corrupt each other's records and no reply is lost."""

import asyncio
import os
import random
import ssl
import tempfile

import pytest

import tlclient as tl
from tldaemon import Daemon, slow_factor
from tls_certs import Certificates

CLIENTS = 50
ROUNDS = 8
WAIT = 120.0 * slow_factor()


def long_list():
    """A reverse-client list of about 200 KiB that the connector passes over
    without resolving (each entry is too long for a host), so that the list
    request is answered with a large reply of known bytes."""
    rng = random.Random(7)
    return ",".join("%0600x" % rng.getrandbits(2400) for _ in range(340))


async def read_message(reader):
    header = await reader.readexactly(tl.FRAME_HEADER_SIZE)
    comp, size = tl.FRAME_HEADER.unpack(header)
    body = await reader.readexactly(comp or size)
    return tl.Message.decode(tl.lz4_decompress(body, size) if comp else body)


async def one_client(port, ctx, index, expected_list):
    reader, writer = await asyncio.open_connection(
        "127.0.0.1", port, ssl=ctx, limit=1 << 22)
    rng = random.Random(index)
    wanted = []
    try:
        for r in range(ROUNDS):
            size = rng.choice((0, 1, 1000, 65536, 300000, 1 << 20))
            payload = (os.urandom(size) if r % 2 else
                       bytes(rng.getrandbits(2) for _ in range(min(size, 4096)))
                       * max(1, size // 4096))
            tags = (index, r, size, 0, 0)
            writer.write(tl.encode_frame(tl.echo(tags, payload=payload),
                                         compress=r % 3 == 0))
            wanted.append(("echo", tags))
            if r % 2 == 0:
                writer.write(tl.encode_frame(
                    tl.Message(tl.MSG_LIST_REVERSE_CLIENTS)))
                wanted.append(("list", None))
        await writer.drain()
        while wanted:
            msg = await read_message(reader)
            if msg.type in (tl.MSG_PING, tl.MSG_SERVER_INFO):
                writer.write(tl.encode_frame(tl.keepalive()))
                continue
            kind, tags = wanted.pop(0)
            if kind == "echo":
                assert msg.type == tl.MSG_ECHO_REPLY and msg.tags == tags, msg
            else:
                assert msg.type == tl.MSG_REVERSE_CLIENTS, msg
                assert msg.payload == expected_list, "list reply differs"
    finally:
        writer.close()
        try:
            await writer.wait_closed()
        except (ssl.SSLError, OSError):
            pass


async def all_clients(port, ctx, expected_list):
    await asyncio.wait_for(asyncio.gather(
        *(one_client(port, ctx, i, expected_list) for i in range(CLIENTS))),
        WAIT)


def test_many_tls_clients_at_once():
    with tempfile.TemporaryDirectory(prefix="tlusbd-certs-") as t:
        certs = Certificates(t)
        value = long_list()
        # One event loop serves every client: on a loaded machine a client answers a ping only
        # after the loop has worked through the replies ahead of it, which can take longer than
        # the idle timeout; that timeout is not what this test is about.
        config = {"SSLCert": certs.server_pem, "SSLPort": "0",
                  "SSLReverseClients": value,
                  "ReverseClientsRetryPeriod": "255", "PingTimeout": "600"}
        with Daemon(config) as d:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.load_verify_locations(certs.ca)
            asyncio.run(all_clients(d.port, ctx, value.encode() + b"\0"))
            assert not d.find(r"^Error", level="LOG_ERR")
            assert len(d.find(r" connected as connection \d+ ")) == CLIENTS
