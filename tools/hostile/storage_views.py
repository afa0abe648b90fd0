#!/usr/bin/python3
"""A legacy-layout checkpoint of many views of one storage, each under a tensor that repeats its
values (issue 30, 1).

    tools/hostile/storage_views.py OUT [--views N] [--root VALUES] [--repeat K]

One float32 root storage of VALUES values; N view storages, each the whole root under its own key
(keys are numbers of 14 digits, as the torch versions that wrote this layout made them);
one tensor per view of K x VALUES values (sizes (K, VALUES), strides (0, 1): the view K times).
A reader that counts every view as values of its own lets each tensor hold K times "its" storage,
and copies N x K x VALUES values. Defaults: 500 views of a 16,384-value root, K = 8: 256 MB of
copies from a file of 139,485 bytes.
"""
import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checkpoints  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--views", type=int, default=500)
    ap.add_argument("--root", type=int, default=16384)
    ap.add_argument("--repeat", type=int, default=8)
    a = ap.parse_args()
    sd = {}
    root_key = "94120341782912"
    for i in range(a.views):
        view = checkpoints.Storage(root_key, a.root, view=(str(94120342000000 + 512 * i), 0, a.root))
        sd[f"encoder.layer.{i}.attention.self.query.weight"] = checkpoints.Tensor(
            view, 0, (a.repeat, a.root), (0, 1))
    raw = struct.pack(f"<{a.root}f", *(((k * 7919) % 1000) / 1000.0 - 0.5 for k in range(a.root)))
    data = checkpoints.legacy_file(sd, [(root_key, raw)])
    print(f"{a.out}: {checkpoints.write(a.out, data)} bytes")


if __name__ == "__main__":
    main()
