#!/usr/bin/python3
"""Checks the size of the bootstrapper's stub, which every user downloads
with the payload: a PE32 stub of at most 100 KB, a PE32+ stub of at most
80 KB. A check of the build, not a timing.

    /usr/bin/python3 tests/windows/stub_size.py build/win32 [build/win64 ...]

Prints each stub's size, its section sizes and its margin to the limit.
"""
import os
import sys

import pefile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Checks  # noqa: E402

NUL = "\0"
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LIMITS = {
    pefile.OPTIONAL_HEADER_MAGIC_PE: ("PE32", 100 * 1024),
    pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS: ("PE32+", 80 * 1024),
}


def main():
    builds = sys.argv[1:] or [os.path.join(ROOT, "build", "win32")]
    c = Checks("stub_size")
    for build in builds:
        stub = os.path.join(build, "bin", "Setup_Merlavox-stub.exe")
        c.built([stub], ROOT)
        if not os.path.isfile(stub):
            continue
        size = os.path.getsize(stub)
        pe = pefile.PE(stub, fast_load=True)
        kind, limit = LIMITS.get(pe.OPTIONAL_HEADER.Magic, ("unknown", 0))
        sections = ", ".join(f"{s.Name.decode().rstrip(NUL)} {s.SizeOfRawData:,}"
                             for s in pe.sections if s.SizeOfRawData)
        print(f"      {os.path.relpath(stub, ROOT)}: {kind}, {size:,} bytes "
              f"(limit {limit:,}, margin {limit - size:,}); {sections}", flush=True)
        c.check(f"{os.path.relpath(stub, ROOT)}: a {kind} stub of at most {limit:,} bytes",
                0 < size <= limit, f"{size:,} bytes")
    c.finish()


if __name__ == "__main__":
    main()
