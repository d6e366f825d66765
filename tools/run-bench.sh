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
# The tool against its peers on a disc image of the system's files: its own table.
tool_bench=${BENCH_TOOL:-1}
# Each benchmark runs five times, interleaved at random with the others, so a measured path and
# its floor see the same machine; the medians are compared.
args=${BENCH_ARGS:---benchmark_repetitions=5 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true --benchmark_min_time=0.1}
for program in "${programs[@]}"; do
  name=$(basename "$program")
  echo "== $name" >&2
  # shellcheck disable=SC2086
  "$program" --benchmark_format=json $args >"$results/$name.json"
done
python3 - "$results"/*.json <<'PY'
import json, sys

scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

def representative(benchmarks):
    """One result per benchmark name: the median of its repetitions, or its single run."""
    chosen = {}
    order = []
    for b in benchmarks:
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") != "median":
                continue
            name = b["run_name"]
        else:
            name = b["name"]
        if name not in chosen:
            order.append(name)
        chosen[name] = b
    return [(name, chosen[name]) for name in sorted(order)]

def split(name):
    base, _, args = name.partition("/")
    return base, args

for path in sys.argv[1:]:
    runs = representative(json.load(open(path))["benchmarks"])
    times = {name: b["real_time"] * scale[b["time_unit"]] for name, b in runs}
    print(path.rsplit("/", 1)[-1][:-5])
    for name, b in runs:
        base, args = split(name)
        if base.endswith("_bare"):
            continue
        floor = base + "_bare" + ("/" + args if args else "")
        per_item = ""
        if b.get("items_per_second"):
            per_item = ", %.1f ns per item" % (1e9 / b["items_per_second"])
        if floor in times:
            ratio = times[name] / times[floor]
            target = b.get("target")
            verdict = ""
            if target:
                verdict = "  (target %.2fx: %s)" % (target, "met" if ratio <= target else "MISSED")
            print("  %-40s %6.3fx its floor%s%s" % (name, ratio, per_item, verdict))
        elif per_item:
            print("  %-40s %s" % (name, per_item[2:]))
        else:
            print("  %-40s %10.1f %s" % (name, b["real_time"], b["time_unit"]))
PY
if [ "$tool_bench" = 1 ]; then
  echo "== tool against its peers" >&2
  python3 "$top/tools/bench-tool.py" "$build"
fi
