"""TLS clients against the real tlusbd: openssl s_client and Python's ssl,
client certificates (optional, required, revoked, rogue), protocol floor,
start-up failures, the dual-stack socket, and clients that never speak TLS."""

import os
import re
import signal
import socket
import ssl
import subprocess
import tempfile
import time

import pytest

import tlclient as tl
from tldaemon import Daemon, skip_unless_root, slow_factor
from tls_certs import Certificates

SLOW = slow_factor()
WAIT = 30.0 * SLOW
TAGS = (1, 2, 3, 4, 5)


@pytest.fixture(scope="module")
def certs():
    with tempfile.TemporaryDirectory(prefix="tlusbd-certs-") as d:
        yield Certificates(d)


def tls_config(certs, **extra):
    config = {"SSLCert": certs.server_pem, "SSLCAFile": certs.ca,
              "SSLCRLFile": certs.crl, "SSLPort": "0"}
    config.update(extra)
    return config


def context(certs, client=None, verify_server=True):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    if verify_server:
        ctx.load_verify_locations(certs.ca)
    else:
        ctx.verify_mode = ssl.CERT_NONE
    if client:
        ctx.load_cert_chain(*certs.client(client))
    return ctx


def tls_client(daemon, ctx, host=None, **kw):
    """A TLS client read by the caller: one thread per SSL object."""
    return tl.Client(host or daemon.host, daemon.port, timeout=WAIT,
                     reader=False, wrap=ctx.wrap_socket, **kw)


def next_of(client, type_):
    while True:
        msg = client.read_message()
        if msg.type == type_:
            return msg


def echo_over(client, tags=TAGS):
    client.send(tl.echo(tags))
    reply = next_of(client, tl.MSG_ECHO_REPLY)
    assert reply.tags == tags


def connected_line(daemon, since):
    return daemon.wait_log(r" connected as connection \d+ ", since=since)[0]


def test_hello_and_echo_over_tls_with_python(certs):
    with Daemon(tls_config(certs)) as d:
        assert d.find(r"^Listening on all network interfaces at TCP SSL port %d "
                      r"\(IPv6 dual-stack\)$" % d.port)
        since = d.mark()
        c = tls_client(d, context(certs))
        c.send(tl.hello("tls-client"))
        assert tl.HelloReply(next_of(c, tl.MSG_HELLO_REPLY)).major == 4
        echo_over(c)
        assert connected_line(d, since).endswith(
            "(TCP SSL with no Client Certificate)")
        c.close()


def test_echo_with_openssl_s_client(certs):
    with Daemon(tls_config(certs)) as d:
        p = subprocess.Popen(
            ["openssl", "s_client", "-connect", "127.0.0.1:%d" % d.port,
             "-quiet", "-CAfile", certs.ca, "-verify_return_error"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        try:
            p.stdin.write(tl.encode_frame(tl.echo(TAGS)))
            p.stdin.flush()
            data = b""
            deadline = time.monotonic() + WAIT
            while time.monotonic() < deadline:
                chunk = os.read(p.stdout.fileno(), 65536)
                if not chunk:
                    break
                data += chunk
                # frames until the echo reply (a ping may come first)
                at, found = 0, None
                while len(data) - at >= 8:
                    comp, size = tl.FRAME_HEADER.unpack_from(data, at)
                    n = comp or size
                    if len(data) - at - 8 < n:
                        break
                    body = data[at + 8:at + 8 + n]
                    msg = tl.Message.decode(
                        tl.lz4_decompress(body, size) if comp else body)
                    if msg.type == tl.MSG_ECHO_REPLY:
                        found = msg
                    at += 8 + n
                if found:
                    assert found.tags == TAGS
                    break
            else:
                pytest.fail("no echo reply through s_client")
            assert found is not None, data
        finally:
            p.kill()
            p.wait()


@pytest.mark.parametrize("mode,client,accepted,described", [
    ("0", None, True, "no Client Certificate"),
    ("0", "client", True, "Client Certificate:"),
    ("0", "revoked", True, "no Client Certificate"),
    ("0", "rogue", True, "no Client Certificate"),
    ("true", None, True, "no Client Certificate"),
    ("1", None, False, None),
    ("1", "client", True, "Client Certificate:"),
    ("1", "revoked", False, None),
    ("1", "rogue", False, None),
])
def test_client_certificates(certs, mode, client, accepted, described):
    with Daemon(tls_config(certs, SSLUseClientCerts=mode)) as d:
        since = d.mark()
        if accepted:
            c = tls_client(d, context(certs, client))
            echo_over(c)
            line = connected_line(d, since)
            assert "(TCP SSL with " + described in line
            if described.startswith("Client"):
                assert "test-client" in line and "\n" not in line
                assert line.endswith(")")
            if client in ("revoked", "rogue"):
                assert d.find(r"^Warning, a client certificate failed "
                              r"verification .* it is treated as absent$",
                              since=since)
            c.close()
        else:
            with pytest.raises((ssl.SSLError, tl.Closed, OSError)):
                c = tls_client(d, context(certs, client))
                c.send(tl.echo(TAGS))
                next_of(c, tl.MSG_ECHO_REPLY)
            d.wait_log(r"^Error -0x[0-9a-f]{4} during SSL handshake, ",
                       since=since, level="LOG_ERR")
            assert not d.find(r" connected as connection ", since=since)
        assert_still_serves(d, certs)


def assert_still_serves(d, certs):
    c = tls_client(d, context(certs, "client"))
    echo_over(c)
    c.close()


def test_tls_1_1_is_refused(certs):
    with Daemon(tls_config(certs)) as d:
        since = d.mark()
        ctx = context(certs, verify_server=False)
        with pytest.warns(DeprecationWarning):
            ctx.minimum_version = ssl.TLSVersion.TLSv1_1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        ctx.set_ciphers("DEFAULT@SECLEVEL=0")
        with pytest.raises((ssl.SSLError, OSError)):
            tls_client(d, ctx)
        d.wait_log(r"^Error -0x[0-9a-f]{4} during SSL handshake, ",
                   since=since)
        r = subprocess.run(
            ["openssl", "s_client", "-connect", "127.0.0.1:%d" % d.port,
             "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
        assert r.returncode != 0
        d.wait_log(r"^Error -0x[0-9a-f]{4} during SSL handshake, ",
                   since=since, count=2)
        assert not d.find(r" connected as connection ", since=since)


def test_certificate_without_key_fails_start_up(certs):
    d = Daemon({"SSLCert": certs.cert_only_pem, "SSLPort": "0"})
    try:
        d.proc = subprocess.Popen(
            [d.binary, "-c", d.config_path, "-r", d.log_path],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        _, err = d.proc.communicate(timeout=WAIT)
        skip_unless_root(d.proc.returncode)
        assert d.proc.returncode == 5
        assert b"AddressSanitizer" not in err
        assert d.find(r"^Error -0x[0-9a-f]{4} loading SSL Certificate \(key\) "
                      r"file %s, " % re.escape(certs.cert_only_pem))
        assert d.find(r"^Error starting server$")
    finally:
        d.cleanup()


def test_client_certs_required_without_ca_is_reported(certs):
    with Daemon({"SSLCert": certs.server_pem, "SSLPort": "0",
                 "SSLUseClientCerts": "1"}) as d:
        assert d.find(r"^Error, SSLUseClientCerts is 1 but SSLCAFile is not "
                      r"set", level="LOG_ERR")
        since = d.mark()
        with pytest.raises((ssl.SSLError, tl.Closed, OSError)):
            c = tls_client(d, context(certs, "client"))
            c.send(tl.echo(TAGS))
            next_of(c, tl.MSG_ECHO_REPLY)
        d.wait_log(r"^Error -0x[0-9a-f]{4} during SSL handshake, ", since=since)


def test_ipv4_and_ipv6_clients_on_the_dual_stack_socket(certs):
    with Daemon(tls_config(certs)) as d:
        for host in ("127.0.0.1", "::1"):
            c = tls_client(d, context(certs), host=host)
            echo_over(c)
            c.close()


def test_silent_tcp_client_blocks_neither_clients_nor_sigterm(certs):
    d = Daemon(tls_config(certs))
    d.start()
    try:
        silent = socket.create_connection(("127.0.0.1", d.port))
        started = time.monotonic()
        c = tls_client(d, context(certs))
        echo_over(c)
        # well inside the silent client's handshake bound
        assert time.monotonic() - started < 8
        c.close()
        silent2 = socket.create_connection(("127.0.0.1", d.port))
        time.sleep(0.2)
        stopping = time.monotonic()
        assert d.stop(timeout=20) == 0
        # waiting for the silent client would take the 10 s handshake deadline
        assert time.monotonic() - stopping < 9
        silent.close()
        silent2.close()
    finally:
        d.kill()
        d.cleanup()


def test_handshake_of_a_silent_client_is_bounded(certs):
    with Daemon(tls_config(certs)) as d:
        silent = socket.create_connection(("127.0.0.1", d.port))
        d.wait_log(r"^Error, SSL handshake did not finish within 10 seconds$",
                   timeout=20)
        silent.settimeout(WAIT)
        assert silent.recv(10) == b"", "the server closes the socket"
        silent.close()


@pytest.mark.parametrize("ending,line", [
    ("close_notify", "remotely disconnected gracefully (rx msg size)"),
    ("reset", "remotely disconnected abruptly (rx msg size)"),
    ("garbage", None),
])
def test_how_a_tls_stream_ends(certs, ending, line):
    config = tls_config(certs, PingInterval="1", PingTimeout="3")
    with Daemon(config) as d:
        since = d.mark()
        c = tls_client(d, context(certs))
        echo_over(c)
        conn_id = int(re.search(r"connection (\d+) ",
                                connected_line(d, since)).group(1))
        if ending == "close_notify":
            # sends close-notify without waiting for the server's
            c.sock.setblocking(False)
            with pytest.raises((ssl.SSLWantReadError, ssl.SSLError)):
                c.sock.unwrap()
        elif ending == "reset":
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                              b"\1\0\0\0\0\0\0\0")
            c.sock.close()
        else:
            raw = socket.socket(fileno=os.dup(c.sock.fileno()))
            raw.sendall(b"\x17\x03\x03\x00\x10" + b"\xee" * 16)
            raw.close()
        d.wait_log(r"^Connection %d successfully removed \(reason:timeout\)$"
                   % conn_id, since=since)
        ended = d.find(r"^Connection %d remotely disconnected " % conn_id,
                       since=since)
        assert ended == ([] if line is None
                         else ["Connection %d %s" % (conn_id, line)])
        if ending != "reset":
            c.sock.close()
