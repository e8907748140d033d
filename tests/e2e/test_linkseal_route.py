"""linkseal-route against the kernel, each case in a network namespace of
its own: one route and one rule after add (twice), nothing after del, del
on nothing, duplicate rules, no right to change routes, usage."""

import os
import re
import shutil
import subprocess

import pytest

from linkseal_run import in_netns, is_root, netns, program, unique_name

USAGE = b"usage: linkseal-route add|del\n"

needs_netns = pytest.mark.skipif(
    not is_root() or not shutil.which("ip"),
    reason="needs root and ip(8) for network namespaces")

# A rule like the helper's, sent without NLM_F_EXCL so that the kernel keeps
# duplicates: an independent reading of the rule message.
DUPLICATE_RULE = r"""
import socket, struct
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
s.bind((0, 0))
attrs = b"".join(struct.pack("=HHI", 8, t, v) for t, v in
                 ((6, 100), (10, 119), (16, 0xffffffff), (15, 100)))
body = struct.pack("=BBBBBBBBI", 2, 0, 0, 0, 100, 0, 0, 1, 0)
flags = 0x0001 | 0x0004 | 0x0400  # request, ack, create
msg = struct.pack("=IHHII", 16 + len(body) + len(attrs), 32, flags, 1, 0)
s.sendto(msg + body + attrs, (0, 0))
answer = s.recv(4096)
error = struct.unpack_from("=i", answer, 16)[0]
raise SystemExit(0 if error == 0 else 1)
"""


FIXTURES = os.path.join(os.path.dirname(__file__), "..", "tlsfront",
                        "netlink_requests.hex")


def fixtures():
    out = {}
    with open(FIXTURES) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                name, _, *words = line.split()
                out[name] = bytes.fromhex("".join(w for w in words
                                                  if w != "|"))
    return out


def route_helper(ns, *args, prefix=(), env=None):
    return in_netns(ns, *prefix, program("linkseal-route"), *args,
                    timeout=60, env=env)


def rules(ns):
    out = in_netns(ns, "ip", "rule", "show", check=True).stdout.decode()
    return [l for l in out.splitlines() if "lookup 100" in l]


def routes(ns):
    out = in_netns(ns, "ip", "route", "show", "table", "100")
    if out.returncode != 0:  # a table never filled does not exist yet
        assert b"does not exist" in out.stderr, out.stderr
        return []
    return [l.strip() for l in out.stdout.decode().splitlines() if l.strip()]


@pytest.fixture
def ns():
    name = unique_name("ls-rt")
    netns("add", name)
    yield name
    netns("del", name, check=False)


@pytest.mark.parametrize("args", [[], ["ad"], ["add", "del"], ["ADD"]])
def test_usage(args):
    out = subprocess.run([program("linkseal-route"), *args],
                         capture_output=True, timeout=60)
    assert (out.returncode, out.stdout, out.stderr) == (2, b"", USAGE)


@needs_netns
def test_add_twice_installs_one_route_and_one_rule_and_del_removes_them(ns):
    for _ in range(2):
        out = route_helper(ns, "add")
        assert (out.returncode, out.stderr) == (0, b"")
    assert rules(ns) == ["100:\tfrom all fwmark 0x77 lookup 100"]
    assert routes(ns) == ["local default dev lo scope host"]
    out = route_helper(ns, "del")
    assert (out.returncode, out.stderr) == (0, b"")
    assert rules(ns) == [] and routes(ns) == []


@needs_netns
def test_del_on_nothing_succeeds(ns):
    out = route_helper(ns, "del")
    assert (out.returncode, out.stdout, out.stderr) == (0, b"", b"")


@needs_netns
def test_del_removes_duplicate_rules(ns):
    for _ in range(3):
        assert in_netns(ns, "/usr/bin/python3", "-c", DUPLICATE_RULE,
                        timeout=60).returncode == 0
    assert len(rules(ns)) == 3
    out = route_helper(ns, "del")
    assert (out.returncode, out.stderr) == (0, b"")
    assert rules(ns) == []


@needs_netns
def test_add_repairs_a_half_installed_state(ns):
    assert in_netns(ns, "/usr/bin/python3", "-c", DUPLICATE_RULE,
                    timeout=60).returncode == 0
    out = route_helper(ns, "add")
    assert (out.returncode, out.stderr) == (0, b"")
    assert len(rules(ns)) == 1 and len(routes(ns)) == 1


@needs_netns
@pytest.mark.skipif(not shutil.which("setpriv"), reason="needs setpriv")
@pytest.mark.parametrize("verb", ["add", "del"])
def test_without_the_right_both_steps_fail(ns, verb):
    nobody = ["setpriv", "--reuid", "nobody", "--regid", "nogroup",
              "--clear-groups"]
    out = route_helper(ns, verb, prefix=nobody)
    assert out.returncode == 1
    assert out.stderr == (
        b"linkseal-route: %s route: Operation not permitted\n"
        b"linkseal-route: %s rule: Operation not permitted\n"
        % (verb.encode(), verb.encode()))
    assert rules(ns) == [] and routes(ns) == []


@needs_netns
@pytest.mark.skipif(not shutil.which("strace") or os.uname().machine != "x86_64",
                    reason="needs strace on x86-64 (the fixtures are little-endian)")
@pytest.mark.parametrize("verb", ["add", "del"])
def test_the_kernel_receives_the_fixture_bytes(ns, verb):
    """What the running helper sends, read by strace, against the fixtures."""
    # A sanitizer build's leak check cannot run under ptrace.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    out = route_helper(ns, verb, prefix=["strace", "-e", "trace=sendto",
                                         "-e", "write=3"], env=env)
    assert out.returncode == 0, out.stderr
    sent = []
    for line in out.stderr.decode().splitlines():
        if line.startswith("sendto("):
            sent.append(b"")
        dump = re.match(r" \| [0-9a-f]{5}  ((?:[0-9a-f]{2} {1,2})+)", line)
        if dump and sent:
            sent[-1] += bytes.fromhex(dump.group(1))
    expected = fixtures()
    assert sent == [expected["route-" + verb], expected["rule-" + verb]]
