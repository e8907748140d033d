"""The server's libraries stay one-way (core <- usb <- net <- relay), and the network transport
calls the request handlers only through the table they install, never through their headers."""

import pathlib
import re

import pytest

TOP = pathlib.Path(__file__).resolve().parents[2]

LAYERS = ["core", "usb", "net", "relay"]
# Folders that must not include a folder of the same library: (includer, included).
SEALED = [("net/transport", "net/requests")]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def violations(server):
    """Every include under `server` that points up a layer or into a sealed folder."""
    found = []
    for path in sorted(server.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        where = path.relative_to(server).as_posix()
        layer = where.split("/")[0]
        if layer not in LAYERS:
            continue  # the spine sits above every library
        for number, line in enumerate(path.read_text().splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            included = match.group(1)
            target = included.split("/")[0]
            if target in LAYERS and LAYERS.index(target) > LAYERS.index(layer):
                found.append(f"{where}:{number}: {layer} includes {included}")
            for includer, sealed in SEALED:
                if where.startswith(includer + "/") and included.startswith(sealed + "/"):
                    found.append(f"{where}:{number}: {includer} includes {included}")
    return found


def test_the_server_sources_keep_the_layers():
    found = violations(TOP / "server")
    assert not found, ("these includes go against the layers (call up through a table the upper "
                       "layer installs instead):\n" + "\n".join(found))


@pytest.mark.parametrize("where, include, refused", [
    ("core/a.cpp", "usb/engine/b.h", True),
    ("core/a.h", "net/transport/b.h", True),
    ("core/a.cpp", "relay/b.h", True),
    ("usb/engine/a.cpp", "net/transport/b.h", True),
    ("usb/binding/a.h", "relay/b.h", True),
    ("net/dnssd/a.cpp", "relay/b.h", True),
    ("net/transport/a.h", "net/requests/b.h", True),
    ("net/transport/a.cpp", "  #  include \"net/requests/b.h\"", True),
    ("net/requests/a.cpp", "net/transport/b.h", False),
    ("net/transport/a.cpp", "usb/binding/b.h", False),
    ("relay/a.cpp", "net/requests/b.h", False),
    ("usb/devices/a.cpp", "core/b.h", False),
    ("core/a.cpp", "core/b.h", False),
    ("spine.cpp", "relay/b.h", False),
])
def test_the_check_refuses_exactly_the_upward_includes(tmp_path, where, include, refused):
    source = tmp_path / where
    source.parent.mkdir(parents=True, exist_ok=True)
    line = include if include.lstrip().startswith("#") else f'#include "{include}"'
    source.write_text(f"// a source\n{line}\n#include <vector>\n")
    found = violations(tmp_path)
    assert bool(found) == refused, found
    if refused:
        assert found[0].startswith(f"{where}:2: ")
