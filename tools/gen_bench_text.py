#!/usr/bin/python3
"""Writes the tokenizer benchmark texts into a folder: "english.txt" (about 1 MB of English prose:
the license texts in /usr/share/common-licenses and the English messages of the installed
translation catalogs) and "mixed.txt" (about 1 MB of text in many scripts: the catalogs'
translations into Japanese, Chinese, Korean, Arabic, Hebrew, Hindi, Thai, Russian, Greek, German,
French, Vietnamese and Turkish, interleaved). One text per line; the texts depend on the packages
installed on the machine, so compare figures from one machine only.

Usage: tools/gen_bench_text.py <output folder>"""
import gettext
import glob
import os
import re
import sys

TARGET = 1 << 20
LANGUAGES = ["ja", "zh_CN", "ko", "ar", "he", "hi", "th", "ru", "el", "de", "fr", "vi", "tr"]


def catalog_pairs(lang):
    pairs = []
    for path in sorted(glob.glob(f"/usr/share/locale/{lang}/LC_MESSAGES/*.mo")):
        try:
            with open(path, "rb") as f:
                t = gettext.GNUTranslations(f)
        except Exception:
            continue
        for key, value in t._catalog.items():
            if isinstance(key, tuple):
                key = key[0]
            if key and value:
                pairs.append((key, value))
    return pairs


def one_line(text):
    return re.sub(r"\s+", " ", text).strip()


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)

    english = []
    for path in sorted(glob.glob("/usr/share/common-licenses/*")):
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                for para in f.read().split("\n\n"):
                    line = one_line(para)
                    if line:
                        english.append(line)
    seen = set()
    for key, _ in catalog_pairs("de"):
        line = one_line(key)
        if len(line) > 20 and line not in seen:
            seen.add(line)
            english.append(line)
    write(os.path.join(out, "english.txt"), english)

    per_language = [[one_line(v) for _, v in catalog_pairs(lang) if len(one_line(v)) > 10]
                    for lang in LANGUAGES]
    mixed = []
    k = 0
    while any(per_language):
        for lines in per_language:
            if k < len(lines):
                mixed.append(lines[k])
        k += 1
        if k > max(len(l) for l in per_language):
            break
    write(os.path.join(out, "mixed.txt"), mixed)


def write(path, lines):
    size = 0
    chosen = []
    i = 0
    while size < TARGET and lines:
        line = lines[i % len(lines)]
        chosen.append(line)
        size += len(line.encode("utf-8")) + 1
        i += 1
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(chosen) + "\n")
    print(f"wrote {path}: {size} bytes, {len(chosen)} lines, {len(set(chosen))} distinct")


if __name__ == "__main__":
    main()
