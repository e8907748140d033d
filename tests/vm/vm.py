"""The real-USB test bed: boots the Debian kernel in QEMU with the initramfs of build_initramfs.sh.

The guest has an xHCI controller with a hub (a keyboard behind it), a storage stick on a raw
image holding a known pattern, a USB audio device (isochronous OUT) and a USB Attached SCSI disk
on a small image of its own (bulk streams on a SuperSpeed port), and builds a SourceSink gadget on
dummy_hcd itself; its init starts tlusbd and then runs shell commands sent by the host. A test
boots one `Guest`, waits on the console or the daemon log, drives QEMU through QMP (unplug and
plug the stick, send keys) and reaches the daemon's port through the forwarded loopback port.
QEMU is always killed at the end.
"""

import ctypes
import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

GUEST_DAEMON_PORT = 7575
BOOT_TIMEOUT = 180
COMMAND_TIMEOUT = 60
COMMAND_PORT_NAME = "tlvm.cmd"
SECTOR_SIZE = 512
STICK_SECTORS = 16384
UAS_SECTORS = 2048

# What the guest is given, with the ids QEMU and the gadget set-up give the devices and the names
# the guest's kernel gives them (xhci_pci is loaded before dummy_hcd, so it owns buses 1 and 2).
HUB = {"name": "1-1", "vendor": "0409", "product": "55aa", "speed": "12"}
KEYBOARD = {"name": "1-1.1", "vendor": "0627", "product": "0001", "speed": "12"}
STICK = {"name": "2-2", "vendor": "46f4", "product": "0001", "speed": "5000",
         "serial": "TLVMSTICK0001"}
GADGET = {"name": "3-1", "vendor": "0525", "product": "a4a0", "speed": "480",
          "manufacturer": "Tessaralink_Bench", "serial": "TLVM-SS-0001"}
AUDIO = {"name": "1-4", "vendor": "46f4", "product": "0002", "speed": "12",
         "serial": "TLVMAUDIO01"}
UAS = {"name": "2-3", "vendor": "46f4", "product": "0003", "speed": "5000",
       "serial": "TLVMUAS0001"}
STICK_DEVICE = {"driver": "usb-storage", "id": "stick", "bus": "xhci.0", "port": "2",
                "drive": "stick", "serial": STICK["serial"]}

DEVICE_FIELDS = ("name", "vendor", "product", "speed", "device_class", "manufacturer",
                 "product_text", "serial", "path", "driver")

_active = []


class VmError(Exception):
    pass


def active_guest():
    """The guest that is running now, or None."""
    return _active[-1] if _active else None


def stick_sector(index, mark=b"TLVMSECT"):
    """Content of sector `index` of the stick: a header naming the sector, then a byte ramp."""
    header = mark + b"%08x" % index
    return header + bytes((index * 7 + j) & 0xFF for j in range(len(header), SECTOR_SIZE))


def uas_sector(index):
    """Content of sector `index` of the UAS disk: as the stick's, with a header of its own."""
    return stick_sector(index, b"TLVMUASD")


def write_image(path, sector, count):
    with open(path, "wb") as f:
        for i in range(count):
            f.write(sector(i))


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _die_with_parent():
    # QEMU must not outlive a test run that is killed (a ctest timeout kills only pytest).
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def _read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace").replace("\r", "")
    except FileNotFoundError:
        return ""


def _tail(text, lines):
    return "\n".join(text.rstrip("\n").split("\n")[-lines:])


class Qmp:
    """A QMP connection: commands, their results, and the events that arrive meanwhile."""

    def __init__(self, path, timeout):
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.settimeout(timeout)
        self._sock.connect(path)
        self._buffer = b""
        self.events = []
        greeting = self._message(time.monotonic() + timeout)
        if "QMP" not in greeting:
            raise VmError(f"unexpected QMP greeting {greeting}")
        self.execute("qmp_capabilities")

    def _message(self, deadline):
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise VmError("timed out waiting for QMP")
            self._sock.settimeout(left)
            try:
                data = self._sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise VmError("QMP connection closed")
            self._buffer += data
        line, self._buffer = self._buffer.split(b"\n", 1)
        return json.loads(line)

    def execute(self, command, arguments=None, timeout=30):
        request = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        self._sock.sendall(json.dumps(request).encode() + b"\n")
        deadline = time.monotonic() + timeout
        while True:
            message = self._message(deadline)
            if "event" in message:
                self.events.append(message)
            elif "error" in message:
                raise VmError(f"QMP {command} failed: {message['error']}")
            elif "return" in message:
                return message["return"]

    def wait_event(self, name, match, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            for i, event in enumerate(self.events):
                if event["event"] == name and match(event.get("data", {})):
                    del self.events[i]
                    return event
            self.events.append(self._message(deadline))

    def close(self):
        self._sock.close()


class Guest:
    """One boot of the test bed. `vm_dir` holds vmlinuz and initramfs.cpio; logs go to a run
    folder below it (kept after the run, the disk images are deleted)."""

    def __init__(self, vm_dir):
        self.vm_dir = os.path.abspath(vm_dir)
        self.run_dir = None
        self.port = None
        self.accel = None
        self.boot_seconds = None
        self.qmp = None
        self._proc = None
        self._sock_dir = None
        self._cmd = None
        self._cmd_buffer = b""
        self._cmd_id = 0

    # --- start and stop -------------------------------------------------------------------

    def start(self, boot_timeout=BOOT_TIMEOUT):
        kernel = os.path.join(self.vm_dir, "vmlinuz")
        initramfs = os.path.join(self.vm_dir, "initramfs.cpio")
        for path in (kernel, initramfs):
            if not os.path.exists(path):
                raise VmError(f"{path} missing: build the tree (target vm_initramfs) after "
                              "scripts/setup installed qemu-system-x86, linux-image-amd64 and "
                              "busybox-static")
        if shutil.which("qemu-system-x86_64") is None:
            raise VmError("qemu-system-x86_64 missing: run scripts/setup")
        self._prune_old_runs()
        self.run_dir = tempfile.mkdtemp(prefix="run-", dir=self.vm_dir)
        self._sock_dir = tempfile.mkdtemp(prefix="tlvm-")
        write_image(self._path("stick.img"), stick_sector, STICK_SECTORS)
        write_image(self._path("uas.img"), uas_sector, UAS_SECTORS)
        _active.append(self)
        started = time.monotonic()
        for attempt in range(3):
            self.port = _free_port()
            self._spawn(kernel, initramfs)
            if self._connect_qmp():
                break
            if "host forwarding" not in _read_text(self._path("qemu.log")) or attempt == 2:
                raise VmError(f"QEMU did not start (exit {self._proc.returncode})" + self.report())
        self._cmd = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._cmd.connect(os.path.join(self._sock_dir, "cmd.sock"))
        self.wait_console("TLVM READY", boot_timeout, what="the guest's init")
        self.boot_seconds = time.monotonic() - started
        errors = re.findall(r"^TLVM ERROR .*$", self.console(), re.M)
        if errors:
            raise VmError("guest set-up failed: " + "; ".join(errors) + self.report())
        self.check("true", what="the command channel")

    def _path(self, name):
        return os.path.join(self.run_dir, name)

    def _prune_old_runs(self):
        runs = sorted(glob.glob(os.path.join(self.vm_dir, "run-*")), key=os.path.getmtime)
        for old in runs[:-3]:
            shutil.rmtree(old, ignore_errors=True)

    def _spawn(self, kernel, initramfs):
        # Software emulation always: on some hosts /dev/kvm opens but a guest never runs under it.
        self.accel = ["-accel", "tcg"]
        qmp = os.path.join(self._sock_dir, "qmp.sock")
        cmd = os.path.join(self._sock_dir, "cmd.sock")
        for stale in (qmp, cmd):
            if os.path.exists(stale):
                os.unlink(stale)
        args = ["qemu-system-x86_64", "-nodefaults", "-no-user-config", "-machine", "pc",
                *self.accel, "-smp", "2", "-m", "512", "-no-reboot", "-display", "none",
                "-kernel", kernel, "-initrd", initramfs,
                "-append", "console=ttyS0 loglevel=4 panic=-1",
                "-chardev", f"file,id=console,path={self._path('console.log')}",
                "-serial", "chardev:console",
                "-chardev", f"file,id=daemonlog,path={self._path('tlusbd.log')}",
                "-serial", "chardev:daemonlog",
                # The command channel is a virtio port: a third UART would share IRQ 4 with the
                # console, and a busy console then stalls the commands.
                "-device", "virtio-serial-pci,id=virtio-serial",
                "-chardev", f"socket,id=commands,path={cmd},server=on,wait=off",
                "-device", f"virtserialport,chardev=commands,name={COMMAND_PORT_NAME}",
                "-qmp", f"unix:{qmp},server=on,wait=off",
                "-nic", f"user,model=virtio-net-pci,hostfwd=tcp:127.0.0.1:{self.port}-"
                        f":{GUEST_DAEMON_PORT}",
                "-device", "qemu-xhci,id=xhci",
                # Per-port power switching, so that port power requests act on the keyboard.
                "-device", "usb-hub,bus=xhci.0,port=1,id=hub,port-power=on",
                "-device", "usb-kbd,bus=xhci.0,port=1.1,id=keyboard",
                "-blockdev", "driver=raw,node-name=stick,file.driver=file,"
                             f"file.filename={self._path('stick.img')}",
                "-device", ",".join([STICK_DEVICE["driver"]] + [
                    f"{k}={v}" for k, v in STICK_DEVICE.items() if k != "driver"]),
                # No sound leaves the guest: the audio device's OUT stream is taken and dropped.
                "-audiodev", "none,id=sound",
                "-device", f"usb-audio,id=audio,bus=xhci.0,port=4,audiodev=sound,"
                           f"serial={AUDIO['serial']}",
                # A USB 3 device on an xHCI port becomes a SuperSpeed device (bus 2).
                "-device", f"usb-uas,id=uas,bus=xhci.0,port=3,serial={UAS['serial']}",
                "-blockdev", "driver=raw,node-name=uasdisk,file.driver=file,"
                             f"file.filename={self._path('uas.img')}",
                "-device", "scsi-hd,bus=uas.0,scsi-id=0,lun=0,drive=uasdisk"]
        with open(self._path("qemu.log"), "wb") as log:
            log.write((" ".join(args) + "\n").encode())
            log.flush()
            self._proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log,
                                          stderr=subprocess.STDOUT,
                                          preexec_fn=_die_with_parent)

    def _connect_qmp(self):
        path = os.path.join(self._sock_dir, "qmp.sock")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self._proc.poll() is not None:
                return False
            if os.path.exists(path):
                try:
                    self.qmp = Qmp(path, 30)
                    return True
                except (ConnectionRefusedError, FileNotFoundError):
                    pass
            time.sleep(0.05)
        raise VmError("QEMU did not open its QMP socket within 30 s" + self.report())

    def shutdown(self, timeout=COMMAND_TIMEOUT):
        """Stops the daemon with SIGTERM and powers the guest off; returns the daemon's exit
        status as the guest saw it ("none" when it did not end)."""
        status = self.check("tlvm_stop", timeout, what="stopping the daemon").strip()
        self.check("tlvm_poweroff", what="powering off")
        try:
            self._proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise VmError(f"the guest did not power off within {timeout} s" + self.report())
        return status

    def close(self):
        """Kills QEMU when it still runs and drops the sockets and the disk images."""
        if self._proc is not None and self._proc.poll() is None:
            self._proc.kill()
            self._proc.wait()
        for channel in (self.qmp, self._cmd):
            if channel is not None:
                channel.close()
        self.qmp = self._cmd = None
        if self._sock_dir:
            shutil.rmtree(self._sock_dir, ignore_errors=True)
        for image in ("stick.img", "uas.img"):
            if self.run_dir and os.path.exists(self._path(image)):
                os.unlink(self._path(image))
        if self in _active:
            _active.remove(self)

    def stick_image(self):
        """The host file behind the stick."""
        return self._path("stick.img")

    def uas_image(self):
        """The host file behind the UAS disk."""
        return self._path("uas.img")

    def running(self):
        return self._proc is not None and self._proc.poll() is None

    # --- what the guest writes --------------------------------------------------------------

    def console(self):
        """The console so far: kernel messages, "TLVM ..." reports, the daemon's stdout."""
        return _read_text(self._path("console.log"))

    def daemon_log(self):
        """The daemon's log (its -r stream) so far."""
        return _read_text(self._path("tlusbd.log"))

    def wait_console(self, pattern, timeout=COMMAND_TIMEOUT, start=0, what=None):
        return self._wait(self.console, "console", pattern, timeout, start, what)

    def wait_log(self, pattern, timeout=COMMAND_TIMEOUT, start=0, what=None):
        """Waits until `pattern` (a text, or a compiled regex) shows in the daemon log at or
        after offset `start`; returns the match (its end() is an offset for the next wait)."""
        return self._wait(self.daemon_log, "daemon log", pattern, timeout, start, what)

    def _wait(self, read, source, pattern, timeout, start, what):
        regex = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))
        deadline = time.monotonic() + timeout
        while True:
            match = regex.search(read(), start)
            if match:
                return match
            subject = what or repr(pattern if isinstance(pattern, str) else pattern.pattern)
            if not self.running():
                raise VmError(f"QEMU ended (exit {self._proc.returncode}) while waiting for "
                              f"{subject} in the {source}" + self.report())
            if time.monotonic() > deadline:
                raise VmError(f"timed out after {timeout} s waiting for {subject} in the "
                              f"{source}" + self.report())
            time.sleep(0.1)

    def report(self, lines=40):
        """Tails of the console, the daemon log and QEMU's own output, for failure messages."""
        if not self.run_dir:
            return ""
        parts = [f"\n--- test bed run folder {self.run_dir}"]
        for title, name in (("console", "console.log"), ("daemon log", "tlusbd.log"),
                            ("qemu", "qemu.log")):
            parts.append(f"--- {title} (last {lines} lines)\n"
                         + _tail(_read_text(self._path(name)), lines))
        return "\n".join(parts)

    # --- commands in the guest --------------------------------------------------------------

    def run(self, command, timeout=COMMAND_TIMEOUT):
        """Runs a shell command in the guest (init's functions tlvm_devices, tlvm_gadget, ...
        are available); returns (exit status, output)."""
        if "\n" in command:
            raise ValueError("guest commands are one line")
        self._cmd_id += 1
        ident = self._cmd_id
        self._cmd.sendall(f"TLCMD {ident} {command}\n".encode())
        begin = f"TLCMD-BEGIN {ident}\n".encode()
        end = re.compile(rb"\nTLCMD-END %d (\d+)\n" % ident)
        deadline = time.monotonic() + timeout
        while True:
            at = self._cmd_buffer.find(begin)
            if at >= 0:
                match = end.search(self._cmd_buffer, at + len(begin))
                if match:
                    output = self._cmd_buffer[at + len(begin):match.start()]
                    self._cmd_buffer = self._cmd_buffer[match.end():]
                    return int(match.group(1)), output.decode("utf-8", "replace")
            left = deadline - time.monotonic()
            if left <= 0:
                raise VmError(f"guest command {command!r} did not finish within {timeout} s"
                              + self.report())
            if not self.running():
                raise VmError(f"QEMU ended (exit {self._proc.returncode}) while running "
                              f"{command!r}" + self.report())
            self._cmd.settimeout(min(left, 0.5))
            try:
                data = self._cmd.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise VmError("the guest's command channel closed" + self.report())
            self._cmd_buffer += data

    def check(self, command, timeout=COMMAND_TIMEOUT, what=None):
        """As run, but a non-zero exit status is an error; returns the output."""
        status, output = self.run(command, timeout)
        if status != 0:
            raise VmError(f"{what or command!r} failed in the guest with status {status}: "
                          f"{output}" + self.report())
        return output

    def devices(self):
        """The guest's USB devices (root hubs included) as dicts of DEVICE_FIELDS."""
        found = []
        for line in self.check("tlvm_devices").splitlines():
            fields = line.split("|")
            if len(fields) == len(DEVICE_FIELDS):
                found.append(dict(zip(DEVICE_FIELDS, fields)))
        return found

    def device(self, ids):
        """The guest's device with the vendor and product of `ids`, or None."""
        for d in self.devices():
            if d["vendor"] == ids["vendor"] and d["product"] == ids["product"]:
                return d
        return None

    def wait_guest(self, condition, timeout, what):
        """Polls `condition(self)` until it is true."""
        deadline = time.monotonic() + timeout
        while not condition(self):
            if time.monotonic() > deadline:
                raise VmError(f"timed out after {timeout} s waiting for {what}" + self.report())
            time.sleep(0.2)

    # --- QEMU --------------------------------------------------------------------------------

    def hmp(self, command):
        """A human monitor command (sendkey, info usb, ...); returns its output."""
        return self.qmp.execute("human-monitor-command", {"command-line": command})

    def sendkey(self, keys):
        self.hmp(f"sendkey {keys}")

    def unplug_stick(self):
        self.qmp.execute("device_del", {"id": STICK_DEVICE["id"]})
        self.qmp.wait_event("DEVICE_DELETED", lambda d: d.get("device") == STICK_DEVICE["id"])

    def plug_stick(self):
        self.qmp.execute("device_add", STICK_DEVICE)
