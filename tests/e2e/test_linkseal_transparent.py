"""Transparent mode for real: a client namespace and a server namespace
joined by a veth pair; in the server namespace linkseal-route's rule and
route and an nftables rule marking the backend's replies. The backend then
sees the client's own address; without the mark the connect times out."""

import shutil
import subprocess
import tempfile
import time

import pytest

from linkseal_run import Certificates, LinkSeal, in_netns, is_root, netns, \
    program, unique_name, wait_factor

pytestmark = pytest.mark.skipif(
    not is_root() or not shutil.which("ip") or not shutil.which("nft"),
    reason="needs root, ip(8) and nft(8) for namespaces and marks")

# RFC 2544's benchmarking range: never routed, only inside our namespaces.
SERVER_IP, CLIENT_IP = "198.18.91.1", "198.18.91.2"
FRONT_PORT, BACKEND_PORT = 17601, 7575

# Tells each client the address it came from, then ends the stream.
PEER_REPORTER = r"""
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(8)
print("ready", flush=True)
while True:
    c, peer = s.accept()
    c.sendall(("%s:%d" % peer).encode())
    c.close()
"""

CLIENT = r"""
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
raw = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=120)
with ctx.wrap_socket(raw) as s:
    print("local %s:%d" % s.getsockname(), flush=True)
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    print("got " + data.decode(), flush=True)
"""

MARK_RULES = """table ip ls_mark {
    chain out {
        type route hook output priority mangle; policy accept;
        tcp sport %d meta mark set 119
    }
}
""" % BACKEND_PORT


@pytest.fixture(scope="module")
def certs():
    d = tempfile.mkdtemp(prefix="ls-certs-")
    yield Certificates(d)
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def world():
    """Two namespaces and the veth pair between them."""
    server, client = unique_name("ls-s"), unique_name("ls-c")
    veth_s, veth_c = unique_name("ls-vs"), unique_name("ls-vc")
    netns("add", server)
    netns("add", client)
    procs = []
    try:
        for ns in (server, client):
            in_netns(ns, "ip", "link", "set", "lo", "up", check=True)
        in_netns(server, "ip", "link", "add", veth_s, "type", "veth", "peer",
                 "name", veth_c, "netns", client, check=True)
        for ns, dev, ip in ((server, veth_s, SERVER_IP),
                            (client, veth_c, CLIENT_IP)):
            in_netns(ns, "ip", "addr", "add", ip + "/24", "dev", dev,
                     check=True)
            in_netns(ns, "ip", "link", "set", dev, "up", check=True)
        reporter = subprocess.Popen(
            ["ip", "netns", "exec", server, "/usr/bin/python3", "-c",
             PEER_REPORTER, SERVER_IP, str(BACKEND_PORT)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(reporter)
        assert reporter.stdout.readline() == b"ready\n"
        yield server, client
    finally:
        for p in procs:
            p.kill()
            p.wait()
        netns("del", client, check=False)
        netns("del", server, check=False)


def start_front(tmp_path, certs, server):
    settings = {"listen": "0.0.0.0:%d" % FRONT_PORT,
                "backend": "local:%d" % BACKEND_PORT,
                "cert": certs.path("server.pem")}
    return LinkSeal(settings, prefix=["ip", "netns", "exec", server],
                    workdir=str(tmp_path)).start()


def run_client(client):
    out = in_netns(client, "/usr/bin/python3", "-c", CLIENT, SERVER_IP,
                   str(FRONT_PORT), timeout=120 * wait_factor())
    assert out.returncode == 0, out.stderr
    lines = out.stdout.decode().splitlines()
    return lines[0].split(" ", 1)[1], lines[1].split(" ", 1)[1]


def test_backend_sees_the_client_address(tmp_path, certs, world):
    server, client = world
    out = in_netns(server, program("linkseal-route"), "add", timeout=60)
    assert out.returncode == 0, out.stderr
    subprocess.run(["ip", "netns", "exec", server, "nft", "-f", "-"],
                   input=MARK_RULES.encode(), check=True)
    ls = start_front(tmp_path, certs, server)
    try:
        local, seen = run_client(client)
        assert local.startswith(CLIENT_IP + ":")
        assert seen.split(":")[0] == CLIENT_IP
        ls.wait_log(r"^%s:\d+: closed$" % CLIENT_IP.replace(".", r"\."))
    finally:
        ls.stop()
    assert in_netns(server, program("linkseal-route"), "del",
                    timeout=60).returncode == 0


def test_without_the_mark_the_connect_times_out(tmp_path, certs, world):
    server, client = world
    assert in_netns(server, program("linkseal-route"), "add",
                    timeout=60).returncode == 0
    ls = start_front(tmp_path, certs, server)
    try:
        start = time.monotonic()
        local, seen = run_client(client)
        assert seen == ""
        line = ls.wait_log(r": backend local:%d: " % BACKEND_PORT)[0]
        assert line == "%s: backend local:%d: connect timed out" % (
            local, BACKEND_PORT)
        assert time.monotonic() - start >= 14.5
    finally:
        ls.stop()
