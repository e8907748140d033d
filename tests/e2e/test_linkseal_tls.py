"""linkseal with real TLS peers (openssl s_client, Python ssl): protocol
versions and the TLS 1.2 cipher table, client certificates with a CA and a
CRL, certificate reload on SIGHUP, and the tlusbd daemon behind it."""

import re
import shutil
import signal
import ssl
import struct
import tempfile

import pytest

import tlclient as tl
from linkseal_run import Backend, Certificates, LinkSeal, client_context, \
    free_port, s_client, served_fingerprint, tls_connect, wait_factor
from tldaemon import Daemon

PEER = r"127\.0\.0\.1:\d+"


@pytest.fixture(scope="module")
def certs():
    d = tempfile.mkdtemp(prefix="ls-certs-")
    yield Certificates(d)
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def backend():
    with Backend() as b:
        yield b


def front(tmp_path, backend, certs, **extra):
    settings = {"listen": "127.0.0.1:%d" % free_port(),
                "backend": backend.address,
                "cert": certs.path("server.pem"), "transparent": "0"}
    settings.update(extra)
    ls = LinkSeal(settings, workdir=str(tmp_path))
    ls.port = int(settings["listen"].rsplit(":", 1)[1])
    return ls


def echo_once(port, context=None, data=b"ping through the front-end"):
    with tls_connect(port, context=context) as s:
        s.sendall(data)
        got = b""
        while len(got) < len(data):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        return s.version(), got


def test_tls13_by_default_and_the_handshake_line(tmp_path, backend, certs):
    with front(tmp_path, backend, certs) as ls:
        version, got = echo_once(ls.port)
        assert version == "TLSv1.3"
        assert got == b"ping through the front-end"
        line = ls.wait_log(r"handshake \d+ ms$")[0]
        assert re.fullmatch(PEER + r": TLSv1\.3 TLS_\w+, handshake \d+ ms",
                            line), line
        ls.wait_log(PEER + r": closed$")


@pytest.mark.parametrize("args,works,reason", [
    (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], True, None),
    (["-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"], True, None),
    (["-tls1_2", "-cipher", "AES128-GCM-SHA256"], False, "no shared cipher"),
    (["-tls1_2", "-cipher", "AES256-SHA256"], False, "no shared cipher"),
    (["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"], False,
     "unsupported protocol"),
])
def test_tls12_cipher_table(tmp_path, backend, certs, args, works, reason):
    with front(tmp_path, backend, certs) as ls:
        out = s_client(ls.port, *args, data=b"")
        if works:
            cipher = args[2]
            ls.wait_log(PEER + r": TLSv1\.2 %s, handshake \d+ ms$" % cipher)
            assert b"Cipher is " + cipher.encode() in out.stdout
        else:
            line = ls.wait_log(PEER + r": handshake failed: ")[0]
            assert reason in line, line
            assert not ls.find(r"handshake \d+ ms")


@pytest.mark.parametrize("client,crl,verified,reason", [
    (None, False, False, "peer did not return a certificate"),
    ("good", False, True, None),
    ("stranger", False, False, "certificate verify failed"),
    ("good", True, True, None),
    ("revoked", False, True, None),
    ("revoked", True, False, "certificate verify failed"),
])
def test_client_certificates(tmp_path, backend, certs, client, crl,
                             verified, reason):
    extra = {"ca": certs.path("ca.pem")}
    if crl:
        extra["crl"] = certs.path("crl.pem")
    ctx = client_context(*(certs.path(client + ".crt"),
                           certs.path(client + ".key")) if client else ())
    with front(tmp_path, backend, certs, **extra) as ls:
        assert ls.messages()[0].endswith(", client certificates required)")
        try:
            _, got = echo_once(ls.port, context=ctx)
        except (ssl.SSLError, ConnectionError):
            got = None
        if verified:
            assert got == b"ping through the front-end"
            ls.wait_log(PEER + r": TLSv1\.3 \S+, handshake \d+ ms "
                        r"\(client certificate verified\)$")
        else:
            assert not got
            line = ls.wait_log(PEER + r": handshake failed: ")[0]
            assert reason in line, line


def test_sighup_keeps_the_old_certificate_when_the_new_is_broken(
        tmp_path, backend, certs):
    live = tmp_path / "live.pem"
    shutil.copy(certs.path("server.pem"), live)
    with front(tmp_path, backend, certs, cert=str(live)) as ls:
        first = certs.fingerprint("server.crt")
        assert served_fingerprint("127.0.0.1", ls.port) == first

        live.write_text("-----BEGIN CERTIFICATE-----\nbroken\n")
        ls.signal(signal.SIGHUP)
        ls.wait_log(r"^reload failed \u2014 keeping the old certificates$")
        assert ls.find(r"^certificate %s: " % re.escape(str(live)))
        assert served_fingerprint("127.0.0.1", ls.port) == first
        assert echo_once(ls.port)[1] == b"ping through the front-end"

        shutil.copy(certs.path("server2.pem"), live)
        ls.signal(signal.SIGHUP)
        ls.wait_log(r"^certificates reloaded$")
        second = certs.fingerprint("server2.crt")
        assert second != first
        assert served_fingerprint("127.0.0.1", ls.port) == second


def test_a_session_keeps_its_certificate_across_a_reload(tmp_path, backend,
                                                         certs):
    live = tmp_path / "live.pem"
    shutil.copy(certs.path("server.pem"), live)
    with front(tmp_path, backend, certs, cert=str(live)) as ls:
        with tls_connect(ls.port) as held:
            held.sendall(b"before")
            assert held.recv(100) == b"before"
            shutil.copy(certs.path("server2.pem"), live)
            ls.signal(signal.SIGHUP)
            ls.wait_log(r"^certificates reloaded$")
            held.sendall(b"after")
            assert held.recv(100) == b"after"


def test_hello_and_echo_through_to_tlusbd(tmp_path, certs):
    with Daemon({"SkylatchId": "", "SkylatchPin": ""}) as daemon:
        settings = {"listen": "127.0.0.1:%d" % free_port(),
                    "backend": "127.0.0.1:%d" % daemon.port,
                    "cert": certs.path("server.pem"), "transparent": "0"}
        with LinkSeal(settings, workdir=str(tmp_path)) as ls:
            port = int(settings["listen"].rsplit(":", 1)[1])
            with tls_connect(port) as s:
                s.sendall(tl.encode_frame(tl.hello("through-tls")))
                reply = tl.HelloReply(read_message(s, tl.MSG_HELLO_REPLY))
                assert reply.major == 4
                tags = (9, 8, 7, 6, 5)
                s.sendall(tl.encode_frame(tl.echo(tags)))
                echoed = read_message(s, tl.MSG_ECHO_REPLY)
                assert echoed.tags == tags
            ls.wait_log(PEER + r": closed$")


def read_message(sock, wanted):
    """Frames off a TLS socket until a message of type `wanted`."""
    sock.settimeout(60 * wait_factor())
    while True:
        header = recv_exact(sock, tl.FRAME_HEADER_SIZE)
        compressed, size = struct.unpack("<II", header)
        body = recv_exact(sock, compressed or size)
        if compressed:
            body = tl.lz4_decompress(body, size)
        message = tl.Message.decode(body)
        if message.type == wanted:
            return message


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        assert chunk, "stream ended"
        data += chunk
    return data
