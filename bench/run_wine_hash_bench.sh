#!/usr/bin/env bash
# CPU time under wine64 of two PE32+ builds side by side: `hzl.exe x` of a
# large compressed file, and an installer whose setup program is as large,
# packed by merlavox-pack from each build's stub. Made for comparing the
# Windows host before and after it stopped hashing every file it writes
# (only Setup.exe, which the launch compares, is hashed now), but it takes
# any two builds.
#
# usage: bench/run_wine_hash_bench.sh BEFORE AFTER [REPETITIONS] [MEGABYTES]
#   BEFORE, AFTER  win64 build folders (bin/hzl.exe, bin/Setup_Merlavox-stub.exe)
#   REPETITIONS    runs of each, the median is shown (default 5)
#   MEGABYTES      size of the expanded file and of the setup program (default 24)
# Needs wine64, the native preset built (build/native/bin/hzl and
# merlavox-pack) and build/win64's demo setup program and payload.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
before=$(realpath "$1")
after=$(realpath "$2")
reps=${3:-5}
megabytes=${4:-24}
hzl=$root/build/native/bin/hzl
pack=$root/build/native/bin/merlavox-pack
corpus=$root/tests/data/corpus
source bench/support/wine64.sh
require "$hzl" "$pack" "$root/build/win64/demo/demo_setup.exe"

# A setup program of the size asked: the demo setup program, then corpus
# bytes, which the loader ignores.
size=$((megabytes * 1024 * 1024))
{
  cat "$root/build/win64/demo/demo_setup.exe"
  { while cat "$corpus"/*; do :; done; } 2>/dev/null | head -c "$size" || true
} >"$work/Setup.exe"
"$hzl" c --fast -f "$work/Setup.exe" "$work/Setup.ex_" >/dev/null
mkdir "$work/payload"
for f in "$root"/build/win64/payload/*; do
  [[ $(basename "$f") == Setup.ex_ ]] || cp "$f" "$work/payload/"
done
cp "$work/Setup.ex_" "$work/payload/Setup.ex_"

# cpu_ms COMMAND...: user plus system CPU time of the command, in ms.
cpu_ms() {
  /usr/bin/time -f "%U %S" -o "$work/time" "$@" >/dev/null 2>&1 || true
  "$wineserver" -w
  awk '{ printf "%d\n", ($1 + $2) * 1000 }' "$work/time"
}


temp=$("$wine" cmd /c 'echo %TEMP%' 2>/dev/null | tr -d '\r')
staging=$("$wine" winepath -u "$temp" 2>/dev/null)/Inst-Setup_Merlavox
printf '%-8s %12s %16s\n' build "hzl x (ms)" "installer (ms)"
for which in before after; do
  build=${!which}
  "$pack" --stub "$build/bin/Setup_Merlavox-stub.exe" --payload "$work/payload" \
    -o "$work/$which.exe" -f >/dev/null
  for _ in $(seq "$reps"); do
    rm -f "$work/out.exe"
    cpu_ms "$wine" "$build/bin/hzl.exe" x -f "$work/Setup.ex_" "$work/out.exe"
  done | median >"$work/hzl.$which"
  cmp -s "$work/out.exe" "$work/Setup.exe" || { echo "$which: hzl x expanded wrongly" >&2; exit 1; }
  for _ in $(seq "$reps"); do
    rm -rf "$staging"
    cpu_ms "$wine" "$work/$which.exe"
  done | median >"$work/run.$which"
  cmp -s "$staging/Setup.exe" "$work/Setup.exe" || { echo "$which: the installer expanded wrongly" >&2; exit 1; }
  printf '%-8s %12s %16s\n' "$which" "$(cat "$work/hzl.$which")" "$(cat "$work/run.$which")"
done
awk -v hb="$(cat "$work/hzl.before")" -v ha="$(cat "$work/hzl.after")" \
  -v rb="$(cat "$work/run.before")" -v ra="$(cat "$work/run.after")" \
  'BEGIN { printf "after/before: hzl x %.2f, installer %.2f\n", ha / hb, ra / rb }'
