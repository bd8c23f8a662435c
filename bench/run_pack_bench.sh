#!/usr/bin/env bash
# Peak memory (the maximum resident set size that /usr/bin/time -v reports)
# and CPU time (user + system) of merlavox-pack for stored payloads of a few
# sizes, and of a packer built from another commit beside it.
#
# usage: bench/run_pack_bench.sh [--before PACKER] [MIB...]
#   PACKER  another merlavox-pack, e.g. of a build of an earlier commit:
#             git archive COMMIT | tar -x -C /tmp/old && cd /tmp/old &&
#             cmake --preset native && cmake --build --preset native --target merlavox-pack
#   MIB     payload sizes in MiB (default 16 256 1024)
# The payload is build/win64's demo payload with Beispiel.dbmvx replaced by
# a file of that size made of the test corpus's files over and over, packed
# into build/win64's PE32+ stub (a PE32 installer holds at most 1 GiB). A
# last row packs the largest size and has it signed in place by a signing
# command that appends a certificate table (a stand-in for a signer: the
# packer checks what it left as it checks any signer's work, reading the
# signed copy back), so that the check's reading shows in the numbers too;
# its CPU time and /usr/bin/time's peak include the stand-in's, so a line
# below it gives the packer's own peak (its VmHWM).
# Needs the native preset built and build/win64 (its stub and payload), and
# about three times the largest size free under /tmp.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
after="$root/build/native/bin/merlavox-pack"
before=""
if [[ "${1:-}" == "--before" ]]; then before=$(realpath "$2"); shift 2; fi
sizes=("$@")
((${#sizes[@]})) || sizes=(16 256 1024)
stub="$root/build/win64/bin/Setup_Merlavox-stub.exe"
for needed in "$after" "$stub" "$root/build/win64/payload" /usr/bin/time; do
  [[ -e $needed ]] || { echo "missing: $needed" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$root/build/win64/payload" "$work/payload"

# Appends a one-entry certificate table to the file named, points the
# directory at it and sets the checksum, a megabyte at a time.
cat >"$work/append_signature.py" <<'EOF'
import array, struct, sys
path = sys.argv[1]
with open(path, "r+b") as f:
    head = f.read(4096)
    pe = struct.unpack_from("<I", head, 60)[0]
    optional = pe + 24
    plus = struct.unpack_from("<H", head, optional)[0] == 0x20B
    directory = optional + (112 if plus else 96) + 8 * 4
    f.seek(0, 2)
    at = (f.tell() + 7) // 8 * 8
    f.write(b"\0" * (at - f.tell()))
    entry = b"0" * 1000
    f.write(struct.pack("<IHH", 8 + len(entry), 0x0200, 0x0002) + entry)
    f.seek(directory)
    f.write(struct.pack("<II", at, 8 + len(entry)))
    f.seek(0)
    total = length = 0
    while True:
        piece = f.read(1 << 20)
        if not piece:
            break
        if length <= optional + 64 < length + len(piece):
            piece = bytearray(piece)
            piece[optional + 64 - length:optional + 68 - length] = b"\0\0\0\0"
        length += len(piece)
        words = array.array("H", bytes(piece) + b"\0" * (len(piece) % 2))
        total += sum(words)
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    f.seek(optional + 64)
    f.write(struct.pack("<I", (total + length) & 0xFFFFFFFF))
EOF

# One run: "<peak KiB> <cpu seconds> <the packer's own peak KiB>", or
# "failed". /usr/bin/time's peak is the largest of the packer and what it
# ran (a signer); the packer's own is its VmHWM, read until it ends.
measure() {
  local packer=$1 out=$work/out.exe
  shift
  rm -f "$out"
  /usr/bin/time -v -o "$work/time.txt" "$packer" --stub "$stub" --payload "$work/payload" \
    -o "$out" "$@" >/dev/null 2>"$work/err.txt" &
  local timer=$! child="" own=0 hwm
  while kill -0 "$timer" 2>/dev/null; do
    [[ -n $child ]] || child=$(pgrep -P "$timer" || true)
    if [[ -n $child ]]; then
      hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$child/status" 2>/dev/null || true)
      [[ -n $hwm ]] && own=$hwm
    fi
    sleep 0.05
  done
  if ! wait "$timer"; then
    echo failed
    return
  fi
  awk -F': ' -v own="$own" '/Maximum resident set size/ { rss = $2 }
              /User time/ { user = $2 } /System time/ { sys = $2 }
              END { printf "%d %.1f %d\n", rss, user + sys, own }' "$work/time.txt"
}

row() {
  local what=$1
  shift
  local b="-" a own=()
  [[ -n $before ]] && b=$(measure "$before" "$@")
  a=$(measure "$after" "$@")
  printf '%-26s' "$what"
  for m in "$b" "$a"; do
    if [[ $m == - || $m == failed ]]; then
      printf ' %12s %9s' "$m" ""
      own+=("$m")
    else
      read -r rss cpu hwm <<<"$m"
      printf ' %8d MiB %7.1f s' $((rss / 1024)) "$cpu"
      own+=("$((hwm / 1024)) MiB")
    fi
  done
  printf '\n'
  if [[ $what == *signed* ]]; then
    printf '%-26s %22s %22s\n' "  the packer alone" "${own[0]}" "${own[1]}"
  fi
}

printf '%-26s %22s %22s\n' "stored payload" "before: peak, CPU" "after: peak, CPU"
for mib in "${sizes[@]}"; do
  { while cat "$root"/tests/data/corpus/*; do :; done; } 2>/dev/null |
    head -c $((mib << 20)) >"$work/payload/Beispiel.dbmvx" || true
  row "$mib MiB"
done
row "$mib MiB, signed in place" --sign-command "/usr/bin/python3 '$work/append_signature.py' %1"
