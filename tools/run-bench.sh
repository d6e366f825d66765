#!/usr/bin/env bash
# Runs every benchmark program of a native build (default build/native) and prints, for each
# measured benchmark "name", its time against its bare floor "name_bare" with the same
# arguments, as a ratio; a benchmark's "target" counter, when it has one, is the ratio it
# should stay within. Benchmarks without a floor (for instance the per-record cost of a dump
# at several sizes) print their time per item, so growth with size shows.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/native}
shopt -s nullglob
programs=("$build"/bench/*_bench)
if [ ${#programs[@]} -eq 0 ]; then
  echo "no benchmark programs in $build/bench" >&2
  exit 1
fi
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
for program in "${programs[@]}"; do
  name=$(basename "$program")
  echo "== $name" >&2
  "$program" --benchmark_format=json --benchmark_min_time=0.2 ${BENCH_ARGS:-} >"$results/$name.json"
done
python3 - "$results"/*.json <<'PY'
import json, sys

def split(name):
    base, _, args = name.partition("/")
    return base, args

for path in sys.argv[1:]:
    runs = [b for b in json.load(open(path))["benchmarks"] if b.get("run_type") != "aggregate"]
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    times = {b["name"]: b["real_time"] * scale[b["time_unit"]] for b in runs}
    program = path.rsplit("/", 1)[-1][:-5]
    print(program)
    for b in runs:
        base, args = split(b["name"])
        if base.endswith("_bare"):
            continue
        floor = base + "_bare" + ("/" + args if args else "")
        unit = b["time_unit"]
        if floor in times:
            ratio = times[b["name"]] / times[floor]
            target = b.get("target")
            verdict = ""
            if target:
                verdict = "  (target %.2fx: %s)" % (target, "met" if ratio <= target else "MISSED")
            per_item = ""
            if "items_per_second" in b:
                per_item = ", %.1f ns per item" % (1e9 / b["items_per_second"])
            print("  %-40s %6.3fx its floor%s%s" % (b["name"], ratio, per_item, verdict))
        elif "items_per_second" in b:
            print("  %-40s %10.1f ns per item" % (b["name"], 1e9 / b["items_per_second"]))
        else:
            print("  %-40s %10.1f %s" % (b["name"], b["real_time"], unit))
PY
