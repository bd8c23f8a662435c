#!/usr/bin/env bash
# Builds what a release ships and writes it into dist/:
#   merlavox-<version>-linux-x86_64.tar.gz   static Linux tools and both stubs
#   merlavox-<version>-windows.zip           Windows tools and both stubs
#   SHA256SUMS
# The version is the first line of VERSION. The builds that already stand
# are reused (cmake builds only what is missing), so after scripts/test.sh
# this takes seconds. Two runs on one commit give the same bytes: the
# archives' entries are sorted, owned by 0, and dated at the commit.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${MERLAVOX_JOBS:-$(nproc)}
version=$(head -n 1 VERSION)
quietly() { "$@" >/dev/null; }

# The cross builds compress their demo payload with the native hzl.
if [[ ! -x build/native/bin/hzl ]]; then
  quietly cmake --preset native
  quietly cmake --build --preset native -j "$jobs" --target hzl
fi
quietly cmake --preset release-linux
quietly cmake --build --preset release-linux -j "$jobs" --target hzl merlavox-pack
quietly cmake --preset win32
quietly cmake --build --preset win32 -j "$jobs" --target Setup_Merlavox-stub
quietly cmake --preset win64
quietly cmake --build --preset win64 -j "$jobs" --target Setup_Merlavox-stub hzl merlavox-pack

# The archives' time: the commit's, or SOURCE_DATE_EPOCH outside a checkout.
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
/usr/bin/python3 scripts/release_archives.py --version "$version" --epoch "$epoch" --out dist
