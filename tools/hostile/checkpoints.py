"""What the checkpoint generators of tools/hostile share: PyTorch checkpoint pickles and files
written with the standard library only (no torch).

The pickles are those torch.save writes: the standard pickler, with tensors reduced to
torch._utils._rebuild_tensor_v2 and storages given as persistent ids. The torch names are stand-ins
registered under their real module names only while a pickle is being written, so that the
standard pickler emits the same GLOBAL opcodes as torch.
"""
import collections
import contextlib
import io
import pickle
import struct
import sys
import types
import zipfile

# The legacy layout's magic number and protocol version, each pickled on its own first.
LEGACY_MAGIC = 0x1950A86A20F9469CFC6C
LEGACY_PROTOCOL = 1001
SYS_INFO = dict(protocol_version=LEGACY_PROTOCOL, little_endian=True,
                type_sizes=dict(short=2, int=4, long=8))

# A fixed time stamp for zip members, so that every run writes the same bytes.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)


def _stand_ins():
    torch = types.ModuleType("torch")
    utils = types.ModuleType("torch._utils")

    def _rebuild_tensor_v2(*args):
        raise NotImplementedError

    _rebuild_tensor_v2.__module__ = "torch._utils"
    _rebuild_tensor_v2.__qualname__ = "_rebuild_tensor_v2"
    utils._rebuild_tensor_v2 = _rebuild_tensor_v2
    float_storage = type("FloatStorage", (), {"__module__": "torch"})
    torch.FloatStorage = float_storage
    torch._utils = utils
    return torch, utils


_TORCH, _UTILS = _stand_ins()


@contextlib.contextmanager
def _torch_names():
    saved = {name: sys.modules.get(name) for name in ("torch", "torch._utils")}
    sys.modules["torch"], sys.modules["torch._utils"] = _TORCH, _UTILS
    try:
        yield
    finally:
        for name, module in saved.items():
            if module is None:
                del sys.modules[name]
            else:
                sys.modules[name] = module


class Storage:
    """A float32 storage: `key` names it in the checkpoint, `numel` is its element count. For the
    legacy layout a storage may be a view: `view` = (view key, offset, count) of this root."""

    def __init__(self, key, numel, view=None):
        self.key, self.numel, self.view = key, numel, view


class Tensor:
    """Pickles as _rebuild_tensor_v2 over a Storage, with any offset, sizes and strides."""

    def __init__(self, storage, offset, size, stride):
        self.args = (storage, offset, tuple(size), tuple(stride), False, collections.OrderedDict())

    def __reduce__(self):
        return (_UTILS._rebuild_tensor_v2, self.args)


class _ZipPickler(pickle.Pickler):
    def persistent_id(self, obj):
        if isinstance(obj, Storage):
            return ("storage", _TORCH.FloatStorage, obj.key, "cpu", obj.numel)
        return None


class _LegacyPickler(pickle.Pickler):
    def persistent_id(self, obj):
        if isinstance(obj, Storage):
            return ("storage", _TORCH.FloatStorage, obj.key, "cpu", obj.numel, obj.view)
        return None


def zip_pickle(obj):
    """`obj` pickled as the data.pkl of the zip layout (protocol 2, as torch.save writes it)."""
    buf = io.BytesIO()
    with _torch_names():
        _ZipPickler(buf, protocol=2).dump(obj)
    return buf.getvalue()


def legacy_file(obj, storages):
    """A whole checkpoint in the legacy layout: the magic number, protocol version and system
    information pickles, `obj` pickled, the list of storage keys, then each storage of `storages`
    (a list of (key, raw little-endian float32 bytes)) as its element count and its bytes."""
    out = io.BytesIO()
    for value in (LEGACY_MAGIC, LEGACY_PROTOCOL, SYS_INFO):
        pickle.dump(value, out, protocol=2)
    with _torch_names():
        _LegacyPickler(out, protocol=2).dump(obj)
    pickle.dump([key for key, _ in storages], out, protocol=2)
    for _, raw in storages:
        out.write(struct.pack("<q", len(raw) // 4))
        out.write(raw)
    return out.getvalue()


def zip_member(name, compress=zipfile.ZIP_STORED):
    info = zipfile.ZipInfo(name, date_time=ZIP_TIME)
    info.compress_type = compress
    info.create_system = 3
    return info


def zip_file(members, compress=zipfile.ZIP_STORED, level=9):
    """A zip archive of (name, bytes) members, deflated at `level` when `compress` asks for it."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in members:
            z.writestr(zip_member(name, compress), data, compresslevel=level)
    return buf.getvalue()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return len(data)
