#!/usr/bin/env bash
# Builds and runs the decoder benchmark; extra arguments go to Google
# Benchmark (e.g. --benchmark_filter=gdiplus or --benchmark_repetitions=3).
#
# Besides notepad.exe and gdiplus.dll of the test corpus it measures a
# 10,000,000-byte input made of programs on this machine: /usr/bin/cmake
# followed by /usr/bin/python3.11, cut at 10,000,000 bytes, compressed with
# the project's own `hzl c`. It is built once into build/native/bench-data.
# After the bench, bench/decoder_floor prints the floor for each file.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset native >/dev/null
cmake --build --preset native -j2 --target decoder_bench decoder_floor hzl

large_parts=(/usr/bin/cmake /usr/bin/python3.11)
large=build/native/bench-data/large.bin
if [[ ! -s $large.hzl ]]; then
  for part in "${large_parts[@]}"; do
    [[ -r $part ]] || { echo "missing $part for the 10 MB input" >&2; exit 1; }
  done
  mkdir -p "$(dirname "$large")"
  head -c 10000000 < <(cat "${large_parts[@]}") >"$large"
  build/native/bin/hzl c -f "$large" "$large.hzl"
fi

MERLAVOX_BENCH_LARGE=$PWD/$large build/native/bin/decoder_bench --benchmark_min_time=0.3 \
  --benchmark_repetitions=5 --benchmark_display_aggregates_only=true "$@"

# The floor: the chain of dependent loads alone (bench/decoder_floor.cpp).
echo
for file in tests/data/vectors/notepad.exe.hzl tests/data/vectors/gdiplus.dll.hzl "$large.hzl"; do
  build/native/bin/decoder_floor "$file" 10
done
