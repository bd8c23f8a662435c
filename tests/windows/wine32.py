"""The 32-bit Wine loader for PE32 programs, on a machine that runs 32-bit
Linux programs only under qemu-i386.

    from wine32 import Wine32
    wine = Wine32(prefix)
    wine.boot()                               # the prefix, with its 32-bit half
    result = wine.run32([program.exe, ...], timeout=600)
    result, trace = wine.traced32([program.exe], "run.trace")

The prefix is made by wine64 (its 32-bit half cannot be set up here), and
the 32-bit Windows DLLs of wine32 are copied into its syswow64 folder. Each
PE32 program then runs as
    qemu-i386 -L / /usr/lib/wine/wine PROGRAM.exe
with the 64-bit wine server (WINESERVER) and WINELOADERNOEXEC=1, so that the
loader maps the program itself instead of executing another loader, which
Linux could not start. For the same reason a program that the PE32 program
starts does not start: check the launch in the relay trace and run the
started program on its own. Each run takes about 45 s of CPU, most of it
the loader probing the address space under qemu.

The exit code: the 64-bit wine server ends a process with SIGKILL when its
unix side has not gone a second after the Windows side ended, and a qemu
process under load can be that slow to leave. The runs are therefore traced
with ExitProcess in the relay (add EXIT_CALLS to RelayInclude), and
exit_code() takes the code that the program gave ExitProcess when the unix
status is that SIGKILL.

Needs the packages wine32:i386 (after dpkg --add-architecture i386), wine64
and qemu-user.
"""
import os
import re
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_e2e import Wine  # noqa: E402

WINE32 = "/usr/lib/wine/wine"
WINDOWS_DLLS32 = "/usr/lib/i386-linux-gnu/wine/i386-windows"
QEMU_I386 = "qemu-i386"
# Where a PE32 program ends; kernel32 forwards ExitProcess to ntdll.
EXIT_CALLS = "kernel32.ExitProcess;ntdll.RtlExitUserProcess"
# A mingw PE32 program is loaded at 0x00400000, far below wine's own DLLs.
PROGRAM_IMAGE_END = 0x10000000


def missing():
    """What this machine lacks to run PE32 programs; empty when nothing."""
    lacks = []
    if not os.path.exists(WINE32):
        lacks.append(f"{WINE32} (package wine32:i386)")
    if not os.path.isdir(WINDOWS_DLLS32):
        lacks.append(f"{WINDOWS_DLLS32} (package wine32:i386)")
    if shutil.which(QEMU_I386) is None:
        lacks.append(f"{QEMU_I386} (package qemu-user)")
    return lacks


class Wine32(Wine):
    """A prefix for PE32 programs; the wine64 tools (reg, cmd, winepath)
    still run through Wine.run."""

    def boot(self):
        if not super().boot():
            return False
        syswow64 = os.path.join(self.prefix, "drive_c", "windows", "syswow64")
        shutil.copytree(WINDOWS_DLLS32, syswow64, dirs_exist_ok=True)
        return True

    def env32(self, debug="-all", planted=False):
        env = self.env(debug=debug, planted=planted)
        env.update(WINESERVER=self.wineserver, WINELOADERNOEXEC="1")
        return env

    def command32(self, args):
        return [QEMU_I386, "-L", "/", WINE32] + list(args)

    def run32(self, args, timeout=600, debug="-all", planted=False, **kw):
        """planted: Wine prefers the DLLs planted beside the program."""
        return subprocess.run(self.command32(args), env=self.env32(debug, planted),
                              timeout=timeout, stdin=subprocess.DEVNULL, capture_output=True, **kw)

    def traced32(self, args, trace_file, timeout=600, debug="+relay", **kw):
        """Runs with the calls that RelayInclude names relayed to stderr; the
        result, the trace as text, and the trace kept in trace_file."""
        result = self.run32(args, timeout=timeout, debug=debug, **kw)
        trace = result.stderr.decode("latin-1")
        with open(trace_file, "w", encoding="latin-1") as f:
            f.write(trace)
        return result, trace

    @staticmethod
    def exit_code(result, trace):
        """The program's exit code: the unix status, unless the wine server
        had to kill a process that was slow to leave; then the code that
        the program itself (called from its own image) gave ExitProcess."""
        if result.returncode != -signal.SIGKILL:
            return result.returncode
        codes = [int(m.group(1), 16) for m in re.finditer(
            r"^[0-9a-f]+:Call \w+\.(?:ExitProcess|RtlExitUserProcess)\(([0-9a-f]+)\) "
            r"ret=([0-9a-f]+)$", trace, re.M) if int(m.group(2), 16) < PROGRAM_IMAGE_END]
        print(f"      killed by the wine server on its way out; ExitProcess calls {codes}",
              flush=True)
        return codes[0] if len(codes) == 1 else result.returncode
