#!/usr/bin/python3
"""Runs the programs over the hostile inputs of issue 30 and prints the peak memory, wall time and
outcome of each, for one or more builds side by side. run_hostile_bench.sh builds the trees and
writes the inputs, then calls this.

    bench/hostile/hostile_bench.py --inputs DIR --work DIR --side NAME=BUILD_DIR [--side ...]
        [--as-limit BYTES] [--timeout SECONDS] [--cpus N] [--cases REGEX]

Each run is one process, started alone (one case at a time) under a cap: its address space is
limited to --as-limit bytes (default 4 GiB) and it is killed after --timeout seconds (default 300),
with no core file. --cpus N keeps it on the first N processors it may use (default: all of them).
The peak resident memory is the child's own (ru_maxrss from wait4), the wall time from its start
to its end. Runs of kestrune_embed get a fresh home folder holding the model folder; runs that
convert a model get a fresh copy of the folder. Nothing is downloaded: the proxy variables of each
run name a closed local port. The outputs of each run stay in WORK/<side>/<case>/ (stdout,
stderr). The table goes to standard output, its outcome columns giving the status and the
innermost cause of the error; WORK/results.md and WORK/results.json hold it with the outcomes in
full (the status and the first line of the error).
"""
import argparse
import ctypes
import json
import os
import re
import resource
import select
import shutil
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
BERT_FIXTURE = os.path.join(SOURCE, "tests", "fixtures", "bert", "bert_model")
SAVED_PAGE = os.path.join(SOURCE, "tests", "skelvane", "provider", "testdata", "results-page.html")
EMBED_MODEL = os.path.join(".kestrune", "models", "sentence-transformers", "all-MiniLM-L6-v2")
EMBED_TEXT = "The cat sat on the mat. It was asleep."
MODEL_FILES = ("config.json", "pytorch_model.bin", "vocab.txt", "tokenizer_config.json")
PR_SET_PDEATHSIG = 1


class Case:
    """One line of the table. `road` is "embed" (kestrune_embed over a model folder: the BERT
    fixture's files, with `input` put in place of the file named `as_file`, or the folder
    `input`), "checkpoint" (the driver over the checkpoint file `input`), "generate" (the driver
    over a copy of the model folder `input`) or "page" (the driver over the file `input`)."""

    def __init__(self, name, label, road, input=None, as_file=None):
        self.name, self.label, self.road, self.input, self.as_file = name, label, road, input, as_file


CASES = [
    Case("embed-control", "1  kestrune_embed, good folder (control)", "embed"),
    Case("shared-tuple-76k", "1  shared tuple, legacy", "embed", "shared_tuple_76k.bin",
         "pytorch_model.bin"),
    Case("shared-tuple-120k", "1  shared tuple, legacy 120 KiB", "embed", "shared_tuple_120k.bin",
         "pytorch_model.bin"),
    # The converter refuses a folder whose configuration describes more values than its checkpoint
    # could hold before reading the checkpoint, which the fixture's does for 519 bytes: this one
    # goes to the reader directly.
    Case("shared-tuple-zip", "1  shared tuple, zip (reader)", "checkpoint", "shared_tuple_zip.bin"),
    Case("overlapping-zip", "1  overlapping zip members", "embed", "overlapping_zip.bin",
         "pytorch_model.bin"),
    Case("storage-views", "1  views of one storage", "embed", "storage_views.bin",
         "pytorch_model.bin"),
    Case("beams-4", "2  num_beams 4 (control)", "generate", "bart_beams_4"),
    Case("beams-40000", "2  num_beams 40000", "generate", "bart_beams_40000"),
    Case("tokenizer-config-150k", "3  tokenizer_config 150k keys", "embed", "tokenizer_config_150k",
         "tokenizer_config.json"),
    Case("tokenizer-config-300k", "3  tokenizer_config 300k keys", "embed", "tokenizer_config_300k",
         "tokenizer_config.json"),
    Case("page-control", "3  result page, saved (control)", "page", SAVED_PAGE),
    Case("page-741k", "3  result page 741 KB", "page", "result_page_741k.html"),
    Case("page-8m", "3  result page 8 MiB", "page", "result_page_8m.html"),
    Case("page-8m-parsed", "3  result page 8 MiB, parse budget kept", "page",
         "result_page_8m_parsed.html"),
]


def input_path(case, inputs):
    return case.input if case.input is None else os.path.join(inputs, case.input)


def input_size(case, inputs):
    """The size of the hostile file (for a generation folder, of the whole folder)."""
    if case.road == "embed" and case.input is None:
        return sum(os.path.getsize(os.path.join(BERT_FIXTURE, f)) for f in MODEL_FILES)
    path = input_path(case, inputs)
    if os.path.isdir(path):
        if case.as_file:
            return os.path.getsize(os.path.join(path, case.as_file))
        return sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path))
    return os.path.getsize(path)


def prepare(case, inputs, build, scratch):
    """The command line and environment of one run, with its files made under `scratch`."""
    # Nothing may be fetched: a download that a program would try goes to a closed local port
    # and fails at once.
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("home", "no_proxy")}
    for proxy in ("http_proxy", "https_proxy", "all_proxy"):
        env[proxy] = env[proxy.upper()] = "http://127.0.0.1:9"
    driver = os.path.join(build, "bench", "hostile", "hostile_driver")
    if case.road == "embed":
        home = os.path.join(scratch, "home")
        model = os.path.join(home, EMBED_MODEL)
        os.makedirs(model)
        source = input_path(case, inputs)
        folder = source if source and os.path.isdir(source) else BERT_FIXTURE
        for f in MODEL_FILES:
            shutil.copyfile(os.path.join(folder, f), os.path.join(model, f))
        if source and not os.path.isdir(source):
            shutil.copyfile(source, os.path.join(model, case.as_file))
        env["HOME"] = home
        return [os.path.join(build, "cmd", "kestrune_embed", "kestrune_embed"), EMBED_TEXT], env
    if case.road == "generate":
        folder = os.path.join(scratch, os.path.basename(case.input))
        shutil.copytree(input_path(case, inputs), folder)
        return [driver, "generate", folder], env
    return [driver, case.road, input_path(case, inputs)], env


def run_capped(argv, env, cwd, out_path, err_path, as_limit, timeout, cpus):
    """Runs argv under the cap; returns (wall seconds, peak RSS bytes, wait status or None when
    the time limit killed it)."""
    parent = os.getpid()
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:  # the child: never returns into the caller's code
        try:
            # Killed with this script, however it ends.
            ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
            if os.getppid() != parent:
                os._exit(127)
            os.setsid()  # its own process group, so that a kill reaches anything it starts
            resource.setrlimit(resource.RLIMIT_AS, (as_limit, as_limit))
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            if cpus:
                os.sched_setaffinity(0, cpus)
            os.chdir(cwd)
            null = os.open(os.devnull, os.O_RDONLY)
            out = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            err = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.dup2(null, 0)
            os.dup2(out, 1)
            os.dup2(err, 2)
            os.execve(argv[0], argv, env)
        except OSError as e:
            os.write(2, f"cannot run {argv[0]}: {e}\n".encode())
        finally:
            os._exit(127)
    timed_out = False
    try:
        pidfd = os.pidfd_open(pid)
        try:
            ready, _, _ = select.select([pidfd], [], [], timeout)
        finally:
            os.close(pidfd)
        if not ready:
            timed_out = True
            os.killpg(pid, signal.SIGKILL)
    except BaseException:  # interrupted: the run ends with this script
        os.killpg(pid, signal.SIGKILL)
        os.wait4(pid, 0)
        raise
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    return wall, usage.ru_maxrss * 1024, None if timed_out else status


def message(err_path):
    """The line that says what went wrong: the first line of standard error that is not a log
    record, else the message of the last log record of level error or fatal."""
    last_record = ""
    with open(err_path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.strip():
                continue
            if line.startswith("{"):
                try:
                    record = json.loads(line)
                except ValueError:
                    return line
                if record.get("level") in ("error", "fatal", "panic"):
                    last_record = record.get("message", "")
                continue
            return line.strip()
    return last_record


def outcome(status, err_path, timeout):
    if status is None:
        return f"killed after {timeout:g} s"
    text = message(err_path)
    if os.WIFSIGNALED(status):
        head = signal.Signals(os.WTERMSIG(status)).name
    else:
        head = f"exit {os.WEXITSTATUS(status)}"
    return f"{head}: {text}" if text else head


def mib(n):
    return f"{n / 2**20:,.0f} MiB"


def size_text(n):
    return f"{n:,}"


def brief(outcome, width):
    """The outcome for the table: the status and the innermost cause of the error (the last part
    of its "context: cause" chain, without the advice that follows it), cut to `width`."""
    status, _, text = outcome.partition(": ")
    text = re.sub(r" \(removing the model folder .*\)$", "", text).rsplit(": ", 1)[-1]
    text = re.sub(r"^terminate called after throwing an instance of '(.*)'$", r"uncaught \1", text)
    short = f"{status}: {text}" if text else status
    return short if len(short) <= width else short[: width - 1] + "…"


def table(rows, sides, width):
    head = f"{'case':40s} {'bytes':>10s}"
    for side in sides:
        head += f" | {side + ' wall':>12s} {'peak RSS':>10s} {'outcome':{width}s}"
    lines = [head, "-" * len(head)]
    for row in rows:
        line = f"{row['label']:40s} {size_text(row['size']):>10s}"
        for side in sides:
            r = row["runs"].get(side)
            if r is None:
                line += f" | {'':>12s} {'':>10s} {'':{width}s}"
            else:
                line += (f" | {r['wall']:>10.2f} s {mib(r['peak_rss']):>10s} "
                         f"{brief(r['outcome'], width):{width}s}")
        lines.append(line.rstrip())
    return "\n".join(lines)


def markdown(rows, sides):
    head = "| case | bytes |" + "".join(f" {s} wall | {s} peak RSS | {s} outcome |" for s in sides)
    lines = [head, "|" + "---|" * (2 + 3 * len(sides))]
    for row in rows:
        line = f"| {row['label'].strip()} | {size_text(row['size'])} |"
        for side in sides:
            r = row["runs"].get(side)
            line += (" | | |" if r is None else
                     f" {r['wall']:.2f} s | {mib(r['peak_rss'])} | {r['outcome'].replace('|', '/')} |")
        lines.append(line)
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--inputs", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--side", action="append", required=True, metavar="NAME=BUILD_DIR")
    ap.add_argument("--as-limit", type=int, default=4 << 30)
    ap.add_argument("--timeout", type=float, default=300)
    ap.add_argument("--cpus", type=int, default=0)
    ap.add_argument("--cases", default="", help="only the cases whose name matches this")
    ap.add_argument("--width", type=int, default=44, help="width of the outcome columns")
    a = ap.parse_args()
    sides = [(name, os.path.abspath(build)) for name, build in (s.split("=", 1) for s in a.side)]
    a.inputs = os.path.abspath(a.inputs)
    cpus = sorted(os.sched_getaffinity(0))[: a.cpus] if a.cpus else None
    rows = []
    for case in CASES:
        if a.cases and not re.search(a.cases, case.name):
            continue
        row = {"case": case.name, "label": case.label, "size": input_size(case, a.inputs),
               "runs": {}}
        for side, build in sides:
            run_dir = os.path.join(a.work, side, case.name)
            shutil.rmtree(run_dir, ignore_errors=True)
            scratch = os.path.join(run_dir, "scratch")
            os.makedirs(scratch)
            argv, env = prepare(case, a.inputs, build, scratch)
            out_path, err_path = os.path.join(run_dir, "stdout"), os.path.join(run_dir, "stderr")
            wall, rss, status = run_capped(argv, env, scratch, out_path, err_path, a.as_limit,
                                           a.timeout, cpus)
            shutil.rmtree(scratch)
            row["runs"][side] = {"wall": wall, "peak_rss": rss,
                                 "outcome": outcome(status, err_path, a.timeout)}
            print(f"{case.name} [{side}]: {wall:.2f} s, {mib(rss)}, {row['runs'][side]['outcome']}",
                  file=sys.stderr, flush=True)
        rows.append(row)
    caps = (f"address space {a.as_limit / 2**30:g} GiB, {a.timeout:g} s"
            + (f", {a.cpus} processors" if a.cpus else ""))
    print(f"hostile inputs (issue 30), each run capped at {caps}")
    print(table(rows, [s for s, _ in sides], a.width))
    with open(os.path.join(a.work, "results.md"), "w") as f:
        f.write(f"Caps: {caps}.\n\n" + markdown(rows, [s for s, _ in sides]) + "\n")
    with open(os.path.join(a.work, "results.json"), "w") as f:
        json.dump({"caps": caps, "sides": dict(sides), "rows": rows}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
