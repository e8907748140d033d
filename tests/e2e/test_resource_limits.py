"""The real tlusbd when the system runs short of threads: a client whose threads cannot all
start is removed again at once, and once the clients have left, the daemon is back at the
descriptors and threads it had idle. The daemon runs in a pids cgroup of its own, whose bound
the test moves. Also the descriptor soft limit the daemon gives itself."""

import os
import resource
import time

import pytest

from raw_sockets import raw_connect
from tldaemon import RUNNING_TEXT, Daemon, slow_factor, wait_until

SLOW = slow_factor()
WAIT = 30.0 * SLOW
# In the order the daemon starts them.
CLIENT_THREADS = ("transmit", "receive", "ping", "keepalive")
# pids.max as the kernel gives it; an ordinary number otherwise.
NO_BOUND = "max"
CLOSE_WAIT = "08"
# A client that left is removed within a few seconds.
QUICK_TIMEOUT = {"PingInterval": "1", "PingTimeout": "2"}
# Lines of one kind the log writes in a second for all connects, the rest counted.
LINES_A_SECOND = 3


def pids_hierarchy():
    """The directory under which a pids cgroup can be made: the unified hierarchy when it has
    the pids controller, else the controller's own (version 1) hierarchy."""
    unified = "/sys/fs/cgroup"
    try:
        with open(os.path.join(unified, "cgroup.controllers")) as f:
            if "pids" in f.read().split():
                with open(os.path.join(unified, "cgroup.subtree_control"), "w") as control:
                    control.write("+pids")
                return unified
    except OSError:
        pass
    legacy = "/sys/fs/cgroup/pids"
    if os.path.exists(os.path.join(legacy, "cgroup.procs")):
        return legacy
    return None


class PidsGroup:
    """A pids cgroup for one daemon: `enter` (run in the child before exec) moves the caller
    in, `bound` sets how many tasks the group may hold."""

    def __init__(self):
        root = pids_hierarchy()
        if os.geteuid() != 0 or root is None:
            pytest.skip("needs root and a pids cgroup hierarchy")
        self.path = os.path.join(root, "tlusbd-e2e-%d" % os.getpid())
        try:
            os.mkdir(self.path)
        except OSError as e:
            pytest.skip("cannot make a pids cgroup: %s" % e)

    def enter(self):
        with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
            f.write("0")

    def bound(self, tasks):
        with open(os.path.join(self.path, "pids.max"), "w") as f:
            f.write(str(tasks))

    def remove(self):
        # The group empties once the daemon has been waited for.
        wait_until(lambda: self._try_rmdir(), WAIT, "the pids cgroup emptied")

    def _try_rmdir(self):
        try:
            os.rmdir(self.path)
            return True
        except FileNotFoundError:
            return True
        except OSError:
            return False


@pytest.fixture
def pids():
    group = PidsGroup()
    yield group
    group.remove()


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def close_wait_sockets(pid, port):
    """The daemon's TCP sockets on `port` whose peer has closed and it has not."""
    found = 0
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                if local_port == port and fields[3] == CLOSE_WAIT:
                    found += 1
    return found


def at_idle(d, idle):
    pid = d.proc.pid
    return ((descriptors(pid), threads(pid)) == idle
            and close_wait_sockets(pid, d.port) == 0)


def idle_after_a_client(d):
    """Descriptors and threads of the idle daemon: once its start-up has ended (the running
    line comes after its last start-up thread), and once a first client has come and gone, so
    that whatever a first client opens for good is counted in and the client's detached
    keepalive thread has ended."""
    pid = d.proc.pid
    wait_until(lambda: RUNNING_TEXT.decode() in d.read(d.stdout_path), WAIT,
               "the daemon's start-up ended")
    idle_threads = threads(pid)
    since = d.mark()
    with d.connect() as c:
        c.hello("first")
    d.wait_log(r"^Connection \d+ successfully removed ", since=since, timeout=WAIT)
    # The keepalive thread ends at its next pass, within a second.
    wait_until(lambda: threads(pid) == idle_threads, WAIT, "the first client's threads ended")
    return descriptors(pid), idle_threads


def served(d):
    with d.connect() as c:
        return c.hello("later").major == 4


def test_a_client_whose_threads_cannot_all_start_is_removed(pids):
    with Daemon(QUICK_TIMEOUT, preexec=pids.enter) as d:
        idle = idle_after_a_client(d)
        last_failure = None
        for started, failing in enumerate(CLIENT_THREADS):
            pids.bound(idle[1] + started)
            # The log writes a few lines of a kind a second: each step's in a second of its own.
            if last_failure is not None:
                time.sleep(max(0.0, last_failure + 1.0 - time.monotonic()))
            since = d.mark()
            s = raw_connect(d.port)
            failed = d.wait_log(r"^Error 11 creating the \w+ thread of connection \d+, "
                                r"Resource temporarily unavailable$", since=since, timeout=WAIT)
            last_failure = time.monotonic()
            assert " the %s thread " % failing in failed[0], (started, failed)
            connection = failed[0].split("connection ")[1].split(",")[0]
            d.wait_log(r"^Connection %s successfully removed \(reason:thread start failed\)$"
                       % connection, since=since, timeout=WAIT)
            # Only the one line: the threads after the failed one were not tried.
            assert len(d.find(r" thread of connection ", since=since)) == 1
            s.settimeout(WAIT)
            assert s.recv(1) == b"", "the connection was not closed"
            s.close()
            wait_until(lambda: at_idle(d, idle), WAIT,
                       "back at %d descriptors and %d threads, no CLOSE-WAIT" % idle)
        pids.bound(NO_BOUND)
        assert served(d)


def test_clients_that_ran_short_of_threads_leave_nothing_behind(pids):
    clients = 40
    whole = 8  # clients whose threads all fit, besides a part of one more
    with Daemon(QUICK_TIMEOUT, preexec=pids.enter) as d:
        idle = idle_after_a_client(d)
        pids.bound(idle[1] + whole * len(CLIENT_THREADS) + 2)
        since = d.mark()
        socks = [raw_connect(d.port) for _ in range(clients)]
        connected = d.wait_log(r" connected as connection \d+ ", count=clients, since=since,
                               timeout=WAIT)
        assert d.find(r"^Error 11 creating the \w+ thread of connection \d+, Resource "
                      r"temporarily unavailable$", since=since)
        for s in socks:
            s.close()
        # Those that were served end with their keepalive timeout, the others at once.
        d.wait_log(r"^Connection \d+ successfully removed ", count=len(connected), since=since,
                   timeout=WAIT)
        wait_until(lambda: at_idle(d, idle), WAIT,
                   "back at %d descriptors and %d threads, no CLOSE-WAIT" % idle)
        # Still bounded: the idle daemon has room for a client's threads.
        assert served(d)
        pids.bound(NO_BOUND)


def test_thread_start_failures_of_a_flood_of_connects_are_a_few_lines_a_second(pids):
    """At the thread bound every connect fails to start its threads: a few of those lines a
    second are written for all connects together, the rest counted; by shutdown every one is
    written or counted."""
    connects = 300
    with Daemon(QUICK_TIMEOUT, preexec=pids.enter) as d:
        idle = idle_after_a_client(d)
        pids.bound(idle[1])
        since = d.mark()
        started = time.monotonic()
        for _ in range(connects):
            s = raw_connect(d.port)
            s.settimeout(WAIT)
            assert s.recv(1) == b"", "the connection was not closed"
            s.close()
        seconds = time.monotonic() - started
        pattern = (r"^Error 11 creating the transmit thread of connection \d+, Resource "
                   r"temporarily unavailable$")
        written = len(d.find(pattern, since=since))
        print("%d connects in %.2f s, %d lines written" % (connects, seconds, written))
        # The limit's lines in each second that began during the flood.
        assert written <= LINES_A_SECOND * (int(seconds) + 1)
        pids.bound(NO_BOUND)
        d.stop()
        assert d.count(pattern, since=since, level="LOG_ERR") == connects
        summaries = d.find(r"^\d+ similar lines left out, the last: Error 11 creating the "
                           r"transmit thread of connection \d+, ", since=since)
        assert summaries or written == connects


def test_the_descriptor_soft_limit_is_4096_at_most():
    """A low soft limit is raised, to the hard limit when that is lower; a higher one inherited
    comes down to 4096, so that idle clients cannot take the machine's threads."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    cases = [  # (soft, hard) given -> soft the daemon runs with
        ((1024, hard), min(hard, 4096)),
        ((1024, 2048), 2048),
        ((min(hard, 8192), hard), min(hard, 4096)),
        ((hard, hard), min(hard, 4096)),
    ]
    for (soft, hard), expected in cases:
        def limit(soft=soft, hard=hard):
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

        with Daemon(preexec=limit) as d:
            assert resource.prlimit(d.proc.pid, resource.RLIMIT_NOFILE) == (expected, hard)
