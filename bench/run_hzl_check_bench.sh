#!/usr/bin/env bash
# Times `hzl t` on a header-only file that declares 2^31 - 1 bytes. Its code
# stream is empty, so the check reports it damaged as soon as the decoder
# asks for more than a byte past the end: it must not decode the 2 GiB that
# the header declares (the target is under a second). For comparison, the
# same check on gdiplus.dll's compressed file, which expands in full.
#
# usage: bench/run_hzl_check_bench.sh [REPETITIONS]   (default 10)
# Needs the native preset built (build/native/bin/hzl).
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${1:-10}
hzl=$PWD/build/native/bin/hzl
[[ -x $hzl ]] || { echo "build the native preset first: $hzl is missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '!HZL\xff\xff\xff\x7f' >"$work/largest.hzl"

usec() { echo "${EPOCHREALTIME/./}"; }
# best FILE: the fastest of the repetitions, in ms; the verdict of the last
best() {
  local file=$1 fastest='' t0 t1
  for ((i = 0; i < reps; i++)); do
    t0=$(usec)
    "$hzl" t "$file" >"$work/said" || true
    t1=$(usec)
    if [[ -z $fastest || $((t1 - t0)) -lt $fastest ]]; then fastest=$((t1 - t0)); fi
  done
  printf '%-40s %9.2f ms   %s\n' "${file##*/}" "$(awk -v t="$fastest" 'BEGIN { print t / 1000 }')" \
    "$(sed 's/.*: //' "$work/said")"
}

echo "hzl t, best of $reps runs"
best "$work/largest.hzl"
best "$PWD/tests/data/vectors/gdiplus.dll.hzl"
