#!/usr/bin/python3
"""Runs the 64-bit Windows build under wine64 and checks what a user would see.

    /usr/bin/python3 tests/windows/wine_e2e.py [build/win64]

Everything happens in a fresh wine prefix under <build>/wine-test, made by
this script with wineboot. Wine is started as /usr/lib/wine/wine64: with
wine32 installed, /usr/bin/wine is the 32-bit loader (see wine32.py for the
PE32 build). Fifteen runs:

1. First run, without a display, from a folder where DLLs named like system
   DLLs lie beside the program (planted_dlls.py), which Wine is told to
   prefer: none of them is loaded, every DLL that the process loads
   (+loaddll) is planted or one that the system always serves itself;
   exit code 0; the ten payload files in the
   staging folder under the folder that GetTempPathW reports, byte for byte;
   Setup.exe identical to the demo setup program; the setup program started
   in the staging folder (its Setup.log appears there, naming that folder).
   The staging folder that the run made is private: read back through the
   API (tests/folder_access.exe), it belongs to the prefix's user and its
   access list has no entry for Everyone, Users or Authenticated Users; its
   unix mode lets neither group nor others write.
   hzl.exe checks Setup.ex_ among the same planted DLLs: "ok", exit 0, none
   of them loaded.
2. Second run, on a virtual display (Xvfb), with the Windows calls traced
   (WINEDEBUG=+relay, narrowed by RelayInclude), over the first run's
   folder made readable for everyone (mode 0755, as folders were made
   before they were private: Everyone may read and traverse, 0x1200a9),
   which is no reason to refuse it: the payload files and
   Setup.exe are replaced, a foreign file stays; the trace shows the
   arguments of GetTempPathW, CreateFileW and ShellExecuteW, Setup.exe held
   for reading only from before the launch call until after it returned,
   and the hidden application window, created without WS_VISIBLE,
   captioned with the title, never shown, destroyed at the end.
3. This installer's own Setup.exe, still running from an earlier run
   (tests/hold_running.exe keeps it started but suspended), cannot be
   replaced: the run finds it running before it writes anything, expands
   its own Setup.ex_ into a comparison with it, finds the same bytes,
   writes the ten files, holds and starts the Setup.exe that stands there,
   unchanged, and ends with 0.
3b. Another installer, packed by merlavox-pack from the same stub, whose
   Setup.exe is the demo setup program with a few bytes appended and whose
   Setup.lst is its own, run while the first one's setup program runs:
   the EInOutError report that another setup program runs from the
   folder, exit code 1, no file created, nothing of the first one's
   overwritten, nothing started.
4. A copy of the bootstrapper whose Setup.ex_ resource is not a compressed
   file (its signature patched): the expansion creates Setup.exe, fails and
   deletes it, taking a stale Setup.exe with it; with no Setup.exe to hold
   nothing is started, and the run ends through the report with the
   expansion's own exception (ELzrw1Exception, NOT A COMPRESSED FILE) and 1.
5. TEMP and TMP in a user folder whose name lies outside Windows-1252
   ("Łukasz Żółw"): the files land in that very folder and the setup
   program runs there. tests/hold_watch.exe runs the bootstrapper as a
   debuggee, stops it on entering ShellExecuteW and finds that another
   process may read Setup.exe but not write, rename or delete it, nor
   rename the staging folder, which the bootstrapper holds; after the run
   it may rename Setup.exe again.
6. hold_watch.exe changes one byte of Setup.exe as the bootstrapper takes
   its hold, in the moment between writing and holding: the bootstrapper
   finds that the file is not what it wrote, starts nothing and says so:
   the EInOutError report naming Setup.exe, exit code 1.
   Then hold_watch.exe holds Setup.exe open for writing through a whole
   run: the expansion cannot replace it, nothing is started, and the run
   ends through the report with the expansion's failure, exit code 1.
6c. hold_watch.exe changes one byte of Setup.ex_ as the expansion opens
   it: the refused launch's report naming Setup.exe, exit code 1, no
   Setup.exe made of the changed bytes, nothing started.
6d. Two runs at once: hold_watch.exe stops the first at its launch and runs
   the program again: the second ends with 1 (the folder is in use), the
   first goes on and ends with 0, and its lock file is gone afterwards.
6e. An installer packed by merlavox-pack whose Setup.exe is a program for
   another machine (ARM64): ShellExecuteW fails, and the run ends through
   the EOSError report naming Setup.exe with the system's text, exit 1.
7. The staging folder is a link to another folder (a junction or symbolic
   link made by tests/make_link.exe where wine can, else a unix symbolic
   link, which wine reports as a reparse point): the EInOutError report
   naming the folder, exit code 1, nothing written through the link.
8. A failure without a display: a regular file stands where the staging
   folder should be. The trace shows MessageBoxW with the report's text,
   title and flags; the exit code is 1 and nothing is started. Without a
   display wine cannot make the box's window, so MessageBoxW returns at
   once: the run cannot hang, and the relay trace is the witness.
9. The same failure on the virtual display: the box really stands, and
   tests/box_closer.exe (built with the win64 preset) reads its title and
   text, finds the application's hidden window disabled behind the
   task-modal box and presses OK; only then does the run end, with 1.

A read-only Setup.exe would not do for run 3: wine turns the read-only
attribute into missing write permissions, which root does not heed, so
CREATE_ALWAYS replaces the file anyway when the tests run as root.

Needs wine64, pefile (package python3-pefile), and Xvfb (package xvfb) for
runs 2 and 9.
"""
import filecmp
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time

import pefile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Checks  # noqa: E402
from planted_dlls import check_loads, check_not_loaded, overrides, plant  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PAYLOAD_FILES = [
    "Merlavox.ex_", "Merlavox.ch_", "Liesmich.txt", "TrickTip.tx_", "Vertrag.txt",
    "eztw32.DL_", "Beispiel.dbmvx", "gdiplus.dl_", "Setup.ex_", "Setup.lst",
]
STAGING = "Inst-Setup_Merlavox"
TITLE = "Anwendungsfehler"

# Only these calls are traced, so the trace stays small.
RELAY = ";".join([
    "kernel32.GetTempPathW", "kernelbase.GetTempPathW",
    "kernel32.CreateFileW", "kernelbase.CreateFileW",
    "kernel32.DeleteFileW", "kernelbase.DeleteFileW",
    "kernel32.CloseHandle", "kernelbase.CloseHandle",
    "user32.CreateWindowExW", "user32.SetWindowTextW", "user32.ShowWindow",
    "user32.DestroyWindow", "user32.MessageBoxA", "user32.MessageBoxW",
    "shell32.ShellExecuteA", "shell32.ShellExecuteW",
])

GENERIC_READ, GENERIC_WRITE = 0x80000000, 0x40000000
FILE_SHARE_READ = 1
CREATE_ALWAYS, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL = 2, 3, 0x80
WS_VISIBLE = 0x10000000
INVALID_HANDLE_VALUE = 0xFFFFFFFFFFFFFFFF
# Appended to the demo setup program to tell an old Setup.exe from one that
# the expansion writes.
OLD_SETUP_TAG = b"\0earlier run's Setup.exe\0"
# A user folder whose name lies outside Windows-1252: the ANSI calls would
# reach a best-fit lookalike ("Lukasz Zolw") instead.
FOREIGN_USER = "\u0141ukasz \u017b\u00f3\u0142w"
WINE64 = "/usr/lib/wine/wine64"
WINESERVER64 = "/usr/lib/wine/wineserver64"


class Wine:
    """The 64-bit loader by its own path: once wine32 is installed,
    /usr/bin/wine is the 32-bit one, which cannot run here by itself."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.wine = WINE64 if os.path.exists(WINE64) else shutil.which("wine64")
        self.wineserver = WINESERVER64 if os.path.exists(WINESERVER64) else \
            shutil.which("wineserver")

    def env(self, display=None, debug="-all", planted=False):
        """planted: Wine prefers the DLLs planted beside the program
        (planted_dlls.py)."""
        env = dict(os.environ)
        for var in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(var, None)
        if display:
            env["DISPLAY"] = display
        # No prompts to install Mono or Gecko into the new prefix.
        dll_overrides = "mscoree,mshtml="
        env.update(WINEPREFIX=self.prefix, WINEARCH="win64", WINEDEBUG=debug,
                   WINEDLLOVERRIDES=overrides(dll_overrides) if planted else dll_overrides,
                   # Command lines and output in UTF-8, whatever the caller's
                   # locale; Windows' ANSI code page stays 1252.
                   LC_ALL="C.UTF-8")
        return env

    def boot(self):
        """Makes the prefix; True when wineboot succeeded."""
        result = self.run(["wineboot", "-i"], timeout=300)
        self.settle()
        return result.returncode == 0

    def set_temp(self, folder_windows):
        """Points TEMP and TMP of the prefix's user at the folder."""
        for var in ("TEMP", "TMP"):
            self.run(["reg", "add", r"HKCU\Environment", "/v", var, "/t", "REG_SZ", "/d",
                      folder_windows, "/f"], timeout=60)
        self.settle()

    def trace_only(self, functions):
        """Narrows +relay to the functions, so the trace stays small."""
        self.run(["reg", "add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude", "/t",
                  "REG_SZ", "/d", functions, "/f"], timeout=60)
        self.settle()

    def temp_folder(self):
        """(Windows path, unix path) of the folder that GetTempPathW reports:
        TMP, else TEMP, of the prefix's environment."""
        temp_windows = ""
        for var in ("TMP", "TEMP"):
            value = self.text(["cmd", "/c", f"echo %{var}%"])
            if value and value != f"%{var}%":
                temp_windows = value
                break
        temp = self.text(["winepath", "-u", temp_windows]) if temp_windows else ""
        return temp_windows, temp

    def run(self, args, timeout, **kw):
        env = kw.pop("env", None) or self.env()
        return subprocess.run([self.wine] + args, env=env, timeout=timeout,
                              stdin=subprocess.DEVNULL, capture_output=True, **kw)

    def traced(self, args, trace_file, display=None):
        """Runs with every Windows call relayed to stderr; the result, the
        trace as text, and the trace kept in trace_file for a look later."""
        result = self.run(args, timeout=120, env=self.env(display, "+relay"))
        trace = result.stderr.decode("latin-1")
        with open(trace_file, "w", encoding="latin-1") as f:
            f.write(trace)
        return result, trace

    def settle(self):
        """Waits until every process of the prefix (the started setup
        program too) has ended and the wine server with them."""
        try:
            subprocess.run([self.wineserver, "-w"], env=self.env(), timeout=90)
        except subprocess.TimeoutExpired:
            subprocess.run([self.wineserver, "-k"], env=self.env(), timeout=30)

    def text(self, args, timeout=60):
        out = self.run(args, timeout).stdout.decode("utf-8", "replace")
        return out.strip()


class VirtualDisplay:
    """An Xvfb server of our own, on a display number it picks itself."""

    def __init__(self):
        self.process = None
        self.name = None

    def __enter__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0",
             "1024x768x24"], pass_fds=[write_end], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        self.name = f":{number}" if number else None
        return self

    def __exit__(self, *exc):
        if self.process:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()


def calls(trace, function):
    """The argument texts of every traced call of the function, in order."""
    return [m.group(2) for m in re.finditer(
        r"^([0-9a-f]+):Call (?:\w+)\.%s\((.*)\) ret=[0-9a-f]+$" % function, trace, re.M)]


WIDE_ESCAPES = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}


def wide_text(text):
    """Undoes the relay's escapes in a wide string: \\n and the like, and
    \\XXXX (four hex digits) for every character outside printable ASCII."""
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            if text[i + 1] in WIDE_ESCAPES:
                out.append(WIDE_ESCAPES[text[i + 1]])
                i += 2
                continue
            code = text[i + 1:i + 5]
            if re.fullmatch(r"[0-9a-f]{4}", code):
                out.append(chr(int(code, 16)))
                i += 5
                continue
        out.append(text[i])
        i += 1
    return "".join(out)


def relay_string(arg):
    """The text of a relay argument such as 140029541 "open" or
    140029541 L"open"; None for a null pointer."""
    m = re.fullmatch(r'[0-9a-f]+ (L?)"(.*)"', arg.strip())
    if not m:
        return None
    if m.group(1):
        return wide_text(m.group(2))
    return m.group(2).encode("latin-1").decode("unicode_escape")


def split_args(text):
    """Splits a relay argument list at the commas outside quoted strings."""
    args, current, quoted, escaped = [], "", False, False
    for ch in text:
        if escaped:
            current += ch
            escaped = False
        elif ch == "\\" and quoted:
            current += ch
            escaped = True
        elif ch == '"':
            current += ch
            quoted = not quoted
        elif ch == "," and not quoted:
            args.append(current)
            current = ""
        else:
            current += ch
    args.append(current)
    return args


def returns(trace, function):
    """(argument text, return value) of every traced call of the function
    that returned, in order; each Ret is paired with the open Call of the
    same thread and name."""
    line = re.compile(r"^([0-9a-f]+):(?:Call (\w+)\.(\w+)\((.*)\) ret=[0-9a-f]+"
                      r"|Ret  (\w+)\.(\w+)\(\) retval=([0-9a-f]+) ret=[0-9a-f]+)$", re.M)
    open_calls, done = {}, []
    for m in line.finditer(trace):
        tid = m.group(1)
        if m.group(2):
            key = (tid, m.group(2).lower(), m.group(3))
            open_calls.setdefault(key, []).append(m.group(4))
        else:
            key = (tid, m.group(5).lower(), m.group(6))
            if open_calls.get(key):
                args = open_calls[key].pop()
                if m.group(6) == function:
                    done.append((args, int(m.group(7), 16)))
    return done


def calls_on(trace, function, path):
    """The return values of the traced calls of the function whose first
    argument is the path."""
    return [ret for args, ret in returns(trace, function)
            if relay_string(split_args(args)[0]) == path]


def low32(arg):
    """An integer argument: relay64 prints whole registers, the callee sees 32 bits."""
    return int(arg.strip().split()[0], 16) & 0xFFFFFFFF


def wait_for(path, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.isfile(path) and os.path.getsize(path) > 0:
            return True
        time.sleep(0.5)
    return False


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check_payload(c, run, staging, build, setup_ex_=None):
    """The ten payload files as the payload folder has them; setup_ex_, when
    given, is what the executable carries for Setup.ex_ instead."""
    for name in PAYLOAD_FILES:
        path = os.path.join(staging, name)
        if name == "Setup.ex_" and setup_ex_ is not None:
            c.check(f"{run}: {name} holds the bytes that the executable carries",
                    os.path.isfile(path) and read(path) == setup_ex_)
            continue
        c.check(f"{run}: {name} is byte-identical to payload/{name}",
                os.path.isfile(path) and
                filecmp.cmp(path, os.path.join(build, "payload", name), shallow=False))


def check_expanded_setup(c, run, staging, build):
    setup = os.path.join(staging, "Setup.exe")
    c.check(f"{run}: Setup.exe is identical to the demo setup program",
            os.path.isfile(setup) and
            filecmp.cmp(setup, os.path.join(build, "demo", "demo_setup.exe"), shallow=False))


def check_setup_log(c, run, staging, staging_windows):
    log = os.path.join(staging, "Setup.log")
    if not c.check(f"{run}: the started setup program wrote Setup.log into the staging folder",
                   wait_for(log, 30)):
        return
    with open(log, "rb") as f:
        lines = f.read().decode("utf-8", "replace").split("\r\n")
    c.equal(f"{run}: the setup program's working folder was the staging folder",
            lines[0], f"Folder={staging_windows}")
    c.check(f"{run}: the setup program found every file that Setup.lst names",
            len(lines) > 2 and not any(l.endswith("=missing") for l in lines), repr(lines))


class ForeignUserTemp:
    """TEMP and TMP of the prefix moved into a user folder whose name lies
    outside Windows-1252, beside the prefix's own user folder; its staging
    folder's unix and Windows paths."""

    def __init__(self, wine, temp_windows, temp):
        self.users = os.path.dirname(os.path.dirname(temp))
        self.users_before = sorted(os.listdir(self.users))
        users_windows = temp_windows.rstrip("\\").rpartition("\\")[0].rpartition("\\")[0]
        self.temp_windows = users_windows + "\\" + FOREIGN_USER + "\\Temp"
        self.staging = os.path.join(self.users, FOREIGN_USER, "Temp", STAGING)
        self.staging_windows = self.temp_windows + "\\" + STAGING
        wine.set_temp(self.temp_windows)

    def check_no_lookalike(self, c, run):
        c.equal(f"{run}: no other folder is made beside the user's (no best-fit lookalike)",
                sorted(os.listdir(self.users)), sorted(self.users_before + [FOREIGN_USER]))


def check_traced_files_and_launch(c, run, own, staging_windows):
    """What the bootstrapper's own thread (its trace lines) did with the
    files, and its launch: every path whole, as wide text, and Setup.exe
    held for reading only from before the launch call until it returned."""
    opens = {}
    for a in calls(own, "CreateFileW"):
        a = split_args(a)
        path = relay_string(a[0]) or ""
        folder, _, name = path.rpartition("\\")
        if folder == staging_windows:
            opens.setdefault(name, []).append(tuple(low32(x) for x in a[1:]))
    create = (GENERIC_READ | GENERIC_WRITE, 0, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0)
    hold = (GENERIC_READ, FILE_SHARE_READ, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0)
    c.check(f"{run}: each payload file is created once in the staging folder: read/write, "
            "share 0, CREATE_ALWAYS",
            all(opens.get(n, [None])[0] == create for n in PAYLOAD_FILES) and
            all(len(opens.get(n, [])) == (2 if n == "Setup.ex_" else 1)
                for n in PAYLOAD_FILES), repr(opens))
    c.equal(f"{run}: Setup.ex_ is opened to read: GENERIC_READ, share 0, OPEN_EXISTING",
            opens.get("Setup.ex_", [None, None])[1:],
            [(GENERIC_READ, 0, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0)])
    # Before anything is written: whether a program that runs holds Setup.exe.
    probe = (GENERIC_WRITE, 7, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0)
    c.equal(f"{run}: Setup.exe is asked for writing, sharing all, to find a running program; "
            "then created like the payload files, then held: GENERIC_READ, share "
            "FILE_SHARE_READ only, OPEN_EXISTING", opens.get("Setup.exe"), [probe, create, hold])

    launches = [split_args(a) for a in calls(own, "ShellExecuteW")]
    seen = None
    if len(launches) == 1:
        a = launches[0]
        seen = (low32(a[0]), relay_string(a[1]), relay_string(a[2]), relay_string(a[3]),
                relay_string(a[4]), low32(a[5]))
    c.equal(f"{run}: ShellExecuteW(0, \"open\", Setup.exe, \"\", staging folder, SW_SHOW)",
            seen, (0, "open", staging_windows + "\\Setup.exe", "", staging_windows, 5))

    # The hold's handle, and where its open, the launch and its close stand.
    setup = staging_windows + "\\Setup.exe"
    held = [ret for args, ret in returns(own, "CreateFileW")
            if relay_string(split_args(args)[0]) == setup and
            low32(split_args(args)[1]) == GENERIC_READ]
    lines = own.splitlines()

    def first(pattern, after=0):
        for i in range(after, len(lines)):
            if re.search(pattern, lines[i]):
                return i
        return None

    if c.check(f"{run}: the hold on Setup.exe is taken", len(held) == 1 and
               held[0] != INVALID_HANDLE_VALUE, repr(held)):
        handle = held[0] & 0xFFFFFFFF
        opened = None
        for i, line in enumerate(lines):
            m = re.search(r"Call \w+\.CreateFileW\((.*)\) ret=", line)
            if m:
                a = split_args(m.group(1))
                if relay_string(a[0]) == setup and low32(a[1]) == GENERIC_READ:
                    opened = i
                    break
        launch = first(r"Call shell32\.ShellExecuteW\(", opened or 0)
        returned = first(r"Ret  shell32\.ShellExecuteW\(", launch or 0)
        closed = None
        for i in range(returned or 0, len(lines)):
            m = re.search(r"Call \w+\.CloseHandle\(([0-9a-f]+)\)", lines[i])
            if m and int(m.group(1), 16) & 0xFFFFFFFF == handle:
                closed = i
                break
        c.check(f"{run}: Setup.exe is held before the launch call and let go after it returned",
                None not in (opened, launch, returned, closed), repr((opened, launch, returned,
                                                                      closed)))


def windows_path(path):
    """The Windows path under which Wine shows a unix path (drive Z:)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def hold_watch(wine, watcher, mode, exe, setup_windows):
    """Runs tests/hold_watch.exe in the given mode over the bootstrapper and
    returns what it reported, as a dict of its key=value lines."""
    result = wine.run([watcher, mode, exe, setup_windows], timeout=180)
    wine.settle()
    seen = dict(line.split("=", 1) for line in
                result.stdout.decode("utf-8", "replace").splitlines() if "=" in line)
    print("      hold_watch: " + repr(seen))
    return seen


def check_refused_launch(c, run, seen, setup_windows):
    """What hold_watch.exe saw of a launch refused: the EInOutError report
    naming Setup.exe in the box, no ShellExecuteW and exit code 1."""
    refused = re.compile(
        r'Exception EInOutError in Modul Setup_Merlavox\.exe bei [0-9A-F]{8}\.\\n'
        r'Datei "%s" kann nicht gestartet werden\. Sie wurde ver\u00e4ndert oder wird von '
        r'einem anderen Prozess verwendet\.' % re.escape(setup_windows))
    c.check(f"{run}: the box shows the EInOutError report naming Setup.exe",
            refused.fullmatch(seen.get("box_text", "")) is not None, repr(seen.get("box_text")))
    c.equal(f"{run}: the box's title", seen.get("box_title"), TITLE)
    c.equal(f"{run}: nothing is started: no ShellExecuteW", seen.get("stopped"), "no")
    c.equal(f"{run}: exit code", seen.get("exit_code"), "1")


# Accounts that stand for other users: Everyone, Users, Authenticated Users.
OTHERS = ("S-1-1-0", "S-1-5-32-545", "S-1-5-11")


def folder_security(wine, reader, folder_windows):
    """The folder's owner, its access list's entries [type, flags, mask,
    SID] and folder_access.exe's output; None and [] when it could not
    read them."""
    result = wine.run([reader, folder_windows], timeout=60)
    out = result.stdout.decode("utf-8", "replace")
    print("      folder_access: " + " ".join(out.split()))
    seen = [line.split("=", 1) for line in out.splitlines() if "=" in line]
    owner = next((value for key, value in seen if key == "owner"), None)
    entries = [value.split(",") for key, value in seen if key == "ace"]
    if result.returncode != 0:
        return None, [], out
    return owner, entries, out


def check_private_folder(c, run, wine, reader, staging, staging_windows):
    """The staging folder's owner and access list read back through the
    API, and the unix mode that Wine made of them."""
    owner, entries, out = folder_security(wine, reader, staging_windows)
    if not c.check(f"{run}: the staging folder's owner and access list are read back",
                   owner and entries, out):
        return
    c.check(f"{run}: the staging folder belongs to the prefix's user",
            owner.startswith("S-1-5-21-") and any(e[3] == owner for e in entries), out)
    c.equal(f"{run}: its access list has no entry for Everyone, Users or Authenticated Users",
            [e for e in entries if e[3] in OTHERS], [])
    mode = os.stat(staging).st_mode & 0o777
    c.check(f"{run}: its unix mode lets neither group nor others write", not mode & 0o022,
            oct(mode))


def create_error_report(staging_windows):
    """The fatal-error report for a staging folder that cannot be made."""
    return re.compile(
        r'Exception EFCreateError in Modul Setup_Merlavox\.exe bei [0-9A-F]{8}\.\n'
        r'Datei "%s" kann nicht erstellt werden\. [^\n]*[^.\s]\.' %
        re.escape(staging_windows + "\\Merlavox.ex_"))


def prefix_temp(c, wine):
    """(Windows path, unix path) of the prefix's temporary folder; the
    script ends when it cannot be found."""
    temp_windows, temp = wine.temp_folder()
    if not c.check(f"the prefix's temporary folder {temp_windows!r} is found",
                   bool(temp) and os.path.isdir(temp), f"unix path {temp!r}"):
        c.finish()
    return temp_windows, temp


def close_report_box(wine, exe, closer, cwd=None):
    """Runs the program on a virtual display, where the report's box really
    stands, and has box_closer.exe read the box and press OK. What the
    closer saw (name=value), and the program's exit code (None when it did
    not end)."""
    with VirtualDisplay() as display:
        env = wine.env(display.name)
        program = subprocess.Popen([wine.wine, exe], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        box = None
        try:
            box = wine.run([closer, TITLE, "TApplication", "60"], timeout=120, env=env)
            code = program.wait(timeout=60)
        except subprocess.TimeoutExpired:
            program.kill()
            code = None
        wine.settle()
    out = box.stdout.decode("latin-1") if box else ""
    seen = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    print("      box_closer: " + repr(seen))
    return seen, code


def check_report_box(c, run, trace, report, what):
    """One MessageBoxW with the report's text, title and flags, and no launch."""
    boxes = [split_args(a) for a in calls(trace, "MessageBoxW")]
    if c.check(f"{run}: MessageBoxW is called once", len(boxes) == 1, repr(boxes)):
        owner, text, title, flags = boxes[0]
        c.equal(f"{run}: the box has no owner window", low32(owner), 0)
        c.check(f"{run}: the box shows {what}",
                report.fullmatch(relay_string(text) or "") is not None, relay_string(text))
        c.equal(f"{run}: the box's title", relay_string(title), TITLE)
        c.equal(f"{run}: the box's flags are MB_OK | MB_ICONERROR | MB_TASKMODAL",
                low32(flags), 0x2010)
    c.check(f"{run}: nothing is started",
            not calls(trace, "ShellExecuteW") and not calls(trace, "ShellExecuteA"))


class RunningProgram:
    """A program started suspended by hold_running.exe: to Windows it is
    running, so its file cannot be replaced, yet it does nothing. It is
    ended when the block is left, and at the latest after the seconds."""

    def __init__(self, wine, holder, program_windows, seconds=120):
        self.command = [wine.wine, holder, program_windows, "C:\\", str(seconds)]
        self.env = wine.env()
        self.process = None
        self.started = ""
        self.ended = ""

    def __enter__(self):
        self.process = subprocess.Popen(self.command, env=self.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.started = self._line(60)
        return self

    def _line(self, seconds):
        ready, _, _ = select.select([self.process.stdout], [], [], seconds)
        return self.process.stdout.readline().decode("latin-1").strip() if ready else ""

    def __exit__(self, *exc):
        try:
            self.process.stdin.write(b"\n")
            self.process.stdin.close()
        except OSError:
            pass
        self.ended = self._line(30)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def with_broken_setup_ex_(exe, folder):
    """A copy of the executable whose Setup.ex_ resource (TEST9) begins with
    "!hzl" instead of "!HZL", so that it is no compressed file; the copy's
    path and the resource's bytes."""
    pe = pefile.PE(exe)
    start = size = None
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.name is not None and str(kind.name) == "FILE":
            for entry in kind.directory.entries:
                if entry.name is not None and str(entry.name) == "TEST9":
                    data = entry.directory.entries[0].data.struct
                    start, size = pe.get_offset_from_rva(data.OffsetToData), data.Size
    pe.close()
    with open(exe, "rb") as f:
        image = bytearray(f.read())
    if start is None or image[start:start + 4] != b"!HZL":
        return None, None
    image[start:start + 4] = b"!hzl"
    os.makedirs(folder, exist_ok=True)
    copy = os.path.join(folder, os.path.basename(exe))
    with open(copy, "wb") as f:
        f.write(image)
    return copy, bytes(image[start:start + size])


PACK = os.path.join(ROOT, "build", "native", "bin", "merlavox-pack")


def pack_installer(build, folder, setup_exe, setup_lst=None):
    """An installer that merlavox-pack makes from the build's stub and
    payload, with setup_exe (bytes) as its setup program and, if given,
    setup_lst as its script: its path (None when the packer failed) and the
    packer's result."""
    payload = os.path.join(folder, "payload")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(payload)
    for name in PAYLOAD_FILES:
        if name != "Setup.ex_":
            shutil.copyfile(os.path.join(build, "payload", name), os.path.join(payload, name))
    with open(os.path.join(payload, "Setup.exe"), "wb") as f:
        f.write(setup_exe)
    if setup_lst is not None:
        with open(os.path.join(payload, "Setup.lst"), "wb") as f:
            f.write(setup_lst)
    out = os.path.join(folder, "Setup_Merlavox.exe")
    result = subprocess.run([PACK, "--stub", os.path.join(build, "bin", "Setup_Merlavox-stub.exe"),
                             "--payload", payload, "-o", out], capture_output=True, timeout=300)
    return (out if result.returncode == 0 else None), result


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "win64"))
    exe = os.path.join(build, "bin", "Setup_Merlavox.exe")
    closer = os.path.join(build, "tests", "box_closer.exe")
    holder = os.path.join(build, "tests", "hold_running.exe")
    watcher = os.path.join(build, "tests", "hold_watch.exe")
    linker = os.path.join(build, "tests", "make_link.exe")
    reader = os.path.join(build, "tests", "folder_access.exe")
    c = Checks("wine_e2e")
    c.check("wine64 is installed", os.path.exists(WINE64) or shutil.which("wine64") is not None)
    c.check("wineserver is installed",
            os.path.exists(WINESERVER64) or shutil.which("wineserver") is not None)
    c.check("Xvfb is installed", shutil.which("Xvfb") is not None)
    c.built([exe, closer, holder, watcher, linker, reader, os.path.join(build, "bin", "hzl.exe"),
             os.path.join(build, "tests", "planted.dll")], ROOT)
    if c.failed:
        c.finish()

    work = os.path.join(build, "wine-test")
    shutil.rmtree(work, ignore_errors=True)
    prefix = os.path.join(work, "prefix")
    os.makedirs(work)
    wine = Wine(prefix)

    started = time.monotonic()
    c.check("a fresh wine prefix is made", wine.boot())
    print(f"      wineboot took {time.monotonic() - started:.0f} s")

    temp_windows, temp = prefix_temp(c, wine)
    staging = os.path.join(temp, STAGING)
    staging_windows = temp_windows.rstrip("\\") + "\\" + STAGING
    c.check("no staging folder before the first run", not os.path.exists(staging))

    # 1. First run, no display, DLLs planted beside the program.
    run = "first run"
    marker = os.path.join(build, "tests", "planted.dll")
    planted = os.path.join(work, "Downloads")
    copy = plant(planted, marker, exe)
    result = wine.run([copy], timeout=120, env=wine.env(debug="+pid,+loaddll", planted=True))
    c.equal(f"{run}: exit code", result.returncode, 0)
    check_not_loaded(c, run, planted)
    check_loads(c, run, result.stderr.decode("latin-1"), windows_path(copy))
    check_payload(c, run, staging, build)
    check_expanded_setup(c, run, staging, build)
    check_setup_log(c, run, staging, staging_windows)
    wine.settle()
    c.equal(f"{run}: the staging folder holds the ten files, Setup.exe and Setup.log",
            sorted(os.listdir(staging)) if os.path.isdir(staging) else None,
            sorted(PAYLOAD_FILES + ["Setup.exe", "Setup.log"]))
    check_private_folder(c, run, wine, reader, staging, staging_windows)

    run = "hzl.exe among planted DLLs"
    tool = plant(planted, marker, os.path.join(build, "bin", "hzl.exe"))
    setup_ex_ = windows_path(os.path.join(build, "payload", "Setup.ex_"))
    result = wine.run([tool, "t", setup_ex_], timeout=120,
                      env=wine.env(debug="+pid,+loaddll", planted=True))
    c.equal(f"{run}: hzl t checks Setup.ex_", (result.returncode, result.stdout.strip()),
            (0, f"{setup_ex_}: ok".encode()))
    check_not_loaded(c, run, planted)
    check_loads(c, run, result.stderr.decode("latin-1"), windows_path(tool))
    wine.settle()

    # 2. Second run over the first one's folder, on a display, traced.
    run = "second run"
    foreign = os.path.join(staging, "Eigene Notizen.txt")
    with open(foreign, "wb") as f:
        f.write(b"not the bootstrapper's\r\n")
    with open(os.path.join(staging, "Liesmich.txt"), "wb") as f:
        f.write(b"x" * 100000)  # longer than the payload's: replaced, not overwritten
    with open(os.path.join(staging, "Setup.exe"), "wb") as f:
        f.write(b"MZ stale")
    os.remove(os.path.join(staging, "Setup.log"))
    os.chmod(staging, 0o755)
    _, entries, out = folder_security(wine, reader, staging_windows)
    c.check(f"{run}: the staging folder grants Everyone read and traverse (0x1200a9)",
            ["0", "0x3", "0x1200a9", "S-1-1-0"] in entries, out)
    wine.trace_only(RELAY)
    with VirtualDisplay() as display:
        c.check(f"{run}: Xvfb gives a display", display.name is not None)
        result, trace = wine.traced([exe], os.path.join(work, "second-run.trace"), display.name)
        c.equal(f"{run}: exit code", result.returncode, 0)
        check_payload(c, run, staging, build)
        check_expanded_setup(c, run, staging, build)
        check_setup_log(c, run, staging, staging_windows)
        wine.settle()
    with open(foreign, "rb") as f:
        c.equal(f"{run}: a foreign file in the staging folder is left alone", f.read(),
                b"not the bootstrapper's\r\n")

    # The bootstrapper's own thread is the one that makes the application window.
    windows = [m for m in re.finditer(
        r'^([0-9a-f]+):Call user32\.CreateWindowExW\((.*)\) ret=[0-9a-f]+$', trace, re.M)
        if '"TApplication"' in m.group(2)]
    if c.check(f"{run}: the application window is created, class TApplication", len(windows) == 1,
               f"{len(windows)} such calls"):
        tid = windows[0].group(1)
        own = "\n".join(l for l in trace.splitlines() if l.startswith(tid + ":"))
        args = split_args(windows[0].group(2))
        c.check(f"{run}: the application window is created without WS_VISIBLE",
                not low32(args[3]) & WS_VISIBLE, args[3])
        handle = re.search(r"Ret  user32\.CreateWindowExW\(\) retval=([0-9a-f]+)", own)
        handle = handle.group(1) if handle else "0"
        c.check(f"{run}: with a display the window exists", int(handle, 16) != 0)
        titles = [split_args(a) for a in calls(own, "SetWindowTextW")]
        c.check(f"{run}: its caption becomes the title Setup_Merlavox",
                any(a[0].strip() == handle and relay_string(a[1]) == "Setup_Merlavox"
                    for a in titles), repr(titles))
        c.check(f"{run}: it is never shown",
                not any(split_args(a)[0].strip() == handle for a in calls(own, "ShowWindow")))
        c.check(f"{run}: it is destroyed at the end",
                any(a.strip() == handle for a in calls(own, "DestroyWindow")))

        temp_calls = [split_args(a) for a in calls(own, "GetTempPathW")]
        c.check(f"{run}: GetTempPathW is told a length of 255",
                len(temp_calls) == 1 and low32(temp_calls[0][0]) == 255, repr(temp_calls))

        check_traced_files_and_launch(c, run, own, staging_windows)

    # 3. This installer's own Setup.exe is still running, so it cannot be
    # replaced: it is started again.
    run = "run beside its own running Setup.exe"
    setup = os.path.join(staging, "Setup.exe")
    setup_windows = staging_windows + "\\Setup.exe"
    log = os.path.join(staging, "Setup.log")
    own_setup = read(os.path.join(build, "demo", "demo_setup.exe"))
    with open(setup, "wb") as f:
        f.write(own_setup)
    if os.path.exists(log):
        os.remove(log)
    with RunningProgram(wine, holder, setup_windows) as held:
        c.check(f"{run}: its Setup.exe is running", re.fullmatch(r"started=\d+", held.started)
                is not None, repr(held.started))
        result, trace = wine.traced([exe], os.path.join(work, "held-run.trace"))
        c.equal(f"{run}: exit code", result.returncode, 0)
        check_payload(c, run, staging, build)
        c.equal(f"{run}: the expansion cannot create Setup.exe",
                [ret for args, ret in returns(trace, "CreateFileW")
                 if relay_string(split_args(args)[0]) == setup_windows and
                 low32(split_args(args)[4]) == CREATE_ALWAYS], [INVALID_HANDLE_VALUE])
        c.equal(f"{run}: nothing deletes Setup.exe", calls_on(trace, "DeleteFileW", setup_windows),
                [])
        c.check(f"{run}: Setup.exe is the running one, byte for byte",
                os.path.isfile(setup) and read(setup) == own_setup)
        launches = [ret for args, ret in returns(trace, "ShellExecuteW")
                    if relay_string(split_args(args)[2]) == setup_windows]
        c.check(f"{run}: ShellExecuteW starts the Setup.exe it holds (a result above 32)",
                len(launches) == 1 and launches[0] > 32, repr(launches))
        check_setup_log(c, run, staging, staging_windows)
        c.check(f"{run}: no message is shown",
                not calls(trace, "MessageBoxA") and not calls(trace, "MessageBoxW"))
    c.equal(f"{run}: its Setup.exe is ended afterwards", held.ended, "ended")
    wine.settle()

    # 3b. Another installer made by merlavox-pack from the same stub stages
    # in the same folder; its Setup.exe and Setup.lst are its own. Run while
    # the first one's setup program runs, it writes nothing and starts
    # nothing.
    run = "another installer beside a running Setup.exe"
    other_setup = own_setup + OLD_SETUP_TAG
    other_list = read(os.path.join(build, "payload", "Setup.lst")) + b"[Anderes]\r\nName=B\r\n"
    other, packed = pack_installer(build, os.path.join(work, "other"), other_setup, other_list)
    if c.check(f"{run}: merlavox-pack makes the other installer", other is not None,
               packed.stderr.decode("utf-8", "replace")):
        before = {n: read(os.path.join(staging, n)) for n in PAYLOAD_FILES + ["Setup.exe"]}
        if os.path.exists(log):
            os.remove(log)
        with RunningProgram(wine, holder, setup_windows) as held:
            result, trace = wine.traced([other], os.path.join(work, "other-run.trace"))
            c.equal(f"{run}: exit code", result.returncode, 1)
            other_runs = re.compile(
                r"Exception EInOutError in Modul Setup_Merlavox\.exe bei [0-9A-F]{8}\.\n%s" %
                re.escape('Aus dem Verzeichnis "%s" wird noch ein anderes Setup-Programm '
                          'ausgef\u00fchrt. Es muss zuerst beendet werden.' % staging_windows))
            check_report_box(c, run, trace, other_runs,
                             "that another setup program runs from the folder")
            c.check(f"{run}: nothing of the running installer's is overwritten",
                    all(read(os.path.join(staging, n)) == b for n, b in before.items()))
            c.equal(f"{run}: no file is created in the folder",
                    [a for a in calls(trace, "CreateFileW")
                     if low32(split_args(a)[4]) == CREATE_ALWAYS], [])
            c.check(f"{run}: nothing is started (no Setup.log)", not os.path.exists(log))
        wine.settle()

    # 4. Setup.ex_ is no compressed file; a stale Setup.exe stands in the way.
    run = "run with a broken Setup.ex_"
    broken, broken_setup_ex_ = with_broken_setup_ex_(exe, os.path.join(work, "broken"))
    if c.check(f"{run}: a copy with Setup.ex_'s signature patched is made", broken is not None):
        with open(setup, "wb") as f:
            f.write(other_setup)
        if os.path.exists(log):
            os.remove(log)
        result, trace = wine.traced([broken], os.path.join(work, "broken-run.trace"))
        wine.settle()
        c.equal(f"{run}: exit code", result.returncode, 1)
        check_payload(c, run, staging, build, broken_setup_ex_)
        created = [ret for args, ret in returns(trace, "CreateFileW")
                   if relay_string(split_args(args)[0]) == setup_windows and
                   low32(split_args(args)[1]) != GENERIC_WRITE]
        c.check(f"{run}: the expansion creates Setup.exe, replacing the stale one, and "
                "nothing opens it again: with none standing there is nothing to hold",
                len(created) == 1 and created[0] != INVALID_HANDLE_VALUE, repr(created))
        c.equal(f"{run}: and deletes it, once, when the signature is found wrong",
                len(calls_on(trace, "DeleteFileW", setup_windows)), 1)
        c.check(f"{run}: no Setup.exe remains", not os.path.lexists(setup))
        not_compressed = re.compile(
            r"Exception ELzrw1Exception in Modul Setup_Merlavox\.exe bei [0-9A-F]{8}\.\n%s" %
            re.escape("Lzrw1 : " + staging_windows + "\\Setup.ex_ : NOT A COMPRESSED FILE !."))
        check_report_box(c, run, trace, not_compressed, "the expansion's own failure")
        c.check(f"{run}: nothing is started (no Setup.log)", not os.path.exists(log))

    # 5. A user folder outside the ANSI code page; the launch watched.
    run = "run in a user folder outside the code page"
    wine.settle()
    foreign = ForeignUserTemp(wine, temp_windows, temp)
    foreign_staging, foreign_staging_windows = foreign.staging, foreign.staging_windows
    seen = hold_watch(wine, watcher, "watch", exe, foreign_staging_windows + "\\Setup.exe")
    c.equal(f"{run}: exit code", seen.get("exit_code"), "0")
    check_payload(c, run, foreign_staging, build)
    check_expanded_setup(c, run, foreign_staging, build)
    check_setup_log(c, run, foreign_staging, foreign_staging_windows)
    foreign.check_no_lookalike(c, run)
    c.equal(f"{run}: the program is stopped as it calls ShellExecuteW", seen.get("stopped"), "yes")
    c.equal(f"{run}: meanwhile another process may read Setup.exe", seen.get("during_read"),
            "allowed")
    for action in ("write", "rename", "delete"):
        c.equal(f"{run}: meanwhile no other process may {action} Setup.exe",
                seen.get(f"during_{action}"), "refused")
    c.equal(f"{run}: nor rename the staging folder", seen.get("during_folder_rename"), "refused")
    c.equal(f"{run}: once the program has ended, Setup.exe can be renamed again",
            seen.get("after_rename"), "allowed")
    wine.set_temp(temp_windows)

    # 6. Setup.exe changed between its writing and the launch's hold.
    def swapped_run(run, file_windows, when):
        """hold_watch.exe changes one byte of the file as it is opened to
        read: the refused launch, and nothing started."""
        if os.path.exists(log):
            os.remove(log)
        seen = hold_watch(wine, watcher, "swap", exe, file_windows)
        c.equal(f"{run}: one byte of {file_windows.rpartition(chr(92))[2]} is changed {when}",
                seen.get("swapped"), "yes")
        check_refused_launch(c, run, seen, setup_windows)
        c.check(f"{run}: nothing is started (no Setup.log)", not os.path.exists(log))

    swapped_run("run with Setup.exe changed before the hold", setup_windows,
                "as the hold is taken")
    run = "run with Setup.exe changed before the hold"
    demo_bytes = read(os.path.join(build, "demo", "demo_setup.exe"))
    changed = read(setup) if os.path.isfile(setup) else b""
    c.check(f"{run}: Setup.exe stands as changed, one byte off the demo setup program",
            len(changed) == len(demo_bytes) and
            sum(a != b for a, b in zip(changed, demo_bytes)) == 1)

    run = "run with Setup.exe held by a writer"
    seen = hold_watch(wine, watcher, "writer", exe, setup_windows)
    c.equal(f"{run}: Setup.exe is held for writing throughout", seen.get("written"), "yes")
    not_created = re.compile(
        r"Exception ELzrw1Exception in Modul Setup_Merlavox\.exe bei [0-9A-F]{8}\.\\n%s" %
        re.escape("Lzrw1 : Outputfile %s can not be opened !." % setup_windows))
    c.check(f"{run}: the box shows that the expansion could not make Setup.exe",
            not_created.fullmatch(seen.get("box_text", "")) is not None,
            repr(seen.get("box_text")))
    c.equal(f"{run}: nothing is started: no ShellExecuteW", seen.get("stopped"), "no")
    c.equal(f"{run}: exit code", seen.get("exit_code"), "1")
    c.check(f"{run}: nothing is started (no Setup.log)", not os.path.exists(log))
    c.check(f"{run}: Setup.exe is left as the writer had it",
            os.path.isfile(setup) and read(setup) == changed)

    # 6c. Setup.ex_ changed as the expansion opens it: the expansion would
    # make another program of it.
    run = "run with Setup.ex_ changed before the expansion"
    os.remove(setup)
    swapped_run(run, staging_windows + "\\Setup.ex_", "as the expansion opens it")
    c.check(f"{run}: no Setup.exe is made of the changed bytes", not os.path.lexists(setup))

    # 6d. Two runs at once: the second comes while the first, its files
    # written, is about to start Setup.exe.
    run = "two runs at once"
    seen = hold_watch(wine, watcher, "twice", exe, setup_windows)
    c.equal(f"{run}: the first run is stopped at its launch", seen.get("stopped"), "yes")
    c.equal(f"{run}: the second run is refused (exit code 1)", seen.get("second_exit_code"), "1")
    c.equal(f"{run}: the first run ends with 0", seen.get("exit_code"), "0")
    check_expanded_setup(c, run, staging, build)
    check_setup_log(c, run, staging, staging_windows)
    c.check(f"{run}: the lock is gone with the runs",
            not os.path.lexists(os.path.join(staging, ".lock")))

    # 6e. A Setup.exe that the system refuses to start: a program for
    # another machine (ARM64), packed by merlavox-pack.
    run = "run with a Setup.exe the system cannot start"
    arm64 = bytearray(own_setup)
    pe_header = int.from_bytes(arm64[0x3C:0x40], "little")
    arm64[pe_header + 4:pe_header + 6] = (0xAA64).to_bytes(2, "little")
    foreign_machine, packed = pack_installer(build, os.path.join(work, "arm64"), bytes(arm64))
    if c.check(f"{run}: merlavox-pack makes the installer", foreign_machine is not None,
               packed.stderr.decode("utf-8", "replace")):
        if os.path.exists(log):
            os.remove(log)
        result, trace = wine.traced([foreign_machine], os.path.join(work, "arm64-run.trace"))
        wine.settle()
        c.equal(f"{run}: exit code", result.returncode, 1)
        launched = [ret for args, ret in returns(trace, "ShellExecuteW")]
        c.check(f"{run}: ShellExecuteW is called once and fails (32 or less)",
                len(launched) == 1 and launched[0] <= 32, repr(launched))
        boxes = [split_args(a) for a in calls(trace, "MessageBoxW")]
        not_started = re.compile(
            r'Exception EOSError in Modul Setup_Merlavox\.exe bei [0-9A-F]{8}\.\n'
            r'Datei "%s" kann nicht gestartet werden\. [^\n]*[^.\s]\.' % re.escape(setup_windows))
        if c.check(f"{run}: MessageBoxW is called once", len(boxes) == 1, repr(boxes)):
            text = relay_string(boxes[0][1]) or ""
            c.check(f"{run}: the box shows EOSError naming Setup.exe with the system's text",
                    not_started.fullmatch(text) is not None, repr(text))
            c.equal(f"{run}: the box's title", relay_string(boxes[0][2]), TITLE)
        c.check(f"{run}: nothing runs (no Setup.log)", not os.path.exists(log))

    # 7. The staging folder is a link to another folder.
    run = "run with a staging folder that is a link"
    shutil.rmtree(staging, ignore_errors=True)
    elsewhere = os.path.join(temp, "Elsewhere")
    os.makedirs(elsewhere)
    made = None
    for kind in ("junction", "symlink"):
        attempt = wine.run([linker, kind, staging_windows, temp_windows.rstrip("\\") +
                            "\\Elsewhere"], timeout=60)
        print(f"      make_link {kind}: " +
              " ".join(attempt.stdout.decode("utf-8", "replace").split()))
        if attempt.returncode == 0:
            made = f"{kind} made by make_link.exe"
            break
        if os.path.isdir(staging) and not os.path.islink(staging):
            os.rmdir(staging)
    if not made:
        # Wine shows a unix symbolic link inside the prefix as a reparse point.
        os.symlink(elsewhere, staging)
        made = "unix symbolic link"
    print(f"      the staging folder is a {made}")
    result, trace = wine.traced([exe], os.path.join(work, "link-run.trace"))
    wine.settle()
    c.equal(f"{run}: exit code", result.returncode, 1)
    refused = re.compile(
        r'Exception EInOutError in Modul Setup_Merlavox\.exe bei [0-9A-F]{8}\.\n'
        r'Verzeichnis "%s" kann nicht verwendet werden\. '
        r'Es ist eine Verzeichnisverbindung oder symbolische Verkn\u00fcpfung\.' %
        re.escape(staging_windows))
    check_report_box(c, run, trace, refused, "the EInOutError report naming the staging folder")
    c.equal(f"{run}: nothing is written through the link", os.listdir(elsewhere), [])
    if os.path.islink(staging):
        os.remove(staging)
    elif os.path.isdir(staging):
        os.rmdir(staging)
    shutil.rmtree(elsewhere)

    # 8. A failure without a display: the staging folder cannot be made.
    run = "failed run"
    wine.settle()
    with open(staging, "wb") as f:
        f.write(b"in the way\r\n")
    result, trace = wine.traced([exe], os.path.join(work, "failed-run.trace"))
    wine.settle()
    c.equal(f"{run}: exit code", result.returncode, 1)
    report = create_error_report(staging_windows)
    check_report_box(c, run, trace, report, "the EFCreateError report for Merlavox.ex_")
    with open(staging, "rb") as f:
        c.equal(f"{run}: the file in the way is left as it was", f.read(), b"in the way\r\n")

    # 9. The same failure with a display: the box stands until OK is pressed.
    run = "failed run with a display"
    seen, code = close_report_box(wine, exe, closer)
    c.equal(f"{run}: the box stands", seen.get("box"), "present")
    c.equal(f"{run}: its title", seen.get("box_title"), TITLE)
    text = (seen.get("box_text") or "").replace("\\x0A", "\n").replace("\\\\", "\\")
    c.check(f"{run}: its text is the EFCreateError report for Merlavox.ex_",
            report.fullmatch(text) is not None, repr(text))
    c.equal(f"{run}: it has an OK button", seen.get("box_ok_button"), "present")
    c.equal(f"{run}: the application's window exists, captioned with the title",
            (seen.get("app_window"), seen.get("app_caption")), ("present", "Setup_Merlavox"))
    c.equal(f"{run}: the application's window is hidden", seen.get("app_visible"), "no")
    c.equal(f"{run}: the task-modal box disables the application's window",
            seen.get("app_enabled"), "no")
    c.equal(f"{run}: exit code once OK is pressed", code, 1)

    print(f"      wine tests took {time.monotonic() - started:.0f} s")
    c.finish()


if __name__ == "__main__":
    main()
