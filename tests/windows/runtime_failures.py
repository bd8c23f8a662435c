#!/usr/bin/python3
"""Compares the bootstrapper's own throw helpers and terminate handler
(host/win32/lean_runtime.cpp) with the C++ library's, under Wine.

    /usr/bin/python3 tests/windows/runtime_failures.py build/win32 build/win64

Each build holds tests/windows/runtime_failures.cpp twice:
tests/lean/runtime_failures.exe with the bootstrapper's pieces and
tests/full/runtime_failures.exe with the library's. Both must show the same
for every failure: std::string range and length errors, bad_alloc from new
and from an allocator, bad_array_new_length, vector's length and range
errors, a host exception, the library's message for a format that does not
fit, an exception copied through an exception_ptr, and terminate.

- A PE32+ build (wine64): every failure in a run of its own inside
  host::RunProgram, traced: the same report box (text with the offset left
  open, title, flags) and the same exit code from both; then the sequence
  run (each failure caught: its type and what(); then terminate).
- A PE32 build (the 32-bit loader under qemu-i386, which cannot start child
  processes and takes a minute or more per run): the sequence run only,
  once per variant.

Also that the full variant carries the library's terminate handler (its
text) and the lean one does not, so that the two really differ.

Needs wine64, and for PE32 builds what wine32.py names.
"""
import os
import re
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Checks  # noqa: E402
from wine32 import EXIT_CALLS, Wine32, missing  # noqa: E402
from wine_e2e import ROOT, TITLE, Wine, calls, relay_string, split_args  # noqa: E402

CASES = [
    "string_at", "string_substr", "string_length", "string_append_length", "vector_length",
    "vector_at", "new_bad_alloc", "allocator_bad_alloc", "allocator_array_length",
    "host_exception", "format_room", "copied_exception", "terminate",
]
# What some of them must show, whichever runtime: the report's class and
# message (the offset left open).
EXPECTED_REPORTS = {
    "string_length": ("Exception", "basic_string::_M_create."),
    "vector_length": ("Exception", "vector::reserve."),
    "string_at": ("Exception",
                  "basic_string::at: __n (which is 5) >= this->size() (which is 3)."),
    "new_bad_alloc": ("EOutOfMemory", "Zu wenig Arbeitsspeicher."),
    "allocator_bad_alloc": ("EOutOfMemory", "Zu wenig Arbeitsspeicher."),
    "host_exception": ("EWriteError", "Stream-Schreibfehler."),
}
# Printed by the library's terminate handler before it aborts.
LIBRARY_TERMINATE_TEXT = b"terminate called after throwing an instance of "
RELAY = "user32.MessageBoxW;" + EXIT_CALLS


def programs(build):
    return {v: os.path.join(build, "tests", v, "runtime_failures.exe") for v in ("lean", "full")}


def boxes(trace):
    """(text with the offset masked, title, flags) of every MessageBoxW."""
    found = []
    for args in calls(trace, "MessageBoxW"):
        a = split_args(args)
        text = re.sub(r" bei [0-9A-F]{8}\.", " bei ########.", relay_string(a[1]) or "")
        found.append((text, relay_string(a[2]), int(a[3].strip(), 16) & 0xFFFFFFFF))
    return found


def check_sequence(c, tag, seen):
    """seen: variant -> (exit code, stdout lines)."""
    lean, full = seen["lean"], seen["full"]
    c.equal(f"{tag} sequence: every failure in turn, then terminate",
            [line.split(":")[0] for line in lean[1] if re.match(r"\w+: ", line)],
            CASES)
    c.equal(f"{tag} sequence: the same types and texts as with the library's runtime",
            lean[1], full[1])
    c.check(f"{tag} sequence: each failure raised",
            not any("nothing raised" in line or "unknown" in line for line in lean[1]),
            repr(lean[1]))
    c.equal(f"{tag} sequence: terminate ends it with exit code 3, as with the library's",
            (lean[0], full[0]), (3, 3))


def check_pe32_plus(c, build, work):
    wine = Wine(os.path.join(work, "prefix"))
    c.check("PE32+: a fresh wine prefix is made", wine.boot())
    wine.trace_only(RELAY)
    exes = programs(build)
    for case in CASES:
        seen = {}
        for variant, exe in exes.items():
            result = wine.run([exe, case], timeout=120, env=wine.env(None, "+relay"))
            trace = result.stderr.decode("latin-1")
            seen[variant] = (result.returncode, boxes(trace))
        wine.settle()
        lean, full = seen["lean"], seen["full"]
        c.equal(f"PE32+ {case}: the same exit code and report as with the library's runtime",
                lean, full)
        expected_code = 3 if case == "terminate" else 1
        c.equal(f"PE32+ {case}: exit code", lean[0], expected_code)
        c.equal(f"PE32+ {case}: report boxes", len(lean[1]), 0 if case == "terminate" else 1)
        if case in EXPECTED_REPORTS and lean[1]:
            class_name, message = EXPECTED_REPORTS[case]
            c.equal(f"PE32+ {case}: the report", lean[1][0],
                    (f"Exception {class_name} in Modul runtime_failures.exe bei ########.\n"
                     f"{message}", TITLE, 0x2010))
    seen = {}
    for variant, exe in exes.items():
        result = wine.run([exe, "sequence"], timeout=120)
        seen[variant] = (result.returncode, result.stdout.decode("utf-8", "replace").splitlines())
    wine.settle()
    check_sequence(c, "PE32+", seen)


def check_pe32(c, build, work):
    for lack in missing():
        c.check(f"installed: {lack}", False)
    if c.failed:
        return
    wine = Wine32(os.path.join(work, "prefix"))
    c.check("PE32: a fresh wine prefix is made, with its 32-bit DLLs", wine.boot())
    wine.trace_only(EXIT_CALLS)
    seen = {}
    for variant, exe in programs(build).items():
        started = time.monotonic()
        result, trace = wine.traced32([exe, "sequence"], os.path.join(work, f"{variant}.trace"))
        wine.settle()
        print(f"      PE32 {variant} sequence run took {time.monotonic() - started:.0f} s",
              flush=True)
        seen[variant] = (wine.exit_code(result, trace),
                         result.stdout.decode("utf-8", "replace").splitlines())
    check_sequence(c, "PE32", seen)


def main():
    builds = [os.path.abspath(b) for b in sys.argv[1:]] or [
        os.path.join(ROOT, "build", "win32"), os.path.join(ROOT, "build", "win64")]
    c = Checks("runtime_failures")
    started = time.monotonic()
    for build in builds:
        exes = programs(build)
        c.built(exes.values(), ROOT)
        if not all(os.path.isfile(exe) for exe in exes.values()):
            continue
        with open(exes["full"], "rb") as f:
            c.check(f"{os.path.basename(build)}: the full variant holds the library's "
                    "terminate handler", LIBRARY_TERMINATE_TEXT in f.read())
        with open(exes["lean"], "rb") as f:
            c.check(f"{os.path.basename(build)}: the lean variant does not",
                    LIBRARY_TERMINATE_TEXT not in f.read())
        with open(exes["lean"], "rb") as f:
            pe32_plus = b"PE\0\0d\x86" in f.read(4096)
        work = os.path.join(build, "runtime-failures")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        (check_pe32_plus if pe32_plus else check_pe32)(c, build, work)
    print(f"      runtime failure tests took {time.monotonic() - started:.0f} s")
    c.finish()


if __name__ == "__main__":
    main()
