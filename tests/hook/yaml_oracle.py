"""The independent reading for the YAML layer's tests: PyYAML with its libyaml bindings.

Reads documents framed as "<length>\n<bytes>" on standard input; for each prints
"L <canon>" (or "L!" when loading fails) and "D <hex of yaml.dump>" (or "D!").
The canonical form is the one tests/hook/ydoc_canon.h describes.
"""
import calendar
import datetime
import struct
import sys

import yaml


def canon(v, path):
    if v is None:
        return "~"
    if v is True:
        return "b:1"
    if v is False:
        return "b:0"
    if isinstance(v, int):
        return "i:%d" % v
    if isinstance(v, float):
        if v != v:
            return "f:nan"
        return "f:" + struct.pack(">d", v).hex()
    if isinstance(v, str):
        return "s:" + v.encode("utf-8", "surrogatepass").hex()
    if isinstance(v, bytes):
        return "s:" + v.hex()
    if isinstance(v, datetime.datetime):
        if v.tzinfo is not None:
            seconds = calendar.timegm(v.utctimetuple())
        else:
            seconds = calendar.timegm(v.timetuple())
        return "t:%s@%d.%06d%s" % (v.isoformat(" "), seconds, v.microsecond,
                                   "Z" if v.tzinfo is not None else "N")
    if isinstance(v, datetime.date):
        return "d:" + v.isoformat()
    if id(v) in path:
        return "^"
    path.add(id(v))
    if isinstance(v, list):
        out = "[" + ",".join(canon(x, path) for x in v) + "]"
    elif isinstance(v, dict):
        out = "{" + ",".join(canon(k, path) + ":" + canon(x, path) for k, x in v.items()) + "}"
    else:
        out = "?" + type(v).__name__
    path.discard(id(v))
    return out


def main():
    data = sys.stdin.buffer.read()
    out = sys.stdout
    pos = 0
    while pos < len(data):
        nl = data.index(b"\n", pos)
        n = int(data[pos:nl])
        text = data[nl + 1:nl + 1 + n]
        pos = nl + 1 + n
        try:
            value = yaml.load(text, Loader=yaml.CSafeLoader)
        except Exception:
            out.write("L!\nD!\n")
            continue
        out.write("L " + canon(value, set()) + "\n")
        try:
            dumped = yaml.dump(value, Dumper=yaml.CSafeDumper, default_flow_style=False,
                               allow_unicode=True, width=80, indent=2, sort_keys=True)
            out.write("D " + dumped.encode("utf-8").hex() + "\n")
        except Exception:
            out.write("D!\n")


sys.setrecursionlimit(10000)
main()
