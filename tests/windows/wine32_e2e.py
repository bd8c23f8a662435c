#!/usr/bin/python3
"""Runs the shipped 32-bit build, a PE32 program, under the 32-bit Wine
loader (see wine32.py) and checks what a user would see.

    /usr/bin/python3 tests/windows/wine32_e2e.py [build/win32]

In a fresh prefix under <build>/wine-test whose user's TEMP and TMP lie in
a folder whose name is outside Windows-1252 ("Łukasz Żółw"), three PE32
runs, each timed:

1. A success run, its Windows calls traced, from a folder where DLLs named
   like system DLLs lie beside the program, which Wine is told to prefer
   (planted_dlls.py): none of them is loaded; exit code 0; the ten payload
   files and Setup.exe in the staging folder under that very folder, byte
   for byte, and no best-fit lookalike folder; the trace shows GetTempPathW
   told 255, every file created with the wide call and its whole path,
   Setup.exe held for reading only from before ShellExecuteW until after it
   returned, and ShellExecuteW given "open", Setup.exe, "", the staging
   folder and SW_SHOW. The started program cannot start under this loader
   setup, so the trace is the witness of the launch.
2. The demo setup program (Setup.exe as expanded) run on its own in the
   staging folder: exit code 0, and its Setup.log names the folder and
   finds every file of Setup.lst.
3. A failure run, traced: a regular file stands where the staging folder
   should be; MessageBoxW shows the EFCreateError report with the whole
   path, its title and its flags, nothing is started, exit code 1.
"""
import filecmp
import os
import re
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Checks  # noqa: E402
from planted_dlls import check_not_loaded, plant  # noqa: E402
from wine32 import EXIT_CALLS, Wine32, missing  # noqa: E402
from wine_e2e import (PAYLOAD_FILES, RELAY, ROOT, ForeignUserTemp,  # noqa: E402
                      calls, check_payload, check_report_box, check_traced_files_and_launch,
                      create_error_report, low32, prefix_temp, split_args)


def timed(label, action):
    started = time.monotonic()
    result = action()
    print(f"      {label} took {time.monotonic() - started:.0f} s", flush=True)
    return result


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "win32"))
    exe = os.path.join(build, "bin", "Setup_Merlavox.exe")
    demo = os.path.join(build, "demo", "demo_setup.exe")
    c = Checks("wine32_e2e")
    for lack in missing():
        c.check(f"installed: {lack}", False)
    marker = os.path.join(build, "tests", "planted.dll")
    c.built([exe, demo, marker], ROOT)
    if c.failed:
        c.finish()

    work = os.path.join(build, "wine-test")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    wine = Wine32(os.path.join(work, "prefix"))
    started = time.monotonic()
    if not c.check("a fresh wine prefix is made, with its 32-bit DLLs",
                   timed("wineboot", wine.boot)):
        c.finish()

    temp_windows, temp = prefix_temp(c, wine)
    foreign = ForeignUserTemp(wine, temp_windows, temp)
    staging, staging_windows = foreign.staging, foreign.staging_windows
    wine.trace_only(RELAY + ";" + EXIT_CALLS)

    # 1. Success, traced, DLLs planted beside the program.
    run = "PE32 success run"
    planted = os.path.join(work, "Downloads")
    copy = plant(planted, marker, exe)
    result, trace = timed(run, lambda: wine.traced32([copy], os.path.join(work, "success.trace"),
                                                     planted=True))
    wine.settle()
    c.equal(f"{run}: exit code", wine.exit_code(result, trace), 0)
    check_not_loaded(c, run, planted)
    check_payload(c, run, staging, build)
    setup = os.path.join(staging, "Setup.exe")
    c.check(f"{run}: Setup.exe is identical to the demo setup program",
            os.path.isfile(setup) and filecmp.cmp(setup, demo, shallow=False))
    # Setup.log too when the started program got to run under this loader.
    c.equal(f"{run}: the staging folder holds the ten files and Setup.exe",
            sorted(n for n in os.listdir(staging) if n != "Setup.log")
            if os.path.isdir(staging) else None, sorted(PAYLOAD_FILES + ["Setup.exe"]))
    foreign.check_no_lookalike(c, run)
    temp_calls = list(re.finditer(r"^([0-9a-f]+):Call \w+\.GetTempPathW\((.*)\) ret=", trace,
                                  re.M))
    if c.check(f"{run}: GetTempPathW is called once, told a length of 255",
               len(temp_calls) == 1 and low32(split_args(temp_calls[0].group(2))[0]) == 255,
               repr([m.group(0) for m in temp_calls])):
        tid = temp_calls[0].group(1)
        own = "\n".join(l for l in trace.splitlines() if l.startswith(tid + ":"))
        check_traced_files_and_launch(c, run, own, staging_windows)

    # 2. The demo setup program on its own, where the launch would start it.
    run = "PE32 demo setup program"
    if not c.check(f"{run}: the staging folder that it runs in stands", os.path.isdir(staging)):
        c.finish()
    result, trace = timed(run, lambda: wine.traced32([setup], os.path.join(work, "demo.trace"),
                                                     cwd=staging))
    wine.settle()
    c.equal(f"{run}: exit code", wine.exit_code(result, trace), 0)
    log = os.path.join(staging, "Setup.log")
    lines = open(log, "rb").read().decode("utf-8", "replace").split("\r\n") \
        if os.path.isfile(log) else []
    c.equal(f"{run}: its Setup.log names the staging folder", lines[:1],
            [f"Folder={staging_windows}"])
    c.check(f"{run}: it finds every file that Setup.lst names",
            len(lines) > 2 and not any(l.endswith("=missing") for l in lines), repr(lines))

    # 3. A failure, traced: the staging folder cannot be made.
    run = "PE32 failed run"
    shutil.rmtree(staging)
    with open(staging, "wb") as f:
        f.write(b"in the way\r\n")
    result, trace = timed(run, lambda: wine.traced32([exe], os.path.join(work, "failed.trace")))
    wine.settle()
    c.equal(f"{run}: exit code", wine.exit_code(result, trace), 1)
    check_report_box(c, run, trace, create_error_report(staging_windows),
                     "the EFCreateError report for Merlavox.ex_, its path whole")
    c.check(f"{run}: no ShellExecuteW is called", not calls(trace, "ShellExecuteW"))
    with open(staging, "rb") as f:
        c.equal(f"{run}: the file in the way is left as it was", f.read(), b"in the way\r\n")

    print(f"      PE32 tests took {time.monotonic() - started:.0f} s")
    c.finish()


if __name__ == "__main__":
    main()
