#!/usr/bin/python3
"""Peak memory of kestrune_embed on long inputs: the 200 sentences of the encoding bench repeated
to 2,000 sentences, and to about 5 MB of text.

    bench/kestrune_embed/memory_bench.py BUILD_DIR HOME_DIR

HOME_DIR must hold a converted model folder (bench/kestrune_embed/embed_bench.py makes one under
WORK_DIR/home). Each sentence is one argument (the program joins them with blanks); the stack
limit is raised so that 5 MB of arguments fit. Prints the wall time, the peak resident memory
(/usr/bin/time), the output's size and the model file's size.
"""
import json
import os
import resource
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))


def main():
    build, home = sys.argv[1], sys.argv[2]
    embed = os.path.join(build, "cmd/kestrune_embed/kestrune_embed")
    model = os.path.join(home, ".kestrune/models/sentence-transformers/all-MiniLM-L6-v2",
                         "mirel_model.bin")
    path = os.path.join(SRC, "bench/draventa/pkg/tasks/textencoding/bert/sentences.inc")
    with open(path) as f:
        sentences = [json.loads(line.rstrip().rstrip(",")) for line in f if line.startswith('"')]
    resource.setrlimit(resource.RLIMIT_STACK, (256 << 20, resource.RLIM_INFINITY))
    big, size = [], 0
    while size < 5 << 20:
        big += sentences
        size += sum(len(s) + 1 for s in sentences)
    print(f"model file {os.path.getsize(model) / 2**20:.1f} MiB")
    for name, args in (("2,000 sentences", sentences * 10), (f"{size / 2**20:.1f} MiB", big)):
        with tempfile.TemporaryFile() as out:
            r = subprocess.run(["/usr/bin/time", "-f", "%e %M", embed] + args, stdout=out,
                               stderr=subprocess.PIPE, env=dict(os.environ, HOME=home), check=True)
            wall, kb = r.stderr.decode().strip().splitlines()[-1].split()
            print(f"{name}: {len(args)} arguments, wall {wall} s, peak {int(kb) / 1024:.1f} MiB, "
                  f"output {out.tell() / 2**20:.1f} MiB")


if __name__ == "__main__":
    main()
