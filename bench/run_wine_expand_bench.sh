#!/usr/bin/env bash
# CPU time of the expansion on Windows against Linux: `hzl.exe x` under
# wine64 against the native `hzl x` on the same file, and, to show Wine's
# own share, a plain 32 KiB copy of the expanded file built both ways.
#
# usage: bench/run_wine_expand_bench.sh MEGABYTES REPETITIONS WIN64_BUILD...
#   MEGABYTES    size of the expanded file (100 is the usual)
#   REPETITIONS  rounds; each runs every program once, so that a load on the
#                machine falls on all of them alike; the median and the best
#                are shown
#   WIN64_BUILD  win64 build folders with bin/hzl.exe, compared side by side
# Needs wine64, gcc, x86_64-w64-mingw32-gcc and build/native/bin/hzl.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
megabytes=$1
reps=$2
shift 2
builds=()
for b in "$@"; do builds+=("$(realpath "$b")"); done
hzl=$root/build/native/bin/hzl
source bench/support/wine64.sh
require "$hzl" "${builds[@]/%//bin/hzl.exe}"

gcc -O2 -o "$work/copy" bench/support/plain_copy.c
x86_64-w64-mingw32-gcc -O2 -o "$work/copy.exe" bench/support/plain_copy.c

# Real files, repeated up to the size asked.
size=$((megabytes * 1024 * 1024))
{ while cat tests/data/corpus/*; do :; done; } 2>/dev/null | head -c "$size" >"$work/plain" || true
"$hzl" c "$work/plain" "$work/packed" >/dev/null

# cpu_ms COMMAND...: user plus system CPU time of the command, in ms.
cpu_ms() {
  rm -f "$work/out"
  /usr/bin/time -f "%U %S" -o "$work/time" "$@" >/dev/null 2>&1 || true
  "$wineserver" -w
  cmp -s "$work/out" "$work/plain" || { echo "$*: wrong output" >&2; exit 1; }
  awk '{ printf "%d\n", ($1 + $2) * 1000 }' "$work/time"
}

for round in $(seq "$reps"); do
  cpu_ms "$work/copy" "$work/plain" "$work/out" >>"$work/copy.native"
  cpu_ms "$wine" "$work/copy.exe" "$work/plain" "$work/out" >>"$work/copy.wine"
  cpu_ms "$hzl" x "$work/packed" "$work/out" >>"$work/x.native"
  for i in "${!builds[@]}"; do
    cpu_ms "$wine" "${builds[$i]}/bin/hzl.exe" x "$work/packed" "$work/out" >>"$work/x.wine$i"
  done
done

printf '%s MiB, CPU time of %s rounds (ms): median, and the best\n' "$megabytes" "$reps"
best() { sort -n | head -1; }
row() {
  awk -v label="$1" -v n="$(median <"$2")" -v w="$(median <"$3")" \
    -v bn="$(best <"$2")" -v bw="$(best <"$3")" \
    'BEGIN { printf "%-36s %7d %7d %6.2f %7d %7d %6.2f\n", label, n, w, w / n, bn, bw, bw / bn }'
}
printf '%-36s %7s %7s %6s %7s %7s %6s\n' "" native wine64 ratio native wine64 ratio
row "plain copy" "$work/copy.native" "$work/copy.wine"
for i in "${!builds[@]}"; do
  row "hzl x (${builds[$i]#"$root"/})" "$work/x.native" "$work/x.wine$i"
done
