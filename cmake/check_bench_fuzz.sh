#!/usr/bin/env bash
# Configures the benchmarks (release preset) and the fuzz targets (fuzz preset, clang-16) in
# throw-away build trees and runs the compiler over each of their own sources with -fsyntax-only,
# so a change that breaks one of them fails the tests without the tests' build compiling them.
set -euo pipefail
src="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cd "$src"
cmake --preset release -B "$work/bench" -DKORVANE_TESTS=OFF -DKORVANE_BENCH=ON >"$work/bench.log" 2>&1 ||
  { cat "$work/bench.log" >&2; echo "check: the benchmarks do not configure" >&2; exit 1; }
cmake --preset fuzz -B "$work/fuzz" >"$work/fuzz.log" 2>&1 ||
  { cat "$work/fuzz.log" >&2; echo "check: the fuzz targets do not configure" >&2; exit 1; }

python3 - "$src" "$work/bench" "$work/fuzz" <<'PY'
import concurrent.futures, json, os, shlex, subprocess, sys
src, trees = sys.argv[1], sys.argv[2:]
jobs = []
for tree in trees:
    for entry in json.load(open(os.path.join(tree, "compile_commands.json"))):
        rel = os.path.relpath(entry["file"], src)
        if not (rel.startswith("bench/") or rel.startswith("fuzz/")):
            continue
        args = shlex.split(entry["command"])
        out = args.index("-o")
        del args[out:out + 2]
        args = ["-fsyntax-only" if a == "-c" else a for a in args]
        jobs.append((rel, entry["directory"], args))
if not jobs:
    sys.exit("check: no benchmark or fuzz source found")
def run(job):
    rel, cwd, args = job
    done = subprocess.run(args, cwd=cwd, capture_output=True, text=True)
    return rel, done.returncode, done.stderr
failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
    for rel, code, err in pool.map(run, jobs):
        if code != 0:
            failed += 1
            print(f"check: {rel} does not compile\n{err}", file=sys.stderr)
print(f"check: {len(jobs) - failed} of {len(jobs)} benchmark and fuzz sources compile")
sys.exit(1 if failed else 0)
PY
