"""linkseal's command line and configuration file: usage, the file's rules
and its errors, each with the exact line and exit code."""

import shutil
import signal
import tempfile

import pytest

from linkseal_run import Backend, Certificates, LinkSeal, free_port, \
    tls_connect

USAGE = ("usage: linkseal -c CONFIG\n"
         "       linkseal LISTEN BACKEND CERT_PEM [CLIENT_CA_PEM]\n")


@pytest.fixture(scope="module")
def certs():
    d = tempfile.mkdtemp(prefix="ls-certs-")
    yield Certificates(d)
    shutil.rmtree(d, ignore_errors=True)


def run_with(tmp_path, text):
    ls = LinkSeal(raw_config=text, workdir=str(tmp_path))
    code = ls.run()
    return code, ls


@pytest.mark.parametrize("args", [[], ["-c"], ["-c", "a", "b"], ["a"],
                                  ["a", "b"], ["a", "b", "c", "d", "e"]])
def test_usage(tmp_path, args):
    ls = LinkSeal(args=args, workdir=str(tmp_path))
    assert ls.run() == 2
    assert ls.text() == USAGE


def test_missing_file(tmp_path):
    ls = LinkSeal(args=["-c", str(tmp_path / "none.conf")],
                  workdir=str(tmp_path))
    assert ls.run() == 2
    assert ls.messages() == ["config %s: No such file or directory"
                             % (tmp_path / "none.conf")]


CASES = [
    # (file text, the log lines)
    ("# comment\n; also\n\n  transparent\n",
     ["{path}:4: expected key = value"]),
    ("listen = 127.0.0.1:1\ncolour = blue\n",
     ["{path}:2: unknown key 'colour' (ignored)",
      "config: listen, backend and cert are required"]),
    ("Listen = 127.0.0.1:1\nbackend = b:1\ncert = c\n",
     ["{path}:1: unknown key 'Listen' (ignored)",
      "config: listen, backend and cert are required"]),
    ("listen = 127.0.0.1:1\nbackend = x:1\n# the next line is too long\n"
     "cert = " + "c" * 1393 + "\n",
     ["{path}:4: line longer than 1399 characters"]),
    ("listen = nowhere:1\nbackend = local:1\ncert = c\n",
     ["bad listen address 'nowhere:1'"]),
    ("listen = 127.0.0.1:0\nbackend = local:1\ncert = c\n",
     ["bad listen address '127.0.0.1:0'"]),
    ("listen = 127.0.0.1\nbackend = local:1\ncert = c\n",
     ["bad listen address '127.0.0.1'"]),
]


@pytest.mark.parametrize("text,expected", CASES)
def test_refused_files(tmp_path, text, expected):
    code, ls = run_with(tmp_path, text)
    assert code == 2, ls.text()
    assert ls.messages() == [e.format(path=ls.config_path) for e in expected]


def test_a_line_of_exactly_the_limit_is_read(tmp_path, certs):
    port = free_port()
    text = ("listen = 127.0.0.1:%d\nbackend = 127.0.0.1:1\n"
            "cert = %s\n" % (port, certs.path("server.pem")))
    line = "ciphers = " + " " * (1399 - 10 - 20) + "ECDHE-RSA-AES128-SHA"
    assert len(line) == 1399
    with LinkSeal(raw_config=text + line + "\r\n",
                  workdir=str(tmp_path)) as ls:
        pass
    assert not ls.find("line longer")


def test_blanks_around_equals_and_an_unresolved_backend(tmp_path, certs):
    port = free_port()
    text = ("\t listen\t=\t 127.0.0.1:%d  \r\n"
            "backend=nosuchif0:7575\n"
            "cert   =    %s\t\n"
            "transparent    =0\n" % (port, certs.path("server.pem")))
    with LinkSeal(raw_config=text, workdir=str(tmp_path)) as ls:
        assert ls.messages()[:2] == [
            "backend 'nosuchif0:7575' does not resolve yet \u2014 will "
            "retry per connection",
            "linkseal: 127.0.0.1:%d -> nosuchif0:7575 (%s, transparent=0)"
            % (port, certs.path("server.pem"))]
        with tls_connect(port) as s:
            assert s.recv(10) == b""
        ls.wait_log(r"^backend nosuchif0:7575: cannot resolve \(interface "
                    r"without an IPv4 address\?\)$")


def test_positional_arguments_and_an_interface_name(tmp_path, certs):
    with Backend() as backend:
        port = free_port()
        ls = LinkSeal(args=["lo:%d" % port, backend.address,
                            certs.path("server.pem"), certs.path("ca.pem")],
                      workdir=str(tmp_path))
        with ls:
            assert ls.messages() == [
                "linkseal: lo:%d -> %s (%s, transparent=1, client "
                "certificates required)" % (port, backend.address,
                                            certs.path("server.pem"))]


@pytest.mark.parametrize("setting,line", [
    ("cert = {dir}/none.pem", r"^certificate {dir}/none.pem: error:"),
    ("cert = {dir}/server.crt", r"^private key in {dir}/server.crt: error:"),
    ("cert = {dir}/server.pem\nciphers = NOSUCHCIPHER",
     r"^cipher list: error:"),
    ("cert = {dir}/server.pem\nca = {dir}/none.pem", r"^client CA "),
    ("cert = {dir}/server.pem\nca = {dir}/ca.pem\ncrl = {dir}/none.pem",
     r"^CRL {dir}/none.pem: "),
])
def test_tls_setup_failures_exit_1(tmp_path, certs, setting, line):
    text = ("listen = 127.0.0.1:%d\nbackend = local:1\n%s\n"
            % (free_port(), setting.format(dir=certs.dir)))
    code, ls = run_with(tmp_path, text)
    assert code == 1, ls.text()
    assert ls.find(line.format(dir=certs.dir)), ls.text()


def test_listen_failure_exits_1(tmp_path, certs):
    with Backend() as busy:
        text = ("listen = %s\nbackend = local:1\ncert = %s\n"
                % (busy.address, certs.path("server.pem")))
        # A port held by a listening socket without SO_REUSEADDR sharing.
        code, ls = run_with(tmp_path, text)
    assert code == 1
    assert ls.messages() == ["listen %s: Address already in use"
                             % busy.address]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_either_stop_signal_ends_the_run_with_0(tmp_path, certs, sig):
    text = ("listen = 127.0.0.1:%d\nbackend = local:1\ncert = %s\n"
            % (free_port(), certs.path("server.pem")))
    ls = LinkSeal(raw_config=text, workdir=str(tmp_path)).start()
    try:
        ls.signal(sig)
        assert ls.proc.wait(60) == 0
        assert ls.messages()[-1] == "stopping"
        ls.check_clean()
    finally:
        ls.kill()
