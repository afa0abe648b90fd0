#!/usr/bin/python3
"""Makes the small PyTorch checkpoints that the checkpoint reader's tests use.

    tools/gen_checkpoint_fixtures.py [OUT_DIR]       # default: tests/.../pytorch/testdata
    tools/gen_checkpoint_fixtures.py --bench PATH [--legacy]
        # a ~90 MB checkpoint shaped like a 6-layer, 384-wide BERT (not committed), in the zip
        # layout or, with --legacy, the legacy one

Needs python3-torch (run with the system Python). The outputs are committed, so the tests never
need torch. Besides the checkpoints it writes expected.json: for each float tensor of the state
dictionary, its shape and its values in row-major order as torch reads them.
"""
import collections
import io
import json
import os
import pickle
import struct
import sys
import tarfile
import zipfile

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "..", "tests", "draventa", "pkg", "converter", "pytorch", "testdata")


def state_dict():
    """A small state dictionary exercising the cases the reader must honour."""
    g = torch.Generator().manual_seed(7)
    base = torch.randn(3, 6, generator=g)
    shared = torch.randn(8, generator=g)
    sd = collections.OrderedDict()
    sd["layer.weight"] = torch.randn(2, 3, generator=g)
    sd["layer.bias"] = torch.randn(3, generator=g)
    # A transposed (column-major) weight: sizes (3, 4), strides (1, 3).
    sd["transposed.weight"] = torch.randn(4, 3, generator=g).t()
    # Every second column of a 3 x 6 matrix: sizes (3, 3), strides (6, 2).
    sd["strided.weight"] = base[:, ::2]
    # A row of a matrix: a storage offset.
    sd["offset.bias"] = base[1]
    sd["row.weight"] = torch.randn(1, 5, generator=g)
    sd["column.weight"] = torch.randn(5, 1, generator=g)
    # Two tensors on one storage.
    sd["tied.a"] = shared[:4]
    sd["tied.b"] = shared[4:].view(2, 2)
    sd["empty.bias"] = torch.zeros(0)
    # Skipped element types.
    sd["double.weight"] = torch.randn(2, 2, generator=g, dtype=torch.float64)
    sd["half.weight"] = torch.randn(2, 2, generator=g).half()
    sd["position_ids"] = torch.arange(5).unsqueeze(0)
    sd["mask"] = torch.tensor([True, False])
    return sd


def expected(sd):
    out = {}
    for name, t in sd.items():
        out[name] = {
            "dtype": str(t.dtype).replace("torch.", ""),
            "shape": list(t.shape),
            "values": [float(v) for v in t.contiguous().reshape(-1).double().tolist()],
        }
    return out


class FakeStorage:
    def __init__(self, key, cls, numel):
        self.key, self.cls, self.numel = key, cls, numel


class FakeTensor:
    """Pickles as _rebuild_tensor_v2 over a FakeStorage, with any offset, sizes and strides."""

    def __init__(self, storage, offset, size, stride):
        self.args = (storage, offset, tuple(size), tuple(stride), False, collections.OrderedDict())

    def __reduce__(self):
        return (torch._utils._rebuild_tensor_v2, self.args)


class ZipPickler(pickle.Pickler):
    def persistent_id(self, obj):
        if isinstance(obj, FakeStorage):
            return ("storage", obj.cls, obj.key, "cpu", obj.numel)
        return None


def crafted_zip(path, obj, storages, archive="archive"):
    """A zip-layout checkpoint written by hand: `obj` pickled with FakeTensor/FakeStorage, and
    `storages` a dict from key to raw bytes."""
    buf = io.BytesIO()
    ZipPickler(buf, protocol=2).dump(obj)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr(f"{archive}/data.pkl", buf.getvalue())
        for key, data in storages.items():
            z.writestr(f"{archive}/data/{key}", data)
        z.writestr(f"{archive}/version", "3\n")


def floats(values):
    return struct.pack(f"<{len(values)}f", *values)


def write_tar(path, sd):
    """The oldest layout, after its format: members "sys_info", "pickle", "tensors", "storages"
    (in that order, as the old writer did), with one storage view."""
    storages = collections.OrderedDict()  # key -> (storage class, bytes, numel)
    views = []  # (view key, root key, offset, numel)
    tensors = []  # (key, storage key, tensor class, sizes, strides, offset)
    cls_of = {torch.float32: (torch.FloatStorage, torch.FloatTensor),
              torch.float64: (torch.DoubleStorage, torch.DoubleTensor),
              torch.int64: (torch.LongStorage, torch.LongTensor)}
    by_ptr = {}
    for i, (name, t) in enumerate(sd.items()):
        if t.dtype not in cls_of:
            continue
        st = t.storage()
        ptr = st.data_ptr()
        if ptr not in by_ptr:
            key = len(by_ptr) + 1
            by_ptr[ptr] = key
            raw = bytes(st.untyped().tolist()) if hasattr(st, "untyped") else None
            storages[key] = (cls_of[t.dtype][0], raw, st.size())
        tensors.append((100 + i, by_ptr[ptr], cls_of[t.dtype][1], list(t.shape), list(t.stride()),
                        t.storage_offset(), name))
    # Route "offset.bias" through a storage view that starts at its row.
    for k, rec in enumerate(tensors):
        if rec[6] == "offset.bias":
            key, skey, tcls, sizes, strides, off, name = rec
            views.append((50, skey, off, sizes[0]))
            tensors[k] = (key, 50, tcls, sizes, strides, 0, name)

    def pk(obj):
        return pickle.dumps(obj, protocol=2)

    st_buf = io.BytesIO()
    st_buf.write(pk(len(storages)))
    for key, (cls, raw, numel) in storages.items():
        st_buf.write(pk((key, "cpu", cls)))
        st_buf.write(struct.pack("<q", numel))
        st_buf.write(raw)
    st_buf.write(pk(views))

    te_buf = io.BytesIO()
    te_buf.write(pk(len(tensors)))
    for key, skey, tcls, sizes, strides, off, _ in tensors:
        te_buf.write(pk((key, skey, tcls)))
        te_buf.write(struct.pack("<i", len(sizes)) + b"\0\0\0\0")
        te_buf.write(struct.pack(f"<{len(sizes)}q", *sizes))
        te_buf.write(struct.pack(f"<{len(strides)}q", *strides))
        te_buf.write(struct.pack("<q", off))

    class Ref:
        def __init__(self, key):
            self.key = key

    class TarPickler(pickle.Pickler):
        def persistent_id(self, obj):
            return str(obj.key) if isinstance(obj, Ref) else None

    obj = collections.OrderedDict((rec[6], Ref(rec[0])) for rec in tensors)
    pk_buf = io.BytesIO()
    TarPickler(pk_buf, protocol=2).dump(obj)

    sys_info = pk(dict(protocol_version=1001, little_endian=True,
                       type_sizes=dict(short=2, int=4, long=8)))
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as tar:
        for name, data in [("sys_info", sys_info), ("pickle", pk_buf.getvalue()),
                           ("tensors", te_buf.getvalue()), ("storages", st_buf.getvalue())]:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))


class Evil:
    def __reduce__(self):
        return (os.system, ("echo owned",))


def write_fixtures(out):
    os.makedirs(out, exist_ok=True)
    sd = state_dict()
    torch.save(sd, os.path.join(out, "zip.bin"))
    torch.save(sd, os.path.join(out, "legacy.bin"), _use_new_zipfile_serialization=False)
    write_tar(os.path.join(out, "tar.bin"), {k: v for k, v in sd.items()
                                             if v.dtype in (torch.float32, torch.float64, torch.int64)})
    # A plain (not ordered) dictionary, another archive folder name.
    plain = {"b": torch.tensor([1.0, 2.0]), "a": torch.tensor([[3.0], [4.0]])}
    buf = io.BytesIO()
    torch.save(plain, buf)
    with zipfile.ZipFile(io.BytesIO(buf.getvalue())) as src, \
            zipfile.ZipFile(os.path.join(out, "plain_dict.bin"), "w", zipfile.ZIP_STORED) as dst:
        for item in src.infolist():
            dst.writestr(item.filename.replace("archive/", "my_model/", 1), src.read(item))
    # A top object that is not a dictionary.
    torch.save([torch.ones(2)], os.path.join(out, "list_top.bin"))
    # A float tensor of three sizes and one of none.
    torch.save({"cube": torch.ones(2, 2, 2)}, os.path.join(out, "three_sizes.bin"))
    torch.save({"scalar": torch.tensor(1.5)}, os.path.join(out, "scalar.bin"))
    # A nested dictionary (a training checkpoint, not a state dictionary).
    torch.save({"model": {"w": torch.ones(2)}}, os.path.join(out, "nested.bin"))

    # Malformed files.
    data = open(os.path.join(out, "zip.bin"), "rb").read()
    open(os.path.join(out, "truncated_zip.bin"), "wb").write(data[: len(data) // 2])
    legacy = open(os.path.join(out, "legacy.bin"), "rb").read()
    magic = pickle.dumps(0x1950A86A20F9469CFC6C, protocol=2)
    assert legacy.startswith(magic)
    open(os.path.join(out, "bad_magic.bin"), "wb").write(
        pickle.dumps(0x1950A86A20F9469CFC6D, protocol=2) + legacy[len(magic):])
    open(os.path.join(out, "truncated_legacy.bin"), "wb").write(legacy[:-10])
    buf = io.BytesIO()
    pickle.Pickler(buf, protocol=2).dump({"w": Evil()})
    with zipfile.ZipFile(os.path.join(out, "forbidden_global.bin"), "w") as z:
        z.writestr("archive/data.pkl", buf.getvalue())
        z.writestr("archive/version", "3\n")
    # The storage member holds fewer bytes than the pickle announces.
    s = FakeStorage("0", torch.FloatStorage, 6)
    crafted_zip(os.path.join(out, "short_storage.bin"),
                {"w": FakeTensor(s, 0, (2, 3), (3, 1))}, {"0": floats([1, 2, 3, 4])})
    # A whole storage, but the tensor reaches past its end (offset 2 + 6 elements > 6).
    crafted_zip(os.path.join(out, "tensor_past_storage.bin"),
                {"w": FakeTensor(s, 2, (2, 3), (3, 1))}, {"0": floats([1, 2, 3, 4, 5, 6])})
    # Fewer strides than sizes.
    crafted_zip(os.path.join(out, "missing_stride.bin"),
                {"w": FakeTensor(s, 0, (2, 3), (3,))}, {"0": floats([1, 2, 3, 4, 5, 6])})
    # A storage that the pickle names but the archive lacks.
    crafted_zip(os.path.join(out, "missing_storage.bin"),
                {"w": FakeTensor(s, 0, (6,), (1,))}, {})
    # The storage comes before data.pkl, in a folder named differently.
    with zipfile.ZipFile(os.path.join(out, "storage_first.bin"), "w") as z:
        z.writestr("ckpt/data/0", floats([1, 2, 3, 4, 5, 6]))
        buf = io.BytesIO()
        ZipPickler(buf, protocol=2).dump({"w": FakeTensor(s, 0, (3, 2), (1, 3))})
        z.writestr("ckpt/data.pkl", buf.getvalue())
        z.writestr("ckpt/version", "3\n")

    # Plain values pickled at each protocol (for the decoder's own tests); 2**70 and -2**63 test
    # wide integers, "é€" UTF-8 texts, the OrderedDict a REDUCE over an accepted global.
    values = {"a": [1, -2, 3.5, True, False, None, "é€", (1, 2), 2**70, -129, 65536, 2**40, -2**63],
              "b": collections.OrderedDict([("k", 1.25)]), "c": ()}
    for protocol in (2, 3, 4, 5):
        with open(os.path.join(out, f"values_p{protocol}.pkl"), "wb") as f:
            pickle.dump(values, f, protocol=protocol)
    # The text opcodes of protocol 0 (no wide integers there).
    values["a"] = [v for v in values["a"] if not isinstance(v, int) or -2**63 < v < 2**63]
    with open(os.path.join(out, "values_p0.pkl"), "wb") as f:
        pickle.dump(values, f, protocol=0)
    # Bytes and sets have their own opcodes from protocol 4 on.
    with open(os.path.join(out, "bytes_set_p4.pkl"), "wb") as f:
        pickle.dump({"b": b"xy", "s": {"x"}, "f": frozenset([1])}, f, protocol=4)

    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump(expected(sd), f, indent=None, separators=(",", ":"))
        f.write("\n")


def write_bench(path, legacy=False):
    """A state dictionary with the shapes of a 6-layer, 384-wide, 12-head BERT (30,522 words)."""
    g = torch.Generator().manual_seed(1)
    h, inter, layers, vocab = 384, 1536, 6, 30522
    sd = collections.OrderedDict()
    sd["embeddings.position_ids"] = torch.arange(512).unsqueeze(0)
    sd["embeddings.word_embeddings.weight"] = torch.randn(vocab, h, generator=g)
    sd["embeddings.position_embeddings.weight"] = torch.randn(512, h, generator=g)
    sd["embeddings.token_type_embeddings.weight"] = torch.randn(2, h, generator=g)
    sd["embeddings.LayerNorm.weight"] = torch.ones(h)
    sd["embeddings.LayerNorm.bias"] = torch.zeros(h)
    for i in range(layers):
        p = f"encoder.layer.{i}."
        for part in ("attention.self.query", "attention.self.key", "attention.self.value",
                     "attention.output.dense"):
            sd[p + part + ".weight"] = torch.randn(h, h, generator=g)
            sd[p + part + ".bias"] = torch.randn(h, generator=g)
        sd[p + "attention.output.LayerNorm.weight"] = torch.ones(h)
        sd[p + "attention.output.LayerNorm.bias"] = torch.zeros(h)
        sd[p + "intermediate.dense.weight"] = torch.randn(inter, h, generator=g)
        sd[p + "intermediate.dense.bias"] = torch.randn(inter, generator=g)
        sd[p + "output.dense.weight"] = torch.randn(h, inter, generator=g)
        sd[p + "output.dense.bias"] = torch.randn(h, generator=g)
        sd[p + "output.LayerNorm.weight"] = torch.ones(h)
        sd[p + "output.LayerNorm.bias"] = torch.zeros(h)
    sd["pooler.dense.weight"] = torch.randn(h, h, generator=g)
    sd["pooler.dense.bias"] = torch.randn(h, generator=g)
    torch.save(sd, path, _use_new_zipfile_serialization=not legacy)


def main(argv):
    if len(argv) in (3, 4) and argv[1] == "--bench" and argv[3:] in ([], ["--legacy"]):
        write_bench(argv[2], legacy=len(argv) == 4)
    elif len(argv) <= 2:
        write_fixtures(argv[1] if len(argv) == 2 else DEFAULT_OUT)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
