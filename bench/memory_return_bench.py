#!/usr/bin/python3
"""What giving freed memory back costs the real tlusbd in connection churn and shutdown: the built
daemon against the build before a change, alternating, in one run.

    bench/memory_return_bench.py [--tlusbd build/tlusbd] [--before OTHER/tlusbd] [--rounds 2]
                                 [--clients 24] [--seconds 8] [--silent 3000]
                                 [--allocator NAME=MALLOC_CONF ...]

Churn: `--clients` processes connect, say hello, read the reply and close, as fast as they can,
for `--seconds`; the daemon's CPU (user + system, all its threads) per connection and the
connections a second. Shutdown: `--silent` connections that never send a byte, then SIGTERM;
the seconds until the daemon has exited. With `--before`, that binary runs in the same alternation;
each `--allocator` runs the built one with that allocator setting in its environment (a form of
giving memory back, to be measured before it is built in). Prints each run, then the mean of each
and its ratio to the build before, with the load average seen."""

import argparse
import multiprocessing
import os
import resource
import signal
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "support"))

from send_load import cpu_seconds, minor_faults  # noqa: E402


def read_exact(sock, count):
    data = bytearray()
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(data), count))
        data += chunk
    return bytes(data)


def churn_worker(port, deadline):
    import tlclient as tl
    frame = tl.encode_frame(tl.hello("churn"))
    done = 0
    while time.monotonic() < deadline:
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(frame)
            while True:
                compressed, size = tl.FRAME_HEADER.unpack(read_exact(s, tl.FRAME_HEADER_SIZE))
                body = read_exact(s, compressed or size)
                if compressed:
                    body = tl.lz4_decompress(body, size)
                if body[0] == tl.MSG_HELLO_REPLY:
                    break
        done += 1
    return done


def churn(Daemon, program, env, clients, seconds):
    """(daemon CPU ms per connection, connections a second, page faults per connection)."""
    with Daemon(program=program, env=env) as d:
        pid = d.proc.pid
        with multiprocessing.Pool(clients) as pool:
            cpu_before, faults_before = cpu_seconds(pid), minor_faults(pid)
            began = time.monotonic()
            counts = pool.starmap(churn_worker, [(d.port, began + seconds)] * clients)
            took = time.monotonic() - began
        connections = sum(counts)
        # The last removals (and the memory they give back) still count.
        d.wait_log(r"^Connection \d+ successfully removed ", count=connections, timeout=60)
        time.sleep(1.5)
        cpu, faults = cpu_seconds(pid), minor_faults(pid)
        return (1000.0 * (cpu - cpu_before) / connections, connections / took,
                (faults - faults_before) / connections)


def shutdown(Daemon, program, env, silent):
    """Seconds from SIGTERM to the daemon's exit, with `silent` clients connected."""
    from raw_sockets import raw_connect
    with Daemon({"PingInterval": "600", "PingTimeout": "600"}, program=program, env=env) as d:
        socks = [raw_connect(d.port, timeout=60) for _ in range(silent)]
        d.wait_log(r" connected as connection \d+ ", count=silent, timeout=120)
        began = time.monotonic()
        d.proc.send_signal(signal.SIGTERM)
        d.proc.wait(300)
        took = time.monotonic() - began
        assert d.stop() == 0
        for s in socks:
            s.close()
        return took


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tlusbd", default=os.path.join(TOP, "build", "tlusbd"))
    parser.add_argument("--before")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--clients", type=int, default=24)
    parser.add_argument("--seconds", type=float, default=8.0)
    parser.add_argument("--silent", type=int, default=3000)
    parser.add_argument("--allocator", action="append", default=[], metavar="NAME=MALLOC_CONF")
    args = parser.parse_args()
    os.environ["TLUSBD"] = os.path.abspath(args.tlusbd)
    from tldaemon import Daemon
    # Each silent client holds a descriptor here; the daemon inherits the hard limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < args.silent + 256:
        sys.exit("descriptor hard limit %d is below %d" % (hard, args.silent + 256))
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    built = os.environ["TLUSBD"]
    variants = [("as built", built, {})]
    variants += [(name, built, {"MALLOC_CONF": conf})
                 for name, conf in (a.split("=", 1) for a in args.allocator)]
    if args.before:
        variants.append(("before", os.path.abspath(args.before), {}))
    width = max(len(name) for name, _, _ in variants)
    results = {name: [] for name, _, _ in variants}
    loads = []
    print("%-*s %5s %12s %10s %12s %12s %8s" % (width, "binary", "round", "CPU ms/conn", "conn/s",
                                                "faults/conn", "SIGTERM s", "load"), flush=True)
    for round_ in range(1, args.rounds + 1):
        for name, program, env in variants:
            per_connection, rate, faults = churn(Daemon, program, env, args.clients, args.seconds)
            took = shutdown(Daemon, program, env, args.silent)
            load = os.getloadavg()[0]
            loads.append(load)
            results[name].append((per_connection, rate, faults, took))
            print("%-*s %5d %12.2f %10.0f %12.1f %12.2f %8.1f" % (
                width, name, round_, per_connection, rate, faults, took, load), flush=True)

    means = {name: [statistics.mean(column) for column in zip(*rows)]
             for name, rows in results.items()}
    print()
    for name, (per_connection, rate, faults, took) in means.items():
        line = "%-*s mean %12.2f %10.0f %12.1f %12.2f" % (width, name, per_connection, rate,
                                                          faults, took)
        if args.before and name != "before":
            before = means["before"]
            line += "   ÷ before: CPU %.2fx, conn/s %.2fx, SIGTERM %.2fx" % (
                per_connection / before[0], rate / before[1], took / before[3])
        print(line)
    print("load average (1 min) seen: %.1f to %.1f on %d cores" % (min(loads), max(loads),
                                                                   os.cpu_count()))


if __name__ == "__main__":
    main()
