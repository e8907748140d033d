"""Client texts in the daemon's log: whatever a client sends, each message stays one line and
control characters are written as escapes, so no client can forge lines or drive the
reader's terminal."""

import re

import tlclient as tl
from tldaemon import Daemon, log_entries, slow_factor

WAIT = 30.0 * slow_factor()
FORGED = "Mon Jan  1 00:00:00 2024 LOG_ERR     forged"


def assert_whole_lines(text):
    entries = log_entries(text)  # every line is a whole log line
    assert not any(message == "forged" or message.startswith("forged")
                   for _, message in entries)
    assert not re.search(r"[\x00-\x08\x0b-\x1f\x7f]", text)


def test_client_id_never_reaches_the_event_command_line():
    # The line names the configured command; the client's value stays out of the log.
    with Daemon({"onClientDisconnect": "true $CLIENT_ID$"}) as d:
        with d.connect() as c:
            c.hello("id\n" + FORGED, timeout=WAIT)
        line = d.wait_log(r"^onClientDisconnect ", level="LOG_INFO")[0]
        assert line == "onClientDisconnect 'true $CLIENT_ID$'", line
        text = d.log_text()
    assert_whole_lines(text)


def test_client_text_in_a_log_line_is_escaped():
    with Daemon({"RemoteAdmin": "1"}) as d:
        with d.connect() as c:
            c.hello("admin", timeout=WAIT)
            c.send(tl.custom_event("K\x1b[2Kred\x1b[0m\x7f="))
            line = d.wait_log(r"^Set custom event ", level="LOG_INFO")[0]
        assert line == 'Set custom event "K\\x1b[2Kred\\x1b[0m\\x7f="', line
        text = d.log_text()
    assert_whole_lines(text)
