#!/usr/bin/env bash
# Peak memory and wall time of the programs over the hostile inputs of issue 30 (checkpoint bombs,
# stored settings that size a call, quadratic parses), before and after, in one table:
#
#   bench/hostile/run_hostile_bench.sh [BEFORE_REVISION]      # default ffea873
#
# "Before" is BEFORE_REVISION, checked out as a git worktree in build/hostile/before/src and built
# in build/hostile/before/build; "after" is this checkout, built in build/hostile/after. Both are
# Release builds of kestrune_embed and the driver bench/hostile/hostile_driver (copied into the
# before tree when that revision lacks it). The inputs are written to build/hostile/inputs by
# tools/hostile/make_all.py. Then every case runs in both builds, one process at a time, under a
# cap, and bench/hostile/hostile_bench.py prints the table (case, input size, and per build: wall
# time, peak RSS, outcome: exit status or signal and the first line of the error); the table, the
# outcomes in full and each run's output stay in build/hostile/runs.
#
# Settings (environment): HOSTILE_AS_LIMIT (bytes of address space per run, default 4 GiB),
# HOSTILE_TIMEOUT (seconds per run, default 300), HOSTILE_CPUS (processors per run, default all),
# HOSTILE_CASES (a regular expression: only the cases whose name matches), HOSTILE_JOBS (build
# jobs, default 4). ccache is used when installed (set CCACHE_BASEDIR and CCACHE_DIR as for any
# build here). With the builds in ccache, the whole run takes about 17 minutes before the fixes,
# 10 of them in the 8 MiB result page that runs until the time limit in each build.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
rev=${1:-ffea873}
out="$src/build/hostile"
jobs=${HOSTILE_JOBS:-4}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

build() {
  local source=$1 dir=$2
  cmake -S "$source" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_BUILD_TESTS=OFF \
    -DKESTRUNE_BUILD_BENCH=ON -DKESTRUNE_SANITIZE= "${launcher[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" --target kestrune_embed hostile_driver
}

# The before tree: a detached worktree at the revision, with this checkout's driver copied in
# when the revision has none.
commit=$(git -C "$src" rev-parse --verify "$rev^{commit}")
before="$out/before/src"
if [ ! -e "$before/.git" ]; then
  mkdir -p "$out/before"
  git -C "$src" worktree add --detach "$before" "$commit" >/dev/null
else
  git -C "$before" clean -fdq -- bench/hostile
  git -C "$before" checkout -q --detach "$commit"
fi
if ! git -C "$before" cat-file -e HEAD:bench/hostile/hostile_driver.cc 2>/dev/null; then
  mkdir -p "$before/bench/hostile"
  cp "$src/bench/hostile/CMakeLists.txt" "$src/bench/hostile/hostile_driver.cc" "$before/bench/hostile/"
fi
echo "== before: $rev ($commit)"
build "$before" "$out/before/build"
echo "== after: $src ($(git -C "$src" rev-parse HEAD)$(git -C "$src" diff --quiet HEAD || echo ', with changes'))"
build "$src" "$out/after"

echo "== inputs: $out/inputs"
python3 "$src/tools/hostile/make_all.py" "$out/inputs"

echo "== runs"
python3 "$src/bench/hostile/hostile_bench.py" --inputs "$out/inputs" --work "$out/runs" \
  --side "before=$out/before/build" --side "after=$out/after" \
  --as-limit "${HOSTILE_AS_LIMIT:-$((4 << 30))}" --timeout "${HOSTILE_TIMEOUT:-300}" \
  --cpus "${HOSTILE_CPUS:-0}" --cases "${HOSTILE_CASES:-}"
