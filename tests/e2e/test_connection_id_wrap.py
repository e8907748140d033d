"""Connection ids once the 16-bit counter has wrapped, against the real tlusbd:
65534 further connections after the first client's, which stays connected.
This takes minutes (longer under the sanitizers)."""

import os
import re
import signal
import threading
import time

import tlclient as tl
from raw_sockets import raw_connect, reset_close
from tldaemon import Daemon, slow_factor

WAIT = 30.0 * slow_factor()


def test_connection_ids_pass_over_a_listed_client_after_the_wrap():
    with Daemon({"PingInterval": "1", "PingTimeout": "1"}) as d:
        first, first_id = d.connect_with_id()
        # The first client must be heard from every second (PingTimeout 1, which removes the
        # churned connections as fast as they come). A thread of this process, among the churn's
        # sixteen and under load, can miss that; a process of its own is not held up by them.
        frame = tl.encode_frame(tl.keepalive())
        keeper = os.fork()
        if keeper == 0:
            try:
                while True:
                    os.write(first.sock.fileno(), frame)
                    time.sleep(0.2)
            finally:
                os._exit(0)
        try:
            # Each connection is answered before its worker opens the next, and the pace is
            # held down so that the timeout removes them about as fast as they come.
            probe = tl.encode_frame(tl.echo((3, 3, 3, 3, 3)))
            total, workers, rate = 65534, 16, 800.0
            started = time.monotonic()
            taken = iter(range(total))
            taken_lock = threading.Lock()
            failures = []

            def churn():
                while True:
                    with taken_lock:
                        n = next(taken, None)
                    if n is None or failures:
                        return
                    delay = started + n / rate - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                    try:
                        s = raw_connect(d.port)
                    except OSError as e:
                        failures.append(e)
                        return
                    try:
                        # Answered, or (on a very loaded machine) already timed out: either way
                        # the connection took its id.
                        s.sendall(probe)
                        s.recv(8)
                    except OSError:
                        pass
                    reset_close(s)

            pool = [threading.Thread(target=churn) for _ in range(workers)]
            for t in pool:
                t.start()
            for t in pool:
                t.join()
            assert not failures, failures[:3]
            since = d.mark()
            wrapped = d.connect()
            line = d.wait_log(r" connected as connection \d+ ", since=since)[0]
            wrapped_id = int(re.search(r"connected as connection (\d+) ", line).group(1))
            assert wrapped_id != first_id
            assert wrapped.echo_roundtrip(tags=(5, 5, 5, 5, 5)).tags == (5, 5, 5, 5, 5)
            assert first.echo_roundtrip(tags=(1, 1, 1, 1, 1)).tags == (1, 1, 1, 1, 1)
            assert not first.take_backlog(lambda m: m.tags == (5, 5, 5, 5, 5))
            wrapped.close()
        finally:
            os.kill(keeper, signal.SIGKILL)
            os.waitpid(keeper, 0)
        first.close()
