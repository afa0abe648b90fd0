#!/usr/bin/python3
"""A checkpoint whose pickle rebuilds one large shared tuple over and over (issue 30, 1).

    tools/hostile/shared_tuple.py OUT [--calls N] [--items N] [--zip]

The pickle makes one tuple of ITEMS items (MARK, NONE, then ITEMS - 1 DUPs), memoises it and the
global torch.Size, then makes CALLS calls of 6 bytes each (BINGET torch.Size, BINGET the tuple,
TUPLE1, REDUCE) that rebuild a torch.Size from it. A reader that copies the items on every call
keeps CALLS x ITEMS item pointers. Defaults: 40,000 items and 6,000 calls, 76,021 bytes; with
--calls 13810 the file is 122,881 bytes (120 KiB), and 4.4 GB of copies.

Without --zip the pickle is the whole file, which a reader takes for the legacy layout: it decodes
this first pickle in full and only then finds that it is not the magic number. With --zip it is
the data.pkl of a zip-layout checkpoint, deflated at level 1 to 389 bytes (519 bytes as a file,
at the defaults).
"""
import argparse
import os
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checkpoints  # noqa: E402

PROTO, GLOBAL, BINPUT, BINGET = b"\x80", b"c", b"q", b"h"
MARK, NONE, DUP, TUPLE, TUPLE1, REDUCE, STOP = b"(", b"N", b"2", b"t", b"\x85", b"R", b"."


def shared_tuple_pickle(items, calls):
    out = bytearray(PROTO + b"\x02")
    out += GLOBAL + b"torch\nSize\n" + BINPUT + b"\x00"
    out += MARK + NONE + DUP * (items - 1) + TUPLE + BINPUT + b"\x01"
    out += (BINGET + b"\x00" + BINGET + b"\x01" + TUPLE1 + REDUCE) * calls
    out += STOP
    return bytes(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--items", type=int, default=40000)
    ap.add_argument("--calls", type=int, default=6000)
    ap.add_argument("--zip", action="store_true")
    a = ap.parse_args()
    data = shared_tuple_pickle(a.items, a.calls)
    if a.zip:
        data = checkpoints.zip_file([("archive/data.pkl", data)], zipfile.ZIP_DEFLATED, level=1)
    print(f"{a.out}: {checkpoints.write(a.out, data)} bytes")


if __name__ == "__main__":
    main()
