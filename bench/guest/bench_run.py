"""Boots the test bed once and measures every row: the plain usbfs loop and the daemon, one
after the other in the same guest run, with EnableBulkIntZeroCopy 0 and 1, repeated; prints the
medians and the ratios daemon / plain loop. Run through scripts/bench."""

import argparse
import os
import re
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "vm"))
import vm  # noqa: E402

ROWS = {
    "bulk16k": ("bulk IN, 16 KiB, 1 in flight", "--row bulk --size 16384 --depth 1"),
    "bulk64k": ("bulk IN, 64 KiB, 8 in flight", "--row bulk --size 65536 --depth 8"),
    "bulk1m": ("bulk IN, 1 MiB, 4 in flight", "--row bulk --size 1048576 --depth 4"),
    "control": ("control GET_DESCRIPTOR round trips", "--row control"),
    "control4k": ("control IN 4096 bytes (SourceSink's read test) round trips",
                  "--row control --size 4096"),
}
DAEMON_CONF = "/tmp/bench.conf"
RESULT = re.compile(r"^RESULT (.*)$", re.M)


def parse(output):
    match = RESULT.search(output)
    if not match:
        raise vm.VmError("tlbench printed no result: " + output)
    return dict(field.split("=", 1) for field in match.group(1).split())


def restart_daemon(guest, binary, zero_copy):
    """Stops the bed's daemon and starts `binary` with compression off and the given zero-copy
    setting; returns its pid once it shares the gadget again."""
    guest.check("tlvm_stop", what="stopping the daemon")
    guest.check(f"cp /etc/tlusbd.conf {DAEMON_CONF} && "
                f"echo CompressionLimit=2147483647 >>{DAEMON_CONF} && "
                f"echo EnableBulkIntZeroCopy={zero_copy} >>{DAEMON_CONF}")
    start = len(guest.daemon_log())
    guest.check("rm -f /run/tlusbd.rc /run/tlusbd.pid; "
                f"({binary} -c {DAEMON_CONF} -r /dev/ttyS1 </dev/null >/dev/console 2>&1 "
                "3>&- & echo $! >/run/tlusbd.pid; wait $!; echo $? >/run/tlusbd.rc) "
                ">/dev/null 2>&1 3>&- &")
    guest.wait_log(re.compile(r"Found .* at address %d\b" % vm_address()), 120, start,
                   what="the restarted daemon sharing the gadget")
    return int(guest.check("cat /run/tlusbd.pid").strip())


def usbip_ready(guest):
    """Loads usbip-host and vhci-hcd when the bed carries them; False when it does not."""
    status, _ = guest.run("test -e /lib/tlbench/vhci-hcd.ko && "
                          "for m in usbip-core usbip-host vhci-hcd; do "
                          "insmod /lib/tlbench/$m.ko || exit 1; done")
    return status == 0


def usbip_attach(guest):
    """Exports the gadget over USB/IP on loopback; returns (vhci port, sysfs name behind it)."""
    out = guest.check(f"tlbench usbip-attach --device {vm.GADGET['name']}", what="usbip attach")
    port = int(re.search(r"USBIP port=(\d+)", out).group(1))
    ids = f"{vm.GADGET['vendor']}:{vm.GADGET['product']}"
    find = ("for d in /sys/bus/usb/devices/*; do n=${d##*/}; case $n in *:*) continue;; esac; "
            f"[ \"$(cat $d/idVendor 2>/dev/null):$(cat $d/idProduct 2>/dev/null)\" = {ids} ] && "
            f"[ $n != {vm.GADGET['name']} ] && "
            "[ -n \"$(cat $d/bConfigurationValue 2>/dev/null)\" ] && echo $n; done; true")
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        names = guest.check(find).split()
        if names:
            return port, names[0]
        time.sleep(0.5)
    raise vm.VmError("the gadget did not show up behind vhci-hcd" + guest.report())


def usbip_detach(guest, port):
    guest.check(f"tlbench usbip-detach --device {vm.GADGET['name']} --port {port}",
                what="usbip detach")


def vm_address():
    return int(re.sub(r"\D", "", vm.GADGET["name"]))


def measure(guest, mode, row, seconds, pid, device=None):
    args = ROWS[row][1]
    command = (f"tlbench {mode} --device {device or vm.GADGET['name']} {args} "
               f"--seconds {seconds}"
               + (f" --pid {pid}" if pid else ""))
    return parse(guest.check(command, timeout=seconds * 10 + 60, what=command))


SYSCALL_ROWS = ("bulk16k", "control")
# "100.00  seconds  usecs/call  calls  [errors]  total"
STRACE_TOTAL = re.compile(r"^100\.00\s+\S+\s+\d+\s+(\d+)\s+(?:\d+\s+)?total$", re.M)


def syscalls_per_op(guest, row, seconds, pid):
    """System calls of every daemon thread per request, from strace -c -f attached to the
    daemon for one row (strace slows the daemon down: only the count means anything)."""
    guest.check(f"(strace -c -f -p {pid} -o /tmp/strace.txt </dev/null >/dev/null 2>&1 & "
                "echo $! >/tmp/strace.pid) >/dev/null 2>&1 3>&-; sleep 1")
    result = measure(guest, "daemon", row, seconds, 0)
    guest.check("kill -INT $(cat /tmp/strace.pid); "
                "while kill -0 $(cat /tmp/strace.pid) 2>/dev/null; do sleep 0.1; done")
    text = guest.check("cat /tmp/strace.txt")
    match = STRACE_TOTAL.search(text)
    if not match or not int(result["ops"]):
        raise vm.VmError("no strace summary: " + text)
    return int(match.group(1)) / int(result["ops"])


def rate(result, row):
    return float(result["ops_per_s" if row.startswith("control") else "mib_per_s"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vm-dir", required=True)
    parser.add_argument("--baseline", action="store_true",
                        help="also measure /usr/sbin/tlusbd-baseline")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--rows", default=",".join(ROWS))
    options = parser.parse_args()
    rows = options.rows.split(",")
    daemons = [("this tree", "/usr/sbin/tlusbd")]
    if options.baseline:
        daemons.insert(0, ("baseline", "/usr/sbin/tlusbd-baseline"))
    samples = {}  # (row, setting) -> result dicts; setting "direct" or (daemon, zero-copy)
    guest = vm.Guest(options.vm_dir)
    try:
        guest.start()
        print(f"bed booted in {guest.boot_seconds:.1f} s; guest kernel "
              f"{guest.check('uname -r').strip()}", flush=True)
        usbip = usbip_ready(guest)
        for repeat in range(options.repeats):
            if usbip:
                guest.check("tlvm_stop", what="stopping the daemon")
                port, behind = usbip_attach(guest)
                for row in rows:
                    result = measure(guest, "direct", row, options.seconds, 0, behind)
                    samples.setdefault((row, "usbip"), []).append(result)
                    print(f"repeat {repeat + 1} {row:8} USB/IP      {rate(result, row):10.2f}",
                          flush=True)
                usbip_detach(guest, port)
            # The engine alone (this tree's), with the daemon stopped.
            guest.check("tlvm_stop", what="stopping the daemon")
            for row in rows:
                result = measure(guest, "engine", row, options.seconds, 0)
                samples.setdefault((row, "engine"), []).append(result)
                print(f"repeat {repeat + 1} {row:8} engine only {rate(result, row):10.2f} "
                      f"cpu {float(result['cpu_ms_per_op']):7.3f} ms/op "
                      f"switches {float(result['switches_per_op']):6.2f}/op", flush=True)
            for zero_copy in (0, 1):
                for name, binary in daemons:
                    pid = restart_daemon(guest, binary, zero_copy)
                    for row in rows:
                        for mode in ("direct", "daemon"):
                            result = measure(guest, mode, row, options.seconds,
                                             pid if mode == "daemon" else 0)
                            setting = "direct" if mode == "direct" else (name, zero_copy)
                            samples.setdefault((row, setting), []).append(result)
                            label = "plain usbfs" if mode == "direct" else name
                            print(f"repeat {repeat + 1} zero-copy {zero_copy} {row:8} "
                                  f"{label:11} {rate(result, row):10.2f} "
                                  f"cpu {float(result['cpu_ms_per_op']):7.3f} ms/op "
                                  f"switches {float(result['switches_per_op']):6.2f}/op",
                                  flush=True)
        syscalls = {}  # (row, daemon name) -> system calls per request, zero-copy 1
        if guest.run("command -v strace")[0] == 0:
            for name, binary in daemons:
                pid = restart_daemon(guest, binary, 1)
                for row in SYSCALL_ROWS:
                    if row in rows:
                        syscalls[(row, name)] = syscalls_per_op(guest, row, options.seconds, pid)
                        print(f"{name} {row:8} system calls {syscalls[(row, name)]:.1f}/op",
                              flush=True)
        guest.shutdown()
    finally:
        guest.close()

    def median(row, setting, key=None):
        values = [rate(r, row) if key is None else float(r[key])
                  for r in samples[(row, setting)]]
        return statistics.median(values)

    for name, _ in daemons:
        print(f"\n{name}: medians of {options.repeats}, compression off "
              "(control rows in round trips/s, bulk rows in MiB/s)")
        print("| row | plain usbfs | zc 0 | zc 1 | ÷ plain zc 0 | ÷ plain zc 1 | "
              "daemon CPU ms/op zc 0 / 1 | daemon switches/op zc 0 / 1 |")
        print("|---|---|---|---|---|---|---|---|")
        for row in rows:
            d = median(row, "direct")
            z0, z1 = median(row, (name, 0)), median(row, (name, 1))
            print(f"| {ROWS[row][0]} | {d:.1f} | {z0:.1f} | {z1:.1f} | "
                  f"{z0 / d:.2f} | {z1 / d:.2f} | "
                  f"{median(row, (name, 0), 'cpu_ms_per_op'):.3f} / "
                  f"{median(row, (name, 1), 'cpu_ms_per_op'):.3f} | "
                  f"{median(row, (name, 0), 'switches_per_op'):.1f} / "
                  f"{median(row, (name, 1), 'switches_per_op'):.1f} |")
    print("\nengine only (this tree's device worker and reaper, no sockets; zero-copy does not "
          "apply)")
    print("| row | plain usbfs | engine | ÷ plain | engine CPU ms/op | engine switches/op |")
    print("|---|---|---|---|---|---|")
    for row in rows:
        d, e = median(row, "direct"), median(row, "engine")
        print(f"| {ROWS[row][0]} | {d:.1f} | {e:.1f} | {e / d:.2f} | "
              f"{median(row, 'engine', 'cpu_ms_per_op'):.3f} | "
              f"{median(row, 'engine', 'switches_per_op'):.1f} |")
    if syscalls:
        print("\ndaemon system calls per request (every thread, strace -c -f, zero-copy 1)")
        print("| row | " + " | ".join(name for name, _ in daemons) + " |")
        print("|---|" + "---|" * len(daemons))
        for row in SYSCALL_ROWS:
            if row in rows:
                print(f"| {ROWS[row][0]} | "
                      + " | ".join(f"{syscalls[(row, name)]:.1f}" for name, _ in daemons) + " |")
    if usbip:
        print("\nLinux USB/IP (usbip-host + vhci-hcd on the guest's loopback, the plain usbfs "
              "loop behind vhci-hcd)")
        print("| row | plain usbfs | USB/IP | ÷ plain |")
        print("|---|---|---|---|")
        for row in rows:
            d, u = median(row, "direct"), median(row, "usbip")
            print(f"| {ROWS[row][0]} | {d:.1f} | {u:.1f} | {u / d:.2f} |")
    else:
        print("\nUSB/IP: not measured (the bed carries no usbip-host / vhci-hcd modules).")


if __name__ == "__main__":
    main()
