#!/usr/bin/python3
"""Runs the 64-bit Windows build under wine64 where it must fail, and checks
that it never fails in silence and never stages in the wrong place.

    /usr/bin/python3 tests/windows/wine_failures_e2e.py [build/win64]

Everything happens in a fresh wine prefix under <build>/wine-failures,
always through /usr/lib/wine/wine64 and /usr/lib/wine/wineserver64: with
the 32-bit wine installed as well, /usr/bin/wine is a 32-bit loader that
cannot start the win64 build. The runs:

1. A copy of the bootstrapper whose Setup.ex_ resource is not a compressed
   file, with no Setup.exe in the staging folder: the expansion fails and
   nothing stands to be started, so the run ends through the report with
   the expansion's own exception (ELzrw1Exception, "NOT A COMPRESSED FILE")
   and exit code 1; ShellExecuteA is never called and no Setup.exe remains.
2. bcrypt.dll cannot be loaded (Wine told to load no DLL of that name), and
   bcrypt.dll lacks the entry points (tests/planted.dll in its place in the
   system folder, which exports nothing): the program loads it from the
   system folder when it first needs it, before it creates its first file,
   and ends through the report with EOSError naming the DLL, or the entry
   point and the DLL, and exit code 1; nothing is written or started.
2b. A staging folder stands already and everyone may write in it (unix mode
   0777, which Wine shows as Everyone with 0x1301ff): the run ends through
   the report, EInOutError "Verzeichnis "<folder>" kann nicht verwendet
   werden. Andere Benutzer dürfen darin schreiben.", exit code 1, with
   nothing written into the folder and nothing started.
3. The temporary folder (TEMP and TMP of the user's environment) is a path
   of more than 255 characters, and the current folder holds a folder
   "Inst-Setup_Merlavox". Nothing is ever staged in the current folder:
   either the files land in the long temporary folder's staging folder and
   the run ends with 0, or the run ends through the report, EInOutError
   "Temporäres Verzeichnis kann nicht ermittelt werden.", with exit code 1,
   nothing written into the long temporary folder and nothing started.
4. When run 3 ended in the report: the same on a virtual display, where
   the box really stands; tests/box_closer.exe reads its title and text and
   presses OK, and only then does the run end, with 1.

Needs wine64, pefile (package python3-pefile) and Xvfb (package xvfb).
"""
import os
import re
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Checks  # noqa: E402
from wine_e2e import (  # noqa: E402
    RELAY, ROOT, STAGING, TITLE, WINE64, WINESERVER64, Wine, calls, check_expanded_setup,
    check_payload, close_report_box, prefix_temp, read, relay_string, split_args,
    with_broken_setup_ex_)

NO_TEMP_FOLDER = "Tempor\u00e4res Verzeichnis kann nicht ermittelt werden."
OPEN_TO_OTHERS = "Andere Benutzer d\u00fcrfen darin schreiben."


def boxes(trace):
    """(text, title, flags) of every message box the trace shows."""
    found = []
    for function in ("MessageBoxA", "MessageBoxW"):
        for args in calls(trace, function):
            a = split_args(args)
            flags = int(a[3].strip(), 16) & 0xFFFFFFFF
            found.append((relay_string(a[1]), relay_string(a[2]), flags))
    return found


def launches(trace):
    return calls(trace, "ShellExecuteA") + calls(trace, "ShellExecuteW")


def report(class_name, message):
    """The report's text as a pattern, the offset left open."""
    return re.compile(r"Exception %s in Modul Setup_Merlavox\.exe bei [0-9A-F]{8}\.\n%s" %
                      (class_name, re.escape(message)))


def listing(folder):
    """Every path below the folder, relative to it, sorted."""
    out = []
    for base, dirs, files in os.walk(folder):
        for name in dirs + files:
            out.append(os.path.relpath(os.path.join(base, name), folder))
    return sorted(out)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "win64"))
    exe = os.path.join(build, "bin", "Setup_Merlavox.exe")
    closer = os.path.join(build, "tests", "box_closer.exe")
    c = Checks("wine_failures_e2e")
    for tool in (WINE64, WINESERVER64):
        c.check(f"{tool} is installed", os.path.exists(tool))
    c.check("Xvfb is installed", shutil.which("Xvfb") is not None)
    c.built([exe, closer, os.path.join(build, "tests", "planted.dll")], ROOT)
    if c.failed:
        c.finish()

    work = os.path.join(build, "wine-failures")
    shutil.rmtree(work, ignore_errors=True)
    prefix = os.path.join(work, "prefix")
    os.makedirs(work)
    wine = Wine(prefix)

    started = time.monotonic()
    c.check("a fresh wine prefix is made", wine.boot())
    wine.trace_only(RELAY)
    temp_windows, temp = prefix_temp(c, wine)
    staging = os.path.join(temp, STAGING)
    staging_windows = temp_windows.rstrip("\\") + "\\" + STAGING

    # 1. Setup.ex_ is no compressed file, and no Setup.exe stands.
    run = "run with a broken Setup.ex_"
    broken, broken_setup_ex_ = with_broken_setup_ex_(exe, os.path.join(work, "broken"))
    if c.check(f"{run}: a copy with Setup.ex_'s signature patched is made", broken is not None):
        result, trace = wine.traced([broken], os.path.join(work, "broken-run.trace"))
        wine.settle()
        c.equal(f"{run}: exit code", result.returncode, 1)
        check_payload(c, run, staging, build, broken_setup_ex_)
        seen = boxes(trace)
        pattern = report("ELzrw1Exception",
                         f"Lzrw1 : {staging_windows}\\Setup.ex_ : NOT A COMPRESSED FILE !.")
        if c.check(f"{run}: one message box", len(seen) == 1, repr(seen)):
            text, title, flags = seen[0]
            c.check(f"{run}: it shows the expansion's own exception and message",
                    pattern.fullmatch(text or "") is not None, repr(text))
            c.equal(f"{run}: its title", title, TITLE)
            c.equal(f"{run}: its flags are MB_OK | MB_ICONERROR | MB_TASKMODAL", flags, 0x2010)
        c.equal(f"{run}: nothing is started", launches(trace), [])
        c.check(f"{run}: no Setup.exe remains", not os.path.lexists(os.path.join(staging,
                                                                                 "Setup.exe")))

    # 2. A system DLL that cannot be loaded, or that lacks an entry point.
    system_bcrypt = os.path.join(prefix, "drive_c", "windows", "system32", "bcrypt.dll")
    saved_bcrypt = read(system_bcrypt)
    no_entry_points = os.path.join(build, "tests", "planted.dll")
    head = r"Exception EOSError in Modul Setup_Merlavox\.exe bei [0-9A-F]{8}\.\n"
    for run, override, stand_in, message in [
            ("run without bcrypt.dll", "bcrypt=", None,
             r'Bibliothek "bcrypt\.dll" kann nicht geladen werden\. [^\n]*[^.\s]\.'),
            ("run with a bcrypt.dll that lacks its entry points", "bcrypt=n", no_entry_points,
             r'Funktion "BCryptOpenAlgorithmProvider" wurde in der Bibliothek "bcrypt\.dll" '
             r'nicht gefunden\.')]:
        shutil.rmtree(staging, ignore_errors=True)
        if stand_in:
            shutil.copyfile(stand_in, system_bcrypt)
        env = wine.env(None, "+relay")
        env["WINEDLLOVERRIDES"] += ";" + override
        result = wine.run([exe], timeout=120, env=env)
        trace = result.stderr.decode("latin-1")
        wine.settle()
        with open(system_bcrypt, "wb") as f:
            f.write(saved_bcrypt)
        c.equal(f"{run}: exit code", result.returncode, 1)
        seen = boxes(trace)
        if c.check(f"{run}: one message box", len(seen) == 1, repr(seen)):
            text, title, flags = seen[0]
            c.check(f"{run}: it shows EOSError naming what is missing",
                    re.fullmatch(head + message, text or "") is not None, repr(text))
            c.equal(f"{run}: its title and flags", (title, flags), (TITLE, 0x2010))
        c.equal(f"{run}: nothing is written",
                listing(staging) if os.path.isdir(staging) else [], [])
        c.equal(f"{run}: nothing is started", launches(trace), [])

    # 2b. A staging folder that stands already and that everyone may write.
    run = "run with a staging folder that everyone may write"
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)
    with open(os.path.join(staging, "Notiz.txt"), "wb") as f:
        f.write(b"left by someone\r\n")
    os.chmod(staging, 0o777)
    result, trace = wine.traced([exe], os.path.join(work, "open-folder-run.trace"))
    wine.settle()
    c.equal(f"{run}: exit code", result.returncode, 1)
    seen = boxes(trace)
    if c.check(f"{run}: one message box", len(seen) == 1, repr(seen)):
        text, title, flags = seen[0]
        pattern = report("EInOutError", f'Verzeichnis "{staging_windows}" kann nicht verwendet '
                         f"werden. {OPEN_TO_OTHERS}")
        c.check(f"{run}: it refuses the folder that others may write",
                pattern.fullmatch(text or "") is not None, repr(text))
        c.equal(f"{run}: its title", title, TITLE)
    c.equal(f"{run}: nothing is written into the folder", listing(staging), ["Notiz.txt"])
    c.equal(f"{run}: nothing is started", launches(trace), [])
    shutil.rmtree(staging)

    # 3. A temporary folder path longer than 255 characters, and a folder of
    # the staging folder's name in the current folder.
    run = "run with a long temporary folder"
    parts = ["Ein recht langer Ordnername %02d" % i for i in range(1, 10)]
    long_temp_windows = temp_windows.rstrip("\\") + "\\" + "\\".join(parts)
    long_temp = os.path.join(temp, *parts)
    os.makedirs(long_temp)
    c.check(f"{run}: the path has more than 255 characters", len(long_temp_windows) > 255,
            str(len(long_temp_windows)))
    downloads = os.path.join(work, "Downloads")
    os.makedirs(os.path.join(downloads, STAGING))
    wine.set_temp(long_temp_windows)
    c.equal(f"{run}: the prefix's TEMP is the long path",
            wine.text(["cmd", "/c", "echo %TEMP%"]), long_temp_windows)

    result = wine.run([exe], timeout=120, env=wine.env(None, "+relay"), cwd=downloads)
    trace = result.stderr.decode("latin-1")
    with open(os.path.join(work, "long-temp-run.trace"), "w", encoding="latin-1") as f:
        f.write(trace)
    wine.settle()
    c.equal(f"{run}: nothing is staged in the current folder", listing(downloads), [STAGING])
    long_staging = os.path.join(long_temp, STAGING)
    reported = result.returncode == 1
    if result.returncode == 0:
        # A host that takes long paths stages in the long folder itself.
        check_payload(c, run, long_staging, build)
        check_expanded_setup(c, run, long_staging, build)
        c.equal(f"{run}: no message box", boxes(trace), [])
    else:
        c.equal(f"{run}: exit code (0 or 1)", result.returncode, 1)
        seen = boxes(trace)
        if c.check(f"{run}: one message box", len(seen) == 1, repr(seen)):
            text, title, flags = seen[0]
            c.check(f"{run}: it says that the temporary folder cannot be determined",
                    report("EInOutError", NO_TEMP_FOLDER).fullmatch(text or "") is not None,
                    repr(text))
            c.equal(f"{run}: its title", title, TITLE)
        c.equal(f"{run}: nothing is written into the long temporary folder", listing(long_temp),
                [])
        c.equal(f"{run}: nothing is started", launches(trace), [])

    # 4. The same report on a display: the box stands until OK is pressed.
    run = "run with a long temporary folder, on a display"
    if reported:
        seen, code = close_report_box(wine, exe, closer, cwd=downloads)
        c.equal(f"{run}: the box stands", seen.get("box"), "present")
        c.equal(f"{run}: its title", seen.get("box_title"), TITLE)
        raw = (seen.get("box_text") or "").replace("\\\\", "\\")
        text = re.sub(r"\\x([0-9A-F]{2})", lambda h: chr(int(h.group(1), 16)), raw)
        text = text.encode("latin-1").decode("cp1252")
        c.check(f"{run}: its text says that the temporary folder cannot be determined",
                report("EInOutError", NO_TEMP_FOLDER).fullmatch(text) is not None, repr(text))
        c.equal(f"{run}: exit code once OK is pressed", code, 1)
        c.equal(f"{run}: nothing is staged in the current folder", listing(downloads), [STAGING])
        c.equal(f"{run}: nothing is written into the long temporary folder", listing(long_temp),
                [])

    print(f"      wine failure tests took {time.monotonic() - started:.0f} s")
    c.finish()


if __name__ == "__main__":
    main()
