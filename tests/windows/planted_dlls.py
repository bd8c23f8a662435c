"""DLLs planted beside a program, as a stranger could leave them in a
download folder, and the check that none of them runs inside it.

    from planted_dlls import plant, overrides, check_not_loaded, check_loads
    program = plant(folder, marker_dll, program_exe)  # the program's copy
    env["WINEDLLOVERRIDES"] = overrides("mscoree,mshtml=")
    ... run the copy, with WINEDEBUG=+pid,+loaddll where check_loads is used ...
    check_not_loaded(c, run, folder)

marker_dll is tests/planted.dll of the same build: it records every process
that loads it in "<name>.dll.loaded" beside itself. Wine is told to prefer
a DLL found beside the program for each planted name (n,b), as Windows
does for every DLL that is not on its KnownDLLs list.
"""
import os
import re
import shutil

# The names that Windows programs are known to be attacked through, and
# every DLL outside KnownDLLs that Wine's +loaddll shows a shipped program
# loading: zlib1 and ucrtbase by Wine's msvcrt and bcrypt, win32u by user32.
PLANTED = ["bcrypt", "version", "uxtheme", "dwmapi", "cryptbase", "propsys", "ucrtbase",
           "win32u", "zlib1"]

# What the system takes from its own folder whatever lies beside the program
# (KnownDLLs), and what is no DLL of Windows that a program could be given
# in its place: kernelbase comes with kernel32 before the program's first
# instruction (Windows maps it with kernel32; Wine would look for it beside
# the program, so it cannot be planted here), ntdll is the loader itself,
# winex11.drv is Wine's display driver, loaded by its full path.
NOT_PLANTED = {
    "kernel32", "kernelbase", "ntdll", "msvcrt", "user32", "gdi32", "shell32", "advapi32",
    "sechost", "shcore", "shlwapi", "imm32", "ole32", "oleaut32", "combase", "rpcrt4",
    "comdlg32", "setupapi", "ws2_32", "nsi", "psapi", "normaliz", "winex11.drv",
}


def plant(folder, marker_dll, program):
    """Copies the program into a fresh folder beside a copy of the marker
    DLL under each planted name; the program's copy."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name in PLANTED:
        shutil.copyfile(marker_dll, os.path.join(folder, name + ".dll"))
    copy = os.path.join(folder, os.path.basename(program))
    shutil.copyfile(program, copy)
    return copy


def overrides(others=""):
    """WINEDLLOVERRIDES that prefers the planted DLLs, after the others."""
    planted = ",".join(PLANTED) + "=n,b"
    return f"{others};{planted}" if others else planted


def check_not_loaded(c, run, folder):
    """No process loaded a planted DLL: no marker file in the folder."""
    loaded = {}
    for entry in sorted(os.listdir(folder)):
        if entry.endswith(".loaded"):
            with open(os.path.join(folder, entry), "rb") as f:
                loaded[entry[:-len(".loaded")]] = f.read().decode("utf-16-le", "replace").split()
    c.equal(f"{run}: no DLL planted beside the program is loaded, by it or by the system for it",
            loaded, {})


def check_loads(c, run, trace, program_windows):
    """Every DLL that the program's own process loads (WINEDEBUG=+pid,+loaddll)
    is planted or taken from the system whatever lies beside the program, so
    that the planted names cover what the program loads."""
    pids = {m.group(1) for m in re.finditer(r'^([0-9a-f]+):[0-9a-f]+:trace:loaddll:\w+ Loaded '
                                            r'L"(.*?)"', trace, re.M)
            if m.group(2).replace("\\\\", "\\").lower() == program_windows.lower()}
    if not c.check(f"{run}: +loaddll shows the program's own process", len(pids) == 1,
                   repr(pids)):
        return
    pid = pids.pop()
    names = set()
    for m in re.finditer(r'^%s:[0-9a-f]+:trace:loaddll:\w+ Loaded L"(.*?)"' % pid, trace, re.M):
        name = m.group(1).replace("\\\\", "\\").rpartition("\\")[2].lower()
        if name.endswith(".dll"):
            name = name[:-4]
        if not name.endswith(".exe"):
            names.add(name)
    c.equal(f"{run}: every DLL that it loads outside KnownDLLs is among the planted ones",
            sorted(names - NOT_PLANTED - set(PLANTED)), [])
