#!/usr/bin/python3
"""Large replies through the real daemon, two binaries alternated in one run: replies/s, the
daemon's CPU per reply (/proc/PID/stat; the clients run in other processes), a bystander's
echo round trip (median) and a fresh client's connect + hello + echo (median), with the load.

    bench/send_path_bench.py --before OLD --after NEW [--rows forward|device|ROW,...]
                             [--runs 2] [--seconds 5]

Rows "forward" (any tlusbd): forwards to the client itself, bodies of zeros sent as one LZ4
block: 4 MiB from 8 clients x 2 in flight, 100 KiB and 1 MiB from one client x 1.
Rows "device" (the binaries must be tlusbd-replies, the daemon over 16 simulated devices that
answer every URB in full; scripts/bench-replies builds and runs them): 16 clients x 8 in
flight, each on a device of its own: vendor control IN of 65,535 and 60,000 bytes, iso IN of
60 packets x 1000 bytes (iso zero-copy off, the default). Each run starts each binary once
(the order turns every run) and measures every row on it."""

import argparse
import os

import send_load as sl
from send_load import tl

# name: (label, clients, depth, request(uuid, address), reply type)
ROWS = {
    "fwd4m": ("forward to itself, 4 MiB (8 x 2)", 8, 2,
              lambda uuid, a: sl.frame(tl.forward(uuid, bytes(4 << 20)), True), tl.MSG_FORWARD),
    "fwd100k": ("forward to itself, 100 KiB (1 x 1)", 1, 1,
                lambda uuid, a: sl.frame(tl.forward(uuid, bytes(100 << 10)), True),
                tl.MSG_FORWARD),
    "fwd1m": ("forward to itself, 1 MiB (1 x 1)", 1, 1,
              lambda uuid, a: sl.frame(tl.forward(uuid, bytes(1 << 20)), True), tl.MSG_FORWARD),
    "control65535": ("control IN 65,535 bytes (16 x 8)", 16, 8,
                     lambda uuid, a: sl.frame(tl.device_control(a, 0xc0, 1, w_length=65535)),
                     tl.MSG_DEVICE_CONTROL_REPLY),
    "control60000": ("control IN 60,000 bytes (16 x 8)", 16, 8,
                     lambda uuid, a: sl.frame(tl.device_control(a, 0xc0, 1, w_length=60000)),
                     tl.MSG_DEVICE_CONTROL_REPLY),
    "iso60k": ("iso IN 60 x 1000 bytes (16 x 8)", 16, 8,
               lambda uuid, a: sl.frame(tl.iso_transfer(a, 0x81, [1000] * 60)),
               tl.MSG_ISO_TRANSFER_REPLY),
}
GROUPS = {"forward": ["fwd4m", "fwd100k", "fwd1m"],
          "device": ["control65535", "control60000", "iso60k"]}
# The replies daemon's devices: 1-1 ... 1-16, addressed by the digits of their names.
DEVICE_ADDRESSES = [int("1%d" % port) for port in range(1, 17)]
KEYS = (("replies_s", "replies/s", "%.1f"), ("cpu_ms", "CPU ms/reply", "%.3f"),
        ("echo_ms", "echo ms", "%.2f"), ("fresh_ms", "fresh ms", "%.2f"))


def start(binary):
    from tldaemon import Daemon
    d = Daemon(program=binary)
    # The replies daemon lays its fixture host out under TMPDIR: in the daemon's own folder.
    d.env["TMPDIR"] = d.dir
    d.start()
    if "replies" in os.path.basename(binary):
        d.wait_count(r"^Found .* at address \d+", len(DEVICE_ADDRESSES), timeout=60)
    return d


def run_rows(binary, rows, args):
    d = start(binary)
    try:
        out = {}
        for row in rows:
            _, clients, depth, request, reply = ROWS[row]
            address_of = DEVICE_ADDRESSES.__getitem__ if row in GROUPS["device"] else None
            out[row] = sl.measure_load(d.proc.pid, d.port, clients, depth, request, reply,
                                       args.seconds, address_of=address_of,
                                       workers=args.workers)
            # The next row starts once every client of this one is gone (devices free).
            sl.wait_all_removed(d)
        return out
    finally:
        d.kill()
        d.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", required=True)
    parser.add_argument("--rows", default="forward")
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--workers", type=int, default=4, help="client processes")
    args = parser.parse_args()
    rows = [r for name in args.rows.split(",") for r in GROUPS.get(name, [name])]
    binaries = [("before", os.path.abspath(args.before)), ("after", os.path.abspath(args.after))]
    samples = {}  # (row, binary name) -> results
    print("up: %s" % os.popen("uptime").read().strip(), flush=True)
    for run in range(args.runs):
        for name, binary in binaries if run % 2 == 0 else binaries[::-1]:
            for row, r in run_rows(binary, rows, args).items():
                samples.setdefault((row, name), []).append(r)
                print("run %d %-6s %-36s " % (run + 1, name, ROWS[row][0])
                      + " ".join(("%s " + f) % (label, r[k]) for k, label, f in KEYS)
                      + " load %.1f" % r["load"], flush=True)
    print("\nmedians of %d runs; ratio after / before; load seen per row" % args.runs)
    print("| row | " + " | ".join("%s before / after / ratio" % label for _, label, _ in KEYS)
          + " | load |")
    print("|---|" + "---|" * (len(KEYS) + 1))
    for row in rows:
        cells = []
        for k, _, f in KEYS:
            b = sl.statistics.median(r[k] for r in samples[(row, "before")])
            a = sl.statistics.median(r[k] for r in samples[(row, "after")])
            cells.append((f + " / " + f + " / %.2f") % (b, a, a / b if b else float("nan")))
        loads = [r["load"] for n in ("before", "after") for r in samples[(row, n)]]
        print("| %s | %s | %.0f-%.0f |" % (ROWS[row][0], " | ".join(cells), min(loads),
                                            max(loads)))
    print("up: %s" % os.popen("uptime").read().strip())


if __name__ == "__main__":
    main()
