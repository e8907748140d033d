"""An independent reader of the hook program's message queues: libc's mq_receive through
ctypes, each message decoded with Python's own pickle.

usage: queue_reader.py NAME [COUNT [TIMEOUT]]
Prints "<hex> <repr of pickle.loads>" per message. Without COUNT it takes what is queued now;
with COUNT it waits (up to TIMEOUT seconds, default 60) until that many have arrived.
"""
import ctypes
import pickle
import sys
import time

libc = ctypes.CDLL("libc.so.6", use_errno=True)
libc.mq_open.restype = ctypes.c_int
libc.mq_open.argtypes = [ctypes.c_char_p, ctypes.c_int]
libc.mq_receive.restype = ctypes.c_ssize_t
libc.mq_receive.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t,
                            ctypes.POINTER(ctypes.c_uint)]
O_RDONLY, O_NONBLOCK = 0, 0o4000

name = sys.argv[1].encode()
want = int(sys.argv[2]) if len(sys.argv) > 2 else None
deadline = time.monotonic() + (float(sys.argv[3]) if len(sys.argv) > 3 else 60)
q = -1
got = 0
buf = ctypes.create_string_buffer(1024)
prio = ctypes.c_uint()
while True:
    if q < 0:
        q = libc.mq_open(name, O_RDONLY | O_NONBLOCK)
    n = libc.mq_receive(q, buf, 1024, ctypes.byref(prio)) if q >= 0 else -1
    if n >= 0:
        raw = buf.raw[:n]
        try:
            value = repr(pickle.loads(raw))
        except Exception as e:
            value = "UNPICKLABLE " + type(e).__name__
        print(raw.hex(), value, flush=True)
        got += 1
        if want is not None and got >= want:
            break
        continue
    if want is None or time.monotonic() > deadline:
        break
    time.sleep(0.05)
