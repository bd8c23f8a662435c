#!/usr/bin/python3
"""Writes the release archives and their SHA256SUMS from the built trees.

    scripts/release_archives.py --version V --epoch SECONDS --out dist

Called by scripts/release.sh once the builds stand. The same inputs give the
same bytes: entries sorted by name, every entry dated at --epoch, owner and
group 0 without names, fixed modes, and no time or file name in the gzip
header."""
import argparse
import gzip
import hashlib
import io
import os
import sys
import tarfile
import time
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))

STUBS = [
    ("stubs/Setup_Merlavox-stub-win32.exe", "build/win32/bin/Setup_Merlavox-stub.exe"),
    ("stubs/Setup_Merlavox-stub-win64.exe", "build/win64/bin/Setup_Merlavox-stub.exe"),
]
# Each archive carries the licence texts of the programs in it, and only
# those: the stubs (Windows programs) are in both.
WINDOWS_LICENCES = ["GCC-mingw-w64.txt", "GPL-3.txt", "mingw-w64.txt"]
LINUX_LICENCES = WINDOWS_LICENCES + ["GCC-linux.txt", "LGPL-2.1.txt", "glibc.txt"]


def documents(system, licences):
    return [("GUIDE.txt", "release/GUIDE.txt"),
            ("licences/README.txt", f"release/licences/README-{system}.txt")] + [
        (f"licences/{name}", f"release/licences/{name}") for name in licences]
LINUX_PROGRAMS = [
    ("bin/merlavox-pack", "build/release-linux/bin/merlavox-pack"),
    ("bin/hzl", "build/release-linux/bin/hzl"),
]
WINDOWS_PROGRAMS = [
    ("bin/merlavox-pack.exe", "build/win64/bin/merlavox-pack.exe"),
    ("bin/hzl.exe", "build/win64/bin/hzl.exe"),
]


def members(programs, docs):
    """(name in the archive, data, mode), sorted, the programs executable."""
    out = []
    for name, source, mode in ([(n, s, 0o755) for n, s in programs + STUBS] +
                               [(n, s, 0o644) for n, s in docs]):
        with open(os.path.join(ROOT, source), "rb") as f:
            out.append((name, f.read(), mode))
    return sorted(out)


def folders(names):
    """Every folder above the names, so that unpacking makes them with
    fixed modes too."""
    found = set()
    for name in names:
        parts = name.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            found.add("/".join(parts[:i]))
    return sorted(found)


def write_tar_gz(path, top, entries, epoch):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        names = [f"{top}/{name}" for name, _, _ in entries]
        for folder in folders(names):
            info = tarfile.TarInfo(folder)
            info.type, info.mode, info.mtime = tarfile.DIRTYPE, 0o755, epoch
            tar.addfile(info)
        for name, data, mode in entries:
            info = tarfile.TarInfo(f"{top}/{name}")
            info.size, info.mode, info.mtime = len(data), mode, epoch
            tar.addfile(info, io.BytesIO(data))
    with open(path, "wb") as f:
        with gzip.GzipFile(filename="", mode="wb", fileobj=f, compresslevel=9, mtime=epoch) as gz:
            gz.write(raw.getvalue())


def write_zip(path, top, entries, epoch):
    # A zip entry's time has no zone and starts in 1980.
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    with zipfile.ZipFile(path, "w") as archive:
        names = [f"{top}/{name}" for name, _, _ in entries]
        for folder in folders(names):
            info = zipfile.ZipInfo(folder + "/", stamp)
            info.create_system = 3  # unix, so that the mode below counts
            info.external_attr = (0o40755 << 16) | 0x10
            archive.writestr(info, b"")
        for name, data, mode in entries:
            info = zipfile.ZipInfo(f"{top}/{name}", stamp)
            info.create_system = 3
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data, compresslevel=9)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--epoch", type=int, required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    out = os.path.join(ROOT, args.out) if not os.path.isabs(args.out) else args.out
    os.makedirs(out, exist_ok=True)
    top = f"merlavox-{args.version}"
    archives = [
        (f"{top}-linux-x86_64.tar.gz", write_tar_gz,
         members(LINUX_PROGRAMS, documents("linux", LINUX_LICENCES))),
        (f"{top}-windows.zip", write_zip,
         members(WINDOWS_PROGRAMS, documents("windows", WINDOWS_LICENCES))),
    ]
    sums = []
    for name, write, entries in archives:
        path = os.path.join(out, name)
        write(path, top, entries, args.epoch)
        with open(path, "rb") as f:
            sums.append(f"{hashlib.sha256(f.read()).hexdigest()}  {name}\n")
        print(f"{os.path.relpath(path, ROOT)}: {os.path.getsize(path)} bytes, "
              f"{len(entries)} files")
    with open(os.path.join(out, "SHA256SUMS"), "w") as f:
        f.writelines(sorted(sums, key=lambda line: line.split()[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
