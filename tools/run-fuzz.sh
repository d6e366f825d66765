#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer) in build/fuzz and runs each
# for the given number of seconds (default 60), side by side, starting from its seed corpus in
# fuzz/corpus/<target>/. New inputs go to build/fuzz/corpus/<target>/; a crash is written to
# build/fuzz/crashes/ and ends the run with a failure. Usage: tools/run-fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${1:-60}
shift || true
build=build/fuzz

flags="-g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address" -DSPINDLE_FUZZ=ON >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi
cmake --build "$build" --target $(printf 'fuzz_%s ' "${targets[@]}")

mkdir -p "$build/crashes"
# The targets run side by side, at most FUZZ_JOBS at once (default: half the cores).
fuzz_jobs=${FUZZ_JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}

fuzz_one() {
  local name=$1 corpus="$build/corpus/$1"
  mkdir -p "$corpus"
  # -close_fd_mask=1: the library's console lines are not wanted here.
  "$build/fuzz/fuzz_$name" "$corpus" "fuzz/corpus/$name" \
    -max_total_time="$seconds" -max_len=262144 -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/crashes/$name-" \
    2>"$build/fuzz_$name.log"
  echo $? >"$build/fuzz_$name.status"
}

for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$fuzz_jobs" ]; do sleep 1; done
  echo "== fuzz_$name for $seconds s"
  rm -f "$build/fuzz_$name.status"
  fuzz_one "$name" &
done
wait

status=0
for name in "${targets[@]}"; do
  if [ "$(cat "$build/fuzz_$name.status" 2>/dev/null)" != 0 ]; then
    echo "fuzz_$name failed: see $build/fuzz_$name.log and $build/crashes/"
    tail -n 40 "$build/fuzz_$name.log"
    status=1
  else
    echo "== fuzz_$name"
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*(DONE|cov:)' "$build/fuzz_$name.log" | tail -n 2 || true
  fi
done
exit $status
