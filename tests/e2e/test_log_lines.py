"""Client texts in the daemon's log: whatever a client sends, each message stays one line and
control characters are written as escapes, so no client can forge lines or drive the
reader's terminal."""

import re

import pytest

from daemon_run import parse_log
from tldaemon import Daemon, slow_factor

WAIT = 30.0 * slow_factor()
FORGED = "Mon Jan  1 00:00:00 2024 LOG_ERR     forged"


@pytest.mark.parametrize("client_id, escaped", [
    ("id\n" + FORGED, "id\\n" + FORGED),
    ("id\r\x1b[2Kred\x1b[0m\x7f", "id\\r\\x1b[2Kred\\x1b[0m\\x7f"),
], ids=["line-break", "terminal-escapes"])
def test_client_id_in_event_command_lines_is_escaped(client_id, escaped):
    with Daemon({"onClientDisconnect": "true $CLIENT_ID$"}) as d:
        with d.connect() as c:
            c.hello(client_id, timeout=WAIT)
        line = d.wait_log(r"^onClientDisconnect ", level="LOG_INFO")[0]
        assert escaped in line, line
        text = d.log_text()
    entries = parse_log(text)  # every line is a whole log line
    assert not any(message == "forged" or message.startswith("forged")
                   for _, message in entries)
    assert not re.search(r"[\x00-\x08\x0b-\x1f\x7f]", text)
