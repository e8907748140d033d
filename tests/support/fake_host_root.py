"""Host roots laid out in a temporary directory for the fake-root build of the daemon
(tlusbd-fakeroot), which reads them instead of /."""

import os


class FakeRoot:
    """A host root laid out in a temp directory; the fake-root daemon reads it instead of /."""

    def __init__(self, base):
        self.path = os.path.join(base, "root")
        os.makedirs(self.path)
        self.write("proc/version", "Linux version 6.1.0 (gcc) #1 SMP\n")
        self.write("proc/sys/kernel/osrelease", "6.1.0\n")

    def write(self, logical, text, mode=0o644):
        full = os.path.join(self.path, logical)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
        os.chmod(full, mode)
        return full

    def mac(self, name, address):
        self.write(f"sys/class/net/{name}/address", address + "\n")

    def usb_node(self, mode):
        self.write("dev/bus/usb/001/001", "", mode)

    def readynas(self, serial):
        self.write("usr/bin/rn_nml",
                   "#!/bin/sh\necho '<System>'\n"
                   f"echo '<Serial>{serial}</Serial>'\necho '</System>'\n", 0o755)


def fake_linux_root(work, autoprobe=None):
    root = FakeRoot(work)
    root.mac("eth0", "02:00:00:00:00:07")
    root.usb_node(0o666)
    if autoprobe is not None:
        root.write("sys/bus/usb/drivers_autoprobe", autoprobe)
    return root
