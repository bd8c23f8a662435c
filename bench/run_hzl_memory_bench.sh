#!/usr/bin/env bash
# Peak memory and CPU time of `hzl c` and `hzl x` over large originals, for
# two builds side by side: the memory a run takes should not grow with its
# input. The originals are real files (the test corpus, and the shared one
# beside the repository when it is there) concatenated over and over and cut
# to 16 MiB, 256 MiB and 1 GiB.
#
# usage: bench/run_hzl_memory_bench.sh BEFORE AFTER [SIZE_MIB...]
#   BEFORE, AFTER: an hzl program, or a build folder holding bin/hzl
#   SIZE_MIB: the originals' sizes (default 16 256 1024)
# One run each: the 1 GiB compression takes about a minute and a half of
# CPU. Peak memory is the maximum resident set size that /usr/bin/time -v
# reports; CPU is user + system time. The last column says whether the two
# builds wrote the same compressed bytes and expanded them back to the
# original.
set -euo pipefail
cd "$(dirname "$0")/.."
(($# >= 2)) || { sed -n '2,/^set/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "needs GNU time (/usr/bin/time)" >&2; exit 1; }
program() {
  if [[ -d $1 ]]; then echo "$1/bin/hzl"; else echo "$1"; fi
}
before=$(program "$1") after=$(program "$2")
shift 2
for p in "$before" "$after"; do [[ -x $p ]] || { echo "$p: not a program" >&2; exit 1; }; done
sizes=("$@")
((${#sizes[@]} > 0)) || sizes=(16 256 1024)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sources=(tests/data/corpus/*)
[[ -d ../shared/corpus ]] && sources+=(../shared/corpus/*)

# original MIB: the real files end to end, as often as it takes.
original() {
  local want=$(($1 << 20)) file=$work/original-$1
  : >"$file.part"
  while (($(stat -c %s "$file.part") < want)); do cat "${sources[@]}" >>"$file.part"; done
  head -c "$want" "$file.part" >"$file"
  rm "$file.part"
  echo "$file"
}

# measure PROGRAM ARGS...: "<peak MiB> <CPU s>" of one run.
measure() {
  /usr/bin/time -v -o "$work/time" "$@" >/dev/null
  awk -F': ' '/Maximum resident set size/ { kb = $2 }
              /User time/ { cpu += $2 } /System time/ { cpu += $2 }
              END { printf "%.1f %.2f\n", kb / 1024, cpu }' "$work/time"
}

printf '%-9s %-7s %12s %10s %12s %10s  %s\n' original build "c peak MiB" "c CPU s" \
  "x peak MiB" "x CPU s" "same bytes"
for mib in "${sizes[@]}"; do
  in=$(original "$mib")
  for build in before after; do
    hzl=$before
    [[ $build == after ]] && hzl=$after
    read -r c_peak c_cpu < <(measure "$hzl" c -f "$in" "$work/$build.hzl")
    read -r x_peak x_cpu < <(measure "$hzl" x -f "$work/$build.hzl" "$work/back")
    cmp -s "$work/back" "$in" || { echo "$build: $mib MiB does not expand to its original" >&2; exit 1; }
    rm "$work/back"
    same=-
    if [[ $build == after ]]; then
      same=no
      cmp -s "$work/before.hzl" "$work/after.hzl" && same=yes
    fi
    printf '%-9s %-7s %12s %10s %12s %10s  %s\n' "$mib MiB" "$build" "$c_peak" "$c_cpu" \
      "$x_peak" "$x_cpu" "$same"
  done
  rm -f "$in" "$work"/*.hzl
done
