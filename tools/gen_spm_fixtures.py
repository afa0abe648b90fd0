#!/usr/bin/python3
"""Writes tests/fixtures/tokenizers/spm_peer.json: for every text of corpus.json, the pieces and
ids that the sentencepiece library (python3-sentencepiece) gives with the shared models:
"spm8k" with spm-unigram-8k.model (ids are the model's), "marian" with
marian-opus-mt-en-mg-source.spm (ids from marian-opus-mt-en-mg-vocab.json, "<unk>" for a piece
missing there, as the Marian tokenizer converts them). "pieces_nfc" holds the pieces of the text
in canonical composed form (NFC), for the texts whose combining marks the models' own normalizer
leaves out of canonical order.

Usage, from the repository root: tools/gen_spm_fixtures.py <folder of the shared data files>"""
import json
import os
import sys
import unicodedata

import sentencepiece as spm


def main():
    data = sys.argv[1]
    fixtures = os.path.join("tests", "fixtures", "tokenizers")
    with open(os.path.join(fixtures, "corpus.json"), encoding="utf-8") as f:
        corpus = json.load(f)

    out = {"spm8k": [], "marian": []}
    sp = spm.SentencePieceProcessor(model_file=os.path.join(data, "spm-unigram-8k.model"))
    for text in corpus:
        pieces = sp.encode(text, out_type=str)
        out["spm8k"].append({"pieces": pieces, "ids": sp.encode(text),
                             "pieces_nfc": sp.encode(unicodedata.normalize("NFC", text), out_type=str)})

    marian = spm.SentencePieceProcessor(
        model_file=os.path.join(data, "marian-opus-mt-en-mg-source.spm"))
    with open(os.path.join(data, "marian-opus-mt-en-mg-vocab.json"), encoding="utf-8") as f:
        vocab = json.load(f)
    for text in corpus:
        pieces = marian.encode(text, out_type=str)
        out["marian"].append({"pieces": pieces,
                              "ids": [vocab.get(p, vocab["<unk>"]) for p in pieces],
                              "pieces_nfc": marian.encode(unicodedata.normalize("NFC", text),
                                                          out_type=str)})

    path = os.path.join(fixtures, "spm_peer.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False)
        f.write("\n")
    print("wrote", path)


if __name__ == "__main__":
    main()
