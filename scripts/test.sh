#!/usr/bin/env bash
# Installs what is missing, builds every preset and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

step() { printf '\n=== %s ===\n' "$*"; }

step "Debian packages"
scripts/install-deps.sh

step "native build and tests"
cmake --preset native
cmake --build --preset native -j "$jobs"
ctest --preset native -j "$jobs"

step "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset sanitize
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"

step "32-bit core and its tests (static, -m32) under qemu-i386"
cmake --preset linux32
cmake --build --preset linux32 -j "$jobs"
ctest --preset linux32 -j "$jobs"

step "fuzz targets, 60 seconds each (libFuzzer with ASan and UBSan)"
scripts/fuzz.sh 60

step "Windows builds"
cmake --preset win32
cmake --build --preset win32 -j "$jobs"
cmake --preset win64
cmake --build --preset win64 -j "$jobs"

step "win32 built again in another folder: the same bytes"
cmake --preset win32-again
cmake --build --preset win32-again -j "$jobs"
compared=0
for file in bin/Setup_Merlavox.exe bin/Setup_Merlavox-stub.exe demo/demo_setup.exe demo/demo_merlavox.exe demo/eztw32.dll \
            build/win32/payload/*; do
  file=${file#build/win32/}
  cmp "build/win32/$file" "build/win32-again/$file"
  compared=$((compared + 1))
done
echo "$compared files identical"

step "Windows builds read back: PE format, resources, version, imports"
/usr/bin/python3 tests/windows/pe_structure.py build/win32 build/win64

step "release archives (scripts/release.sh), made twice: the same SHA256SUMS"
scripts/release.sh
cp dist/SHA256SUMS build/SHA256SUMS.first
scripts/release.sh
cmp build/SHA256SUMS.first dist/SHA256SUMS
echo "the second run gave the same SHA256SUMS"

step "merlavox-pack and hzl, Linux and Windows builds, and the release unpacked: installers packed, signed, run under Wine"
/usr/bin/python3 tests/windows/pack_e2e.py --release dist build/win32 build/win64

step "win64 build end to end under wine64 (fresh prefix, Xvfb for the windows)"
/usr/bin/python3 tests/windows/wine_e2e.py build/win64

step "win64 build's failures under wine64: reported, never staged in the current folder"
/usr/bin/python3 tests/windows/wine_failures_e2e.py build/win64

step "the bootstrapper's own throw helpers and terminate handler against the C++ library's, both Wines"
/usr/bin/python3 tests/windows/runtime_failures.py build/win64 build/win32

step "win32 build, the shipped PE32 program, end to end under the 32-bit wine (qemu-i386)"
/usr/bin/python3 tests/windows/wine32_e2e.py build/win32

# Last, so that every test of what the programs do has run whatever it says.
step "the stubs every user downloads: PE32 at most 100 KB, PE32+ at most 80 KB"
/usr/bin/python3 tests/windows/stub_size.py build/win32 build/win64

echo
echo "all tests passed"
