"""Runs the built linkseal and linkseal-route as processes, and makes the
certificates, backends and TLS clients their tests need."""

import hashlib
import os
import re
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time

import tlclient as tl

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                   "runtime error:", "WARNING: ThreadSanitizer")
# "HH:MM:SS.mmm message"
LOG_LINE = re.compile(r"\d\d:\d\d:\d\d\.\d\d\d (.*)")


def build_dir():
    build = os.environ.get("TL_BUILD_DIR")
    if build:
        return build
    return os.path.dirname(os.environ.get("TLUSBD", ""))


def program(name):
    path = os.path.join(build_dir(), name)
    if not os.access(path, os.X_OK):
        raise RuntimeError("%s not built (looked at %r)" % (name, path))
    return os.path.abspath(path)


def slow_factor():
    with open(program("linkseal"), "rb") as f:
        image = f.read()
    return 3.0 if b"__asan_init" in image or b"__tsan_init" in image else 1.0


SLOW = None


def wait_factor():
    global SLOW
    if SLOW is None:
        SLOW = slow_factor()
    return SLOW


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def is_root():
    return os.geteuid() == 0


# ------------------------------------------------------------ certificates

def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


CA_CONFIG = """[ca]
default_ca = own
[own]
dir = .
database = index.txt
new_certs_dir = .
certificate = ca.pem
private_key = ca.key
serial = serial
crlnumber = crlnumber
default_md = sha256
default_crl_days = 30
policy = anything
[anything]
commonName = supplied
"""


class Certificates:
    """A server certificate (self-signed, key in the same file), a second
    one for reloads, and a client CA with a good and a revoked client."""

    def __init__(self, directory):
        self.dir = directory
        d = directory
        for name in ("server", "server2"):
            _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes",
                     "-keyout", name + ".key", "-out", name + ".crt",
                     "-days", "30", "-subj", "/CN=linkseal-" + name, cwd=d)
            self._join(name + ".crt", name + ".key", name + ".pem")
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes",
                 "-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
                 "-subj", "/CN=linkseal-test-ca", cwd=d)
        for name in ("good", "revoked", "stranger"):
            _openssl("req", "-newkey", "rsa:2048", "-nodes",
                     "-keyout", name + ".key", "-out", name + ".csr",
                     "-subj", "/CN=client-" + name, cwd=d)
        for name in ("good", "revoked"):
            _openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem",
                     "-CAkey", "ca.key", "-CAcreateserial", "-days", "30",
                     "-out", name + ".crt", cwd=d)
        # Signed by itself: not from the CA.
        _openssl("x509", "-req", "-in", "stranger.csr", "-signkey",
                 "stranger.key", "-days", "30", "-out", "stranger.crt", cwd=d)
        with open(os.path.join(d, "ca.cnf"), "w") as f:
            f.write(CA_CONFIG)
        open(os.path.join(d, "index.txt"), "w").close()
        with open(os.path.join(d, "crlnumber"), "w") as f:
            f.write("01\n")
        with open(os.path.join(d, "serial"), "w") as f:
            f.write("1000\n")
        _openssl("ca", "-config", "ca.cnf", "-revoke", "revoked.crt", cwd=d)
        _openssl("ca", "-config", "ca.cnf", "-gencrl", "-out", "crl.pem",
                 cwd=d)

    def _join(self, a, b, out):
        with open(self.path(out), "w") as f:
            for part in (a, b):
                with open(self.path(part)) as g:
                    f.write(g.read())

    def path(self, name):
        return os.path.join(self.dir, name)

    def fingerprint(self, name):
        out = subprocess.run(
            ["openssl", "x509", "-in", self.path(name), "-noout",
             "-fingerprint", "-sha256"], check=True, capture_output=True)
        return out.stdout.decode().strip()


def served_fingerprint(host, port):
    """The SHA-256 fingerprint of the certificate a server presents, as
    openssl x509 prints it."""
    hello = subprocess.run(
        ["openssl", "s_client", "-connect", "%s:%d" % (host, port)],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint",
                          "-sha256"], input=hello.stdout, capture_output=True)
    return out.stdout.decode().strip()


def s_client(port, *args, data=b"", host="127.0.0.1", timeout=60):
    """openssl s_client; returns the CompletedProcess (bytes)."""
    return subprocess.run(
        ["openssl", "s_client", "-connect", "%s:%d" % (host, port), *args],
        input=data, capture_output=True, timeout=timeout)


def client_context(cert=None, key=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if cert:
        ctx.load_cert_chain(cert, key)
    return ctx


def tls_connect(port, host="127.0.0.1", context=None, timeout=60.0):
    raw = socket.create_connection((host, port), timeout=timeout)
    return (context or client_context()).wrap_socket(raw)


def tls_hello_round(port, client_id, timeout):
    """Seconds for a fresh TLS client's connect, handshake, hello and the
    daemon's reply; OSError or tlclient.Closed when it is cut short."""
    start = time.monotonic()
    c = tl.Client("127.0.0.1", port, timeout=timeout, reader=False,
                  wrap=client_context().wrap_socket)
    try:
        c.sock.settimeout(timeout)
        c.send(tl.hello(client_id))
        while c.read_message().type != tl.MSG_HELLO_REPLY:
            pass
    finally:
        c.close()
    return time.monotonic() - start


def tls_far_handshake(port, late, timeout):
    """Seconds for a TLS 1.2 handshake whose client sends each flight after
    its first `late` seconds after the server's flight has come in, as a
    client a long round trip away does; OSError when the server closes it
    before the handshake is done."""
    return tls_paced_handshake(port, timeout, late=late)


def tls_paced_handshake(port, timeout, late=0.0, split=None, context=None):
    """Seconds for a TLS 1.2 handshake whose client sends each flight after
    its first `late` seconds after the server's flight; with `split`
    (FLIGHT, CUT, PAUSE) its flight number FLIGHT (0: the ClientHello) goes as
    its first CUT bytes and the rest PAUSE seconds later (CUT 0: the whole
    flight PAUSE seconds late), as a flight larger than a segment, a resent
    segment or a slow uplink brings it. OSError when the server closes it
    before the handshake is done."""
    start = time.monotonic()
    ctx = context or client_context()
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing)
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        flights = 0
        while True:
            try:
                tls.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                done = False
            flight = outgoing.read()
            if flight:
                if flights:
                    time.sleep(late)
                if split and split[0] == flights:
                    s.sendall(flight[:split[1]])
                    time.sleep(split[2])
                    flight = flight[split[1]:]
                s.sendall(flight)
                flights += 1
            if done:
                return time.monotonic() - start
            received = s.recv(65536)
            if not received:
                raise ConnectionResetError("closed after %d flights" % flights)
            incoming.write(received)


# ------------------------------------------------------------ the front-end

class LinkSeal:
    """linkseal with a configuration file of its own; standard error (its
    log) goes to a file. `prefix` runs it under another command (ip netns
    exec, setpriv)."""

    def __init__(self, settings=None, args=None, raw_config=None, prefix=(),
                 workdir=None):
        self.dir = workdir or tempfile.mkdtemp(prefix="ls-e2e-")
        self.config_path = os.path.join(self.dir, "linkseal.conf")
        self.err_path = os.path.join(self.dir, "linkseal.err")
        if args is None:
            if raw_config is None:
                raw_config = "".join("%s = %s\n" % kv
                                     for kv in (settings or {}).items())
            with open(self.config_path, "w") as f:
                f.write(raw_config)
            args = ["-c", self.config_path]
        self.argv = [*prefix, program("linkseal"), *args]
        self.proc = None

    def start(self, wait=True):
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=self._err, cwd=self.dir)
        if wait:
            self.wait_log(r"^linkseal: ")
        return self

    def run(self, timeout=60):
        """To the end; returns the exit code."""
        self.start(wait=False)
        self.proc.wait(timeout * wait_factor())
        self._err.close()
        self.check_clean()
        return self.proc.returncode

    def check_clean(self):
        text = self.text()
        for mark in SANITIZER_MARKS:
            assert mark not in text, text

    @property
    def pid(self):
        return self.proc.pid

    def text(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def messages(self):
        out = []
        for line in self.text().splitlines():
            m = LOG_LINE.fullmatch(line)
            if m:
                out.append(m.group(1))
        return out

    def find(self, pattern):
        rx = re.compile(pattern)
        return [m for m in self.messages() if rx.search(m)]

    def wait_log(self, pattern, count=1, timeout=30.0):
        deadline = time.monotonic() + timeout * wait_factor()
        while True:
            found = self.find(pattern)
            if len(found) >= count:
                return found
            if self.proc.poll() is not None:
                raise AssertionError("linkseal ended (%s) waiting for %r\n%s"
                                     % (self.proc.returncode, pattern,
                                        self.text()))
            if time.monotonic() > deadline:
                raise AssertionError("no %r in the log\n%s"
                                     % (pattern, self.text()))
            time.sleep(0.02)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def cpu_seconds(self):
        """User plus system time of the whole process, from /proc/PID/stat."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])  # utime, stime
        return ticks / os.sysconf("SC_CLK_TCK")

    def stop(self):
        """SIGTERM; the run must end with "stopping", exit 0 and no
        sanitizer report."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(60 * wait_factor())
        finally:
            self.kill()
        self.check_clean()
        text = self.text()
        assert code == 0, text
        assert "stopping" in self.messages(), text

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if getattr(self, "_err", None):
            self._err.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, *rest):
        if exc_type is None:
            self.stop()
        else:
            self.kill()


# ------------------------------------------------------------ backends

class Backend:
    """A plain TCP server on a thread. `serve(conn, peer)` runs per client
    on a thread of its own; the default echoes until the client's end of
    stream, then ends its own."""

    def __init__(self, host="127.0.0.1", serve=None, port=0):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(64)
        self.host, self.port = self.sock.getsockname()
        self.serve = serve or echo
        self.peers = []
        self.accepted = threading.Semaphore(0)
        self._stopped = False
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    @property
    def address(self):
        return "%s:%d" % (self.host, self.port)

    def _loop(self):
        while not self._stopped:
            try:
                conn, peer = self.sock.accept()
            except OSError:
                return
            self.peers.append(peer)
            self.accepted.release()
            threading.Thread(target=self._run, args=(conn, peer),
                             daemon=True).start()

    def _run(self, conn, peer):
        try:
            self.serve(conn, peer)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self._stopped = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def echo(conn, peer):
    while True:
        data = conn.recv(65536)
        if not data:
            break
        conn.sendall(data)
    conn.shutdown(socket.SHUT_WR)


def pattern_bytes(size, seed=0):
    """`size` bytes of a repeatable pattern that no shift of it matches."""
    block = hashlib.sha256(b"ls-%d" % seed).digest() * 2048  # 64 KiB
    block = bytes((b + i) & 0xFF for i, b in enumerate(block[:65536 - 7]))
    out = bytearray()
    while len(out) < size:
        out += block
    return bytes(out[:size])


def recv_all(sock, limit=None):
    parts = []
    total = 0
    while limit is None or total < limit:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        parts.append(chunk)
        total += len(chunk)
    return b"".join(parts)


# ------------------------------------------------------------ namespaces

def netns(*args, check=True):
    return subprocess.run(["ip", "netns", *args], check=check,
                          capture_output=True)


def in_netns(name, *argv, **kw):
    return subprocess.run(["ip", "netns", "exec", name, *argv],
                          capture_output=True, **kw)


def unique_name(prefix):
    """A namespace or link name (at most 15 characters) unlikely to clash."""
    return "%s%d-%s" % (prefix, os.getpid() % 100000,
                        os.urandom(2).hex())[:15]


def front(tmp_path, certs, backend_text, **extra):
    """A non-transparent linkseal on a free loopback port, with `certs`' server certificate."""
    settings = {"listen": "127.0.0.1:%d" % free_port(),
                "backend": backend_text,
                "cert": certs.path("server.pem"), "transparent": "0"}
    settings.update(extra)
    ls = LinkSeal(settings, workdir=str(tmp_path))
    ls.port = int(settings["listen"].rsplit(":", 1)[1])
    return ls
