# Sourced by the benches that run Windows builds under wine64: a scratch
# folder ($work) holding a fresh 64-bit prefix, removed on exit after the
# wineserver is ended, and what the benches share.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

# require FILE...: stops the bench at the first one missing.
require() {
  for needed in "$@"; do
    [[ -e $needed ]] || { echo "missing: $needed" >&2; exit 1; }
  done
}

# The middle one of the numbers on standard input.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

require "$wine"
# In memory where the system has it: the runs write 100 MB and more each,
# and the disk's writeback of one run would fall on the next.
work=$(mktemp -d -p "$(test -d /dev/shm && echo /dev/shm || echo "${TMPDIR:-/tmp}")")
trap '"$wineserver" -k 2>/dev/null || true; rm -rf "$work"' EXIT
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$wine" wineboot -i >/dev/null 2>&1
"$wineserver" -w
