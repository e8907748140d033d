#!/usr/bin/python3
"""What giving freed memory back costs the real tlusbd: the built daemon as it is against the same
binary with a malloc_trim that does nothing (LD_PRELOAD), alternating, in one run.

    bench/memory_return_bench.py [--tlusbd build/tlusbd] [--before OTHER/tlusbd] [--rounds 2]
                                 [--clients 24] [--seconds 8] [--silent 3000]

Churn: `--clients` processes connect, say hello, read the reply and close, as fast as they can,
for `--seconds`; the daemon's CPU (user + system, all its threads) per connection and the
connections a second. Shutdown: `--silent` connections that never send a byte, then SIGTERM;
the seconds until the daemon has exited. With `--before`, that binary as it is runs in the same
alternation (the build before a change). Prints each run, then the mean of each binary and the
ratio of the built one to the no-op one, with the load average seen."""

import argparse
import multiprocessing
import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "support"))

NOOP_TRIM = "int malloc_trim(unsigned long pad) { (void)pad; return 0; }\n"


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def build_noop_trim(directory):
    source = os.path.join(directory, "noop_trim.c")
    library = os.path.join(directory, "noop_trim.so")
    with open(source, "w") as f:
        f.write(NOOP_TRIM)
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", library, source], check=True)
    return library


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
    """(daemon CPU ms per connection, connections a second)."""
    with Daemon(program=program, env=env) as d:
        pid = d.proc.pid
        with multiprocessing.Pool(clients) as pool:
            cpu_before = cpu_seconds(pid)
            began = time.monotonic()
            counts = pool.starmap(churn_worker, [(d.port, began + seconds)] * clients)
            took = time.monotonic() - began
        connections = sum(counts)
        # The last removals (and the trims they ask for) still count.
        d.wait_log(r"^Connection \d+ successfully removed ", count=connections, timeout=60)
        time.sleep(1.5)
        cpu = cpu_seconds(pid) - cpu_before
        return 1000.0 * cpu / connections, connections / took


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
    args = parser.parse_args()
    os.environ["TLUSBD"] = os.path.abspath(args.tlusbd)
    from tldaemon import Daemon
    # Each silent client holds a descriptor here; the daemon inherits the hard limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < args.silent + 256:
        sys.exit("descriptor hard limit %d is below %d" % (hard, args.silent + 256))
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    with tempfile.TemporaryDirectory(prefix="tlusbd-trim-bench-") as directory:
        built = os.environ["TLUSBD"]
        variants = [("as built", built, {}),
                    ("no-op trim", built, {"LD_PRELOAD": build_noop_trim(directory)})]
        if args.before:
            variants.append(("before", os.path.abspath(args.before), {}))
        results = {name: [] for name, _, _ in variants}
        loads = []
        print("%-11s %5s %12s %10s %12s %8s" % ("binary", "round", "CPU ms/conn", "conn/s",
                                                "SIGTERM s", "load"), flush=True)
        for round_ in range(1, args.rounds + 1):
            for name, program, env in variants:
                per_connection, rate = churn(Daemon, program, env, args.clients, args.seconds)
                took = shutdown(Daemon, program, env, args.silent)
                load = os.getloadavg()[0]
                loads.append(load)
                results[name].append((per_connection, rate, took))
                print("%-11s %5d %12.2f %10.0f %12.2f %8.1f" % (name, round_, per_connection, rate,
                                                              took, load), flush=True)

    means = {name: [statistics.mean(column) for column in zip(*rows)]
             for name, rows in results.items()}
    print()
    for name, (per_connection, rate, took) in means.items():
        print("%-11s mean %12.2f %10.0f %12.2f" % (name, per_connection, rate, took))
    built, noop = means["as built"], means["no-op trim"]
    ratios = [("built/no-op", noop)] + ([("built/before", means["before"])] if args.before else [])
    for label, other in ratios:
        print("%-12s     %12.2fx %9.2fx %11.2fx" % (label, built[0] / other[0],
                                                     built[1] / other[1], built[2] / other[2]))
    print("load average (1 min) seen: %.1f to %.1f on %d cores" % (min(loads), max(loads),
                                                                   os.cpu_count()))


if __name__ == "__main__":
    main()
