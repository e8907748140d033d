"""Requests that act on the server rather than on a device, against the real tlusbd: ignoring
devices and sharing them again, server rename, custom events and forwarding."""

import os
import re
import struct
import tempfile
import threading
import time

import pytest

import tlclient as tl
from fake_host_root import fake_linux_root
from tldaemon import Daemon, slow_factor

SLOW = slow_factor()
WAIT = 30.0 * SLOW

# A decision command whose answer a test chooses per case: the exit status is read from a file
# ("sig" kills the shell instead); the placeholders land in a record file, one word each.
ANSWERING = ("printf '%s|' {words} > {record}; read code < {answer}; "
             "case $code in sig) kill -9 $$ ;; esac; exit $code")


class Answers:
    def __init__(self, directory, words):
        self.record = os.path.join(directory, "record")
        self.answer = os.path.join(directory, "answer")
        self.command = ANSWERING.format(words=words, record=self.record, answer=self.answer)

    def set(self, code):
        if os.path.exists(self.record):
            os.unlink(self.record)
        with open(self.answer, "w") as f:
            f.write("%s\n" % code)

    def recorded(self, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.record):
                with open(self.record) as f:
                    text = f.read()
                if text.endswith("|"):
                    return text
            time.sleep(0.05)
        raise AssertionError("the command did not run")


def ignored(client):
    """The IgnoredDevices value in force; answered after every earlier request."""
    client.send(tl.get_ignored_devices())
    return tl.read_text(client.wait_message(tl.MSG_IGNORED_DEVICES, WAIT).payload)


def sync(client):
    """An echo round trip; what arrives before its reply stays in the backlog."""
    client.send(tl.echo((3, 3, 3, 3, 3)))
    client.wait_message(tl.MSG_ECHO_REPLY, WAIT)


def wait_saved(daemon, line):
    """The writer thread saves within its 5 s period."""
    deadline = time.monotonic() + 20 * SLOW
    while time.monotonic() < deadline:
        if line in daemon.config_text().splitlines():
            return daemon.config_text()
        time.sleep(0.1)
    raise AssertionError("%r not saved:\n%s" % (line, daemon.config_text()))


@pytest.fixture
def scratch():
    with tempfile.TemporaryDirectory() as d:
        os.chmod(d, 0o755)
        yield d


def test_ignore_and_unignore_edit_the_list_in_order():
    steps = [
        (tl.ignore_device(0x046d, 0xc31c), "46d/c31c"),
        (tl.ignore_device(0x046d, 0xc31c, "ABC"), "46d/c31c"),
        (tl.ignore_device(0x046d, 0xc52b, "XY Z"), "46d/c31c,46d/c52b/XY Z"),
        (tl.unignore_device("46d/c52b"), "46d/c31c,46d/c52b/XY Z"),
        (tl.unignore_device("46D/C52B/XY Z"), "46d/c31c"),
        (tl.ignore_device(0x1234, 0x5678, "a,b"), "46d/c31c"),
        (tl.ignore_device(0x1234, 0x5678, "a/b"), "46d/c31c"),
        (tl.ignore_device(0x1234, 0x5678, "x${HOME}"), "46d/c31c"),
        (tl.unignore_device("46d/c31c"), ""),
    ]
    with Daemon({"IgnoredDevices": None}) as d, d.connect() as c:
        c.hello("admin")
        assert ignored(c) == ""
        for request, expected in steps:
            c.send(request)
            assert ignored(c) == expected, request
        text = wait_saved(d, "IgnoredDevices=")
        assert [l for l in text.splitlines() if l.lower().startswith("ignoreddevices")] == [
            "IgnoredDevices="]
        assert len(d.find(r"cannot be stored", level="LOG_ERR")) == 3


def test_raspberry_pi_default_list(scratch):
    root = fake_linux_root(scratch)
    root.write("proc/cpuinfo", "processor\t: 0\nHardware\t: BCM2835\n"
                               "Model\t\t: Raspberry Pi 4 Model B Rev 1.4\n")
    daemon = Daemon({"IgnoredDevices": None}, program=os.environ["TLUSBD_FAKEROOT"],
                    env={"TL_TEST_HOST_ROOT": root.path})
    with daemon as d, d.connect() as c:
        c.hello("admin")
        assert ignored(c) == "424/ec00,424/7800"
        c.send(tl.ignore_device(0x0403, 0x6001))
        assert ignored(c) == "424/ec00,424/7800,403/6001"
        for entry in ("424/ec00", "403/6001", "424/7800"):
            c.send(tl.unignore_device(entry))
        assert ignored(c) == ""
        wait_saved(d, "IgnoredDevices=")


def test_on_device_ignore_answers(scratch):
    answers = Answers(scratch, "$VENDOR_ID$ $PRODUCT_ID$ $SERIAL$ $CLIENT_ID$")
    hostile = "$(touch %s/ran)';`id`" % scratch
    with Daemon({"IgnoredDevices": None, "OnDeviceIgnore": answers.command}) as d, \
            d.connect() as c:
        c.hello(hostile)
        cases = [
            # exit status, vendor, ignored afterwards, log line
            ("0", 0x0001, "", None),
            ("2", 0x0002, "", None),
            ("7", 0x0003, "", r"^Unknown return value 7 from OnDeviceIgnore$"),
            ("sig", 0x0004, "", r"^Error 0 unhandled signal 0:9 running OnDeviceIgnore, "),
            ("1", 0x0005, "5/6/S N", None),
        ]
        for code, vendor, expected, line in cases:
            answers.set(code)
            since = d.mark()
            c.send(tl.ignore_device(vendor, 6, "S N"))
            assert ignored(c) == expected, code
            assert answers.recorded() == "%04x|0006|S N|%s|" % (vendor, hostile)
            notices = [tl.text_notice(m) for m in c.take_backlog(
                lambda m: m.type == tl.MSG_TEXT_NOTICE)]
            assert notices == (["INSUFFICIENT_PERMISSIONS_MSG"] if code == "2" else []), code
            if line:
                d.wait_log(line, since=since, level="LOG_ERR")
        assert not os.path.exists(os.path.join(scratch, "ran"))


def test_unstorable_serial_is_refused_before_on_device_ignore_is_asked(scratch):
    ran = os.path.join(scratch, "ran")
    serials = ("a/b", "a,b", "x${HOME}")
    with Daemon({"IgnoredDevices": None, "OnDeviceIgnore": "touch %s; exit 2" % ran}) as d, \
            d.connect() as c:
        c.hello("client")
        for serial in serials:
            c.send(tl.ignore_device(0x1234, 0x5678, serial))
        assert ignored(c) == ""
        assert not os.path.exists(ran), "the command was asked about a refused request"
        assert c.take_backlog(lambda m: m.type == tl.MSG_TEXT_NOTICE) == []
        d.wait_log(r"^Error, refused to ignore device 1234:5678: its serial holds a character "
                   r"that cannot be stored$", count=len(serials), level="LOG_ERR")


def test_concurrent_edits_from_two_clients_all_survive():
    count = 40
    with Daemon({"IgnoredDevices": None}) as d:
        clients = [d.connect(), d.connect()]
        for c in clients:
            c.hello("editor")

        def edit(c, vendor_base):
            for i in range(count):
                c.send(tl.ignore_device(vendor_base + i, 1))
                if i % 4 == 3:
                    c.send(tl.unignore_device("%x/1" % (vendor_base + i)))

        threads = [threading.Thread(target=edit, args=(c, base))
                   for c, base in zip(clients, (0x1000, 0x2000))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        values = [ignored(c) for c in clients]
        expected = {"%x/1" % (base + i) for base in (0x1000, 0x2000) for i in range(count)
                    if i % 4 != 3}
        assert set(values[1].split(",")) == expected
        for c in clients:
            c.close()


def server_infos(client):
    return [tl.ServerInfo(m) for m in client.take_backlog(
        lambda m: m.type == tl.MSG_SERVER_INFO)]


def test_rename_without_a_command_tells_everyone():
    with Daemon({"RemoteAdmin": "1", "OnServerRename": None}) as d, \
            d.connect() as requester, d.connect() as watcher:
        requester.hello("admin")
        watcher.hello("watcher")
        name = "N" * 200
        requester.send(tl.rename_server(name))
        for c in (requester, watcher):
            info = tl.ServerInfo(c.wait_message(tl.MSG_SERVER_INFO, WAIT))
            assert info.server_name == "N" * 127
        text = wait_saved(d, "ServerName=" + "N" * 127)
        assert len([l for l in text.splitlines() if l.startswith("ServerName=")]) == 1


def test_rename_answers(scratch):
    answers = Answers(scratch, "$NEW_NAME$ $CLIENT_ID$ $CLIENT_IP$ $CONNECTION_ID$")
    with Daemon({"RemoteAdmin": "1", "ServerName": "Before",
                 "OnServerRename": answers.command}) as d:
        requester, conn_id = d.connect_with_id()
        watcher = d.connect()
        requester.hello("admin")
        watcher.hello("watcher")
        hostile = "a'b\"c;$(touch %s/ran) `id`" % scratch
        for code, renamed in (("0", False), ("3", False), ("2", False), ("sig", False),
                              ("1", True)):
            answers.set(code)
            since = d.mark()
            requester.send(tl.rename_server(hostile + code))
            assert answers.recorded() == "%s|admin|127.0.0.1|%d|" % (hostile + code, conn_id)
            if code == "sig":
                d.wait_log(r"^Error 0 \(Success\) unhandled signal 0:9 running onRenameServer$",
                           since=since, level="LOG_ERR")
            if renamed:
                info = tl.ServerInfo(watcher.wait_message(tl.MSG_SERVER_INFO, WAIT))
                assert info.server_name == hostile + code
            else:
                # The echo comes after whatever the refused rename would have sent.
                time.sleep(0.5 * SLOW)
                sync(requester)
                sync(watcher)
                assert server_infos(requester) == [] and server_infos(watcher) == []
                notices = [tl.text_notice(m) for m in requester.take_backlog(
                    lambda m: m.type == tl.MSG_TEXT_NOTICE)]
                assert notices == (["INSUFFICIENT_PERMISSIONS_MSG"] if code == "2" else [])
                assert watcher.take_backlog(lambda m: m.type == tl.MSG_TEXT_NOTICE) == []
        assert not os.path.exists(os.path.join(scratch, "ran"))
        requester.close()
        watcher.close()


def test_admin_requests_need_remote_admin(scratch):
    with Daemon({"RemoteAdmin": "0", "ServerName": "Before", "Kept": "1"}) as d, \
            d.connect() as c:
        c.hello("admin")
        since = d.mark()
        c.send(tl.rename_server("After"))
        c.send(tl.custom_event("Kept=remove"))
        sync(c)
        d.wait_log(r"type %d, which needs RemoteAdmin; dropped" % tl.MSG_RENAME_SERVER,
                   since=since, level="LOG_WARNING")
        d.wait_log(r"type %d, which needs RemoteAdmin; dropped" % tl.MSG_CUSTOM_EVENT,
                   since=since, level="LOG_WARNING")
        assert server_infos(c) == []
        lines = d.config_text().splitlines()
        assert "ServerName=Before" in lines and "Kept=1" in lines


def test_rename_refuses_unstorable_names():
    with Daemon({"RemoteAdmin": "1", "ServerName": "Before"}) as d, d.connect() as c:
        c.hello("admin")
        for name in ("line\nbreak", "x${HOME}", "cr\rname"):
            c.send(tl.rename_server(name))
        d.wait_log(r"refused to rename the server", count=3, level="LOG_ERR")
        sync(c)
        assert server_infos(c) == []


def test_custom_events():
    with Daemon({"RemoteAdmin": "1", "Gone": "1", "gone": "2", "Stays": "1",
                 "Cleared": "x"}) as d, d.connect() as c:
        c.hello("admin")
        for text in ("Gone=ReMoVe", "Cleared=", "Stays=1", "no equals sign", "New="):
            c.send(tl.custom_event(text))
        sync(c)
        d.wait_log(r'^Removed custom event "Gone=ReMoVe"$', level="LOG_INFO")
        d.wait_log(r'^Set custom event "Cleared="$', level="LOG_INFO")
        d.wait_log(r'^Not setting custom event "Stays=1"\. Please edit config\.ini directly '
                   r'instead$', level="LOG_WARNING")
        lines = wait_saved(d, "New=").splitlines()
        assert "Cleared=" in lines and "Stays=1" in lines
        assert not [l for l in lines if l.lower().startswith("gone=")]


def test_forwarding():
    with Daemon() as d, d.connect() as a, d.connect() as b:
        uuid_a = a.hello("a").connection_uuid
        uuid_b = b.hello("b").connection_uuid
        body = bytes(range(200))
        for sender, target_uuid, receiver in ((a, uuid_a, a), (a, uuid_b, b), (b, uuid_a, a)):
            sent = tl.forward(target_uuid, body)
            sent.tags, sent.address = (9, 8, 7, 6, 5), 0x01020304
            sender.send(sent)
            got = receiver.wait_message(tl.MSG_FORWARD, WAIT)
            assert (got.tags, got.address, got.payload) == (sent.tags, sent.address,
                                                            sent.payload)
        since = d.mark()
        a.send(tl.forward(bytes(16), b"lost"))
        a.send(tl.Message(tl.MSG_FORWARD, bytes(15)))
        d.wait_log(r"type %d with 15 payload bytes where 16 are needed" % tl.MSG_FORWARD,
                   since=since, level="LOG_WARNING")
        for c in (a, b):
            sync(c)
            assert c.take_backlog(lambda m: m.type == tl.MSG_FORWARD) == []
