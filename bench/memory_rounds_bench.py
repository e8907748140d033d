#!/usr/bin/python3
"""How much of what non-reading clients leave behind the real tlusbd keeps: two binaries
alternated in one run, each daemon taken through rounds of clients that ask for replies and
never read them.

    bench/memory_rounds_bench.py --before BEFORE/tlusbd [--after build/tlusbd] [--runs 1]
                                 [--rounds 6] [--clients 300] [--hellos 1200]

A round: `--clients` connections with a 4096-byte receive buffer each send `--hellos` hellos
without reading, wait 3 s and close; 5 s after the daemon has removed them all, its RSS. Each
binary runs once with no large request and once after one 31 MiB echo (which raises glibc's
mmap and trim thresholds). Prints the idle RSS and the RSS above idle after each round, and
the load average seen."""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "support"))

LARGE_ECHO = 31 << 20


def rounds(Daemon, binary, large, args):
    import unread_replies as ur
    with Daemon(program=binary) as d:
        time.sleep(1)
        idle = ur.rss_mib(d.proc.pid)
        if large:
            ur.large_echo(d.port, LARGE_ECHO)
        above = []
        for _ in range(args.rounds):
            ur.flood_round(d, args.clients, args.hellos)
            time.sleep(5)
            above.append(ur.rss_mib(d.proc.pid) - idle)
        return idle, above


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", default=os.path.join(TOP, "build", "tlusbd"))
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--clients", type=int, default=300)
    parser.add_argument("--hellos", type=int, default=1200)
    args = parser.parse_args()
    os.environ.setdefault("TLUSBD", os.path.abspath(args.after))
    from tldaemon import Daemon

    loads = []
    print("%-7s %-11s %8s  %s" % ("binary", "first", "idle MiB", "MiB above idle after each round"),
          flush=True)
    for _ in range(args.runs):
        for large in (False, True):
            for name, binary in (("before", args.before), ("after", args.after)):
                idle, above = rounds(Daemon, os.path.abspath(binary), large, args)
                loads.append(os.getloadavg()[0])
                print("%-7s %-11s %8.1f  %s" % (name, "31 MiB echo" if large else "nothing", idle,
                                                " ".join("%6.1f" % a for a in above)), flush=True)
    print("load average (1 min) seen: %.1f to %.1f on %d cores" % (min(loads), max(loads),
                                                                   os.cpu_count()))


if __name__ == "__main__":
    main()
