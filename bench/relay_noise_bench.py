#!/usr/bin/python3
"""The relay's processor time per random datagram, measured from outside.

Runs tests/e2e/test_relay.py's flood test (random datagrams at 20000 a second
for 4 seconds from an address that may send the daemon nothing, the daemon
idle and with a peer requested) once per binary and round, the binaries
alternating, so that a before and an after build see the same machine. Prints
each run with the load average, then the median per binary and state and its
ratio to the first binary's.

    bench/relay_noise_bench.py --tlusbd OLD --tlusbd NEW [--rounds 5]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# pytest's progress dot may come first on the line.
FIGURE = re.compile(r"flood \((.+?)\): (\d+) datagrams at (\d+)/s, (\d+) got, "
                    r"daemon ([\d.]+) s CPU, ([\d.]+) us each$", re.M)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run(binary):
    """{state: microseconds per datagram} of one run of the flood test."""
    env = dict(os.environ, TLUSBD=os.path.abspath(binary),
               PYTHONPATH=os.path.join(TOP, "tests", "support"))
    env.setdefault("TL_BUILD_DIR", os.path.join(TOP, "build"))
    out = subprocess.run(
        ["/usr/bin/python3", "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider",
         os.path.join(TOP, "tests", "e2e", "test_relay.py"), "-k", "flood"],
        env=env, capture_output=True, text=True).stdout
    figures = {m.group(1): float(m.group(6)) for m in FIGURE.finditer(out)}
    if len(figures) != 2:
        sys.exit("no figures from %s:\n%s" % (binary, out))
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tlusbd", action="append", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    results = {b: {} for b in args.tlusbd}
    print("%-40s %-16s %8s  %s" % ("binary", "state", "us each", "load"))
    for _ in range(args.rounds):
        for binary in args.tlusbd:
            for state, us in run(binary).items():
                results[binary].setdefault(state, []).append(us)
                print("%-40s %-16s %8.2f  %s" % (binary, state, us, load()), flush=True)
    print("\nmedian of %d rounds" % args.rounds)
    first = results[args.tlusbd[0]]
    for binary in args.tlusbd:
        for state, values in results[binary].items():
            median = statistics.median(values)
            print("%-40s %-16s %8.2f  x%.2f" % (binary, state, median,
                                                median / statistics.median(first[state])))


if __name__ == "__main__":
    main()
