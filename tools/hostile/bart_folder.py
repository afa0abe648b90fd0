#!/usr/bin/python3
"""A BART model folder with a real-size token table and a stored beam count (issue 30, 2).

    tools/hostile/bart_folder.py FOLDER [--num-beams N] [--vocab IDS]

The tiny text-generation fixture (tests/fixtures/bart_tasks/bart_generation: d_model 16, two
layers each side) with its token table grown to IDS rows (default 50,265, BART's): the shared
embedding (tied to both embeddings and the output projection) keeps the fixture's 40 rows and gets
random rows after them, "final_logits_bias" zeros; "vocab.json" keeps the fixture's terms and names
every other id; "merges.txt" is the fixture's. "config.json" is the fixture's with "vocab_size" IDS
and "num_beams" N (default 40,000; real folders use 1 to 8). Every first generation step then
scores N beams over IDS ids. Folder contents: config.json, pytorch_model.bin (zip layout, about
3.5 MB), vocab.json, merges.txt.
"""
import argparse
import collections
import io
import json
import os
import pickle
import random
import shutil
import struct
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import checkpoints  # noqa: E402

FIXTURE = os.path.join(HERE, "..", "..", "tests", "fixtures", "bart_tasks", "bart_generation")


class _FixtureReader(pickle.Unpickler):
    """Reads the fixture's data.pkl into (storage key, storage size, offset, sizes, strides)."""

    def find_class(self, module, name):
        if (module, name) == ("torch._utils", "_rebuild_tensor_v2"):
            return lambda storage, offset, size, stride, *rest: (*storage, offset, size, stride)
        if (module, name) == ("collections", "OrderedDict"):
            return collections.OrderedDict
        if module == "torch" and name == "FloatStorage":
            return name
        raise pickle.UnpicklingError(f"unexpected global {module}.{name}")

    def persistent_load(self, pid):
        return (pid[2], pid[4])


def read_fixture():
    with zipfile.ZipFile(os.path.join(FIXTURE, "pytorch_model.bin")) as z:
        pkl = next(n for n in z.namelist() if n.endswith("/data.pkl"))
        prefix = pkl[: -len("data.pkl")]
        entries = _FixtureReader(io.BytesIO(z.read(pkl))).load()
        storages = {key: z.read(f"{prefix}data/{key}") for key, *_ in entries.values()}
    return entries, storages


def grown(entries, storages, old_vocab, vocab):
    """The state dictionary with every size `old_vocab` made `vocab`, and the new storages."""
    rng = random.Random(vocab)
    sd, raw = {}, {}
    made = {}
    for name, (key, numel, offset, size, stride) in entries.items():
        if old_vocab not in size:
            storage = made.setdefault(key, checkpoints.Storage(key, numel))
            raw[key] = storages[key]
            sd[name] = checkpoints.Tensor(storage, offset, size, stride)
            continue
        assert offset == 0 and numel == size[0] * size[1], name
        if size[0] == old_vocab:  # an embedding table: new rows of random values
            new_size = (vocab, size[1])
            extra = struct.pack(f"<{(vocab - old_vocab) * size[1]}f",
                                *(rng.gauss(0.0, 0.05) for _ in range((vocab - old_vocab) * size[1])))
        else:  # (1, ids): a bias, zeros after the fixture's values
            assert size == (1, old_vocab), name
            new_size = (1, vocab)
            extra = bytes(4 * (vocab - old_vocab))
        if key not in made:
            made[key] = checkpoints.Storage(key, new_size[0] * new_size[1])
            raw[key] = storages[key] + extra
        sd[name] = checkpoints.Tensor(made[key], 0, new_size, (new_size[1], 1))
    return sd, raw


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("folder")
    ap.add_argument("--num-beams", type=int, default=40000)
    ap.add_argument("--vocab", type=int, default=50265)
    a = ap.parse_args()
    with open(os.path.join(FIXTURE, "config.json")) as f:
        config = json.load(f)
    with open(os.path.join(FIXTURE, "vocab.json")) as f:
        terms = json.load(f)
    old_vocab = config["vocab_size"]
    entries, storages = read_fixture()
    sd, raw = grown(entries, storages, old_vocab, a.vocab)

    os.makedirs(a.folder, exist_ok=True)
    members = [("archive/data.pkl", checkpoints.zip_pickle(sd))]
    members += [(f"archive/data/{key}", data) for key, data in raw.items()]
    members.append(("archive/version", b"3\n"))
    size = checkpoints.write(os.path.join(a.folder, "pytorch_model.bin"), checkpoints.zip_file(members))
    config.update(vocab_size=a.vocab, num_beams=a.num_beams)
    with open(os.path.join(a.folder, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
        f.write("\n")
    taken = set(terms)
    for i in range(len(terms), a.vocab):
        term = f"\u0120w{i}"
        assert term not in taken
        terms[term] = i
    with open(os.path.join(a.folder, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(terms, f, ensure_ascii=False)
    shutil.copyfile(os.path.join(FIXTURE, "merges.txt"), os.path.join(a.folder, "merges.txt"))
    print(f"{a.folder}: {a.vocab} ids, num_beams {a.num_beams}, pytorch_model.bin {size} bytes")


if __name__ == "__main__":
    main()
