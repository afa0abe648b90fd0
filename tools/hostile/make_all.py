#!/usr/bin/python3
"""Writes every hostile input of issue 30 into one folder (bench/hostile/run_hostile_bench.sh
runs the programs over them).

    tools/hostile/make_all.py OUT_DIR

Each generator is deterministic: the same files every time. Prints one line per input.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# (output name, generator, arguments)
INPUTS = [
    ("shared_tuple_76k.bin", "shared_tuple.py", []),
    ("shared_tuple_120k.bin", "shared_tuple.py", ["--calls", "13810"]),
    ("shared_tuple_zip.bin", "shared_tuple.py", ["--zip"]),
    ("overlapping_zip.bin", "overlapping_zip.py", []),
    ("storage_views.bin", "storage_views.py", []),
    ("bart_beams_40000", "bart_folder.py", ["--num-beams", "40000"]),
    ("bart_beams_4", "bart_folder.py", ["--num-beams", "4"]),
    ("tokenizer_config_150k", "tokenizer_config.py", ["--keys", "150000"]),
    ("tokenizer_config_300k", "tokenizer_config.py", ["--keys", "300000"]),
    ("result_page_741k.html", "result_page.py", []),
    ("result_page_8m.html", "result_page.py", ["--size", str(8 << 20)]),
    ("result_page_8m_parsed.html", "result_page.py",
     ["--attributes", "600", "--links", "450000", "--pad", str(8 << 20)]),
]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, tool, args in INPUTS:
        subprocess.run([sys.executable, os.path.join(HERE, tool), os.path.join(out, name)] + args,
                       check=True)


if __name__ == "__main__":
    main()
