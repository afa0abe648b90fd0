#!/usr/bin/python3
"""A BERT model folder whose tokenizer_config.json holds a great many keys (issue 30, 3).

    tools/hostile/tokenizer_config.py FOLDER [--keys N]

The tiny BERT fixture (tests/fixtures/bert/bert_model: config.json, pytorch_model.bin, vocab.txt)
with a tokenizer_config.json that holds the fixture's own settings first, then unused keys "k0",
"k1", ... up to N keys in all, written compactly ({"k0":0,"k1":0,...}). A reader whose objects
search their keys on every insertion spends time in the square of N. Defaults: 150,000 keys,
1.69 MB; --keys 300000 gives 3.49 MB.
"""
import argparse
import json
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "..", "tests", "fixtures", "bert", "bert_model")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("folder")
    ap.add_argument("--keys", type=int, default=150000)
    a = ap.parse_args()
    os.makedirs(a.folder, exist_ok=True)
    for name in ("config.json", "pytorch_model.bin", "vocab.txt"):
        shutil.copyfile(os.path.join(FIXTURE, name), os.path.join(a.folder, name))
    with open(os.path.join(FIXTURE, "tokenizer_config.json")) as f:
        settings = json.load(f)
    for i in range(a.keys - len(settings)):
        settings[f"k{i}"] = 0
    text = json.dumps(settings, separators=(",", ":"))
    with open(os.path.join(a.folder, "tokenizer_config.json"), "w") as f:
        f.write(text)
    print(f"{a.folder}: tokenizer_config.json of {len(settings)} keys, {len(text)} bytes")


if __name__ == "__main__":
    main()
