#!/usr/bin/python3
"""Whether the 32-bit Wine starts PE32 installers of a few payload sizes:
the boundary behind merlavox-pack's limit for the PE32 stub.

    /usr/bin/python3 bench/pe32_image_limit.py [--pack PACKER] [--traced] [--whole] [--keep]
                                               SIZE...

Each SIZE (bytes, 1.06e9 allowed) is the installer's whole stored payload:
the demo payload of build/win32 with Beispiel.dbmvx replaced by a sparse
file (zeros) that makes up the rest. PACKER (default the native build's
merlavox-pack; give a build without the limit to look past it) packs it
into build/win32's PE32 stub, and the installer runs under the 32-bit
Wine (qemu-i386, wine32.py) in a fresh prefix. A run that has begun
writing the staging folder has started, which is all this asks: it is
ended there, since staging a gigabyte under qemu takes long. A run that
ends without staging anything did not start; its last message is shown.
--whole lets each run go to its end and checks what it staged: the ten
files byte for byte and Setup.exe expanded. --traced runs it as
tests/windows/pack_e2e.py does: from a folder with
DLLs planted beside it, which Wine prefers, and with the launch relayed
(+relay), which loads more into the process.

Prints one line a size: the payload, SizeOfImage, and what happened.
Needs the native and win32 builds, wine32:i386, wine64 and qemu-user, and
about twice the largest size free on disk under build/.
"""
import filecmp
import os
import shutil
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "windows"))
from planted_dlls import plant  # noqa: E402
from wine32 import Wine32, missing  # noqa: E402
from wine_e2e import PAYLOAD_FILES, STAGING  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD32 = os.path.join(ROOT, "build", "win32")
FILLER = "Beispiel.dbmvx"
# Far above a start that works (the loader maps the image, the first file
# appears within a few minutes under qemu), far below what hangs.
START_TIMEOUT = 900
WHOLE_TIMEOUT = 3600


def size_of_image(path):
    with open(path, "rb") as f:
        head = f.read(4096)
    pe = struct.unpack_from("<I", head, 60)[0]
    return struct.unpack_from("<I", head, pe + 24 + 56)[0]


def make_payload(folder, total):
    os.makedirs(folder)
    rest = 0
    for name in PAYLOAD_FILES:
        if name != FILLER:
            shutil.copy(os.path.join(BUILD32, "payload", name), folder)
            rest += os.path.getsize(os.path.join(folder, name))
    if total < rest:
        raise SystemExit(f"{total} bytes: the demo payload alone has {rest}")
    with open(os.path.join(folder, FILLER), "wb") as f:
        f.truncate(total - rest)


def staged(staging):
    return os.path.isdir(staging) and any(
        os.path.exists(os.path.join(staging, n)) for n in PAYLOAD_FILES)


def what_was_staged(staging, payload, seconds, code):
    same = [n for n in PAYLOAD_FILES if os.path.isfile(os.path.join(staging, n)) and
            filecmp.cmp(os.path.join(staging, n), os.path.join(payload, n), shallow=False)]
    setup = os.path.join(staging, "Setup.exe")
    expanded = os.path.isfile(setup) and filecmp.cmp(
        setup, os.path.join(BUILD32, "demo", "demo_setup.exe"), shallow=False)
    return (f"ran {seconds:.0f} s, exit {code}: {len(same)} of the ten files staged byte for "
            f"byte, Setup.exe " + ("expanded" if expanded else "missing or wrong"))


def try_start(wine, exe, staging, traced, whole, payload):
    """'starts' once the staging folder fills (with whole: what the run
    staged by its end), else what the run said."""
    shutil.rmtree(staging, ignore_errors=True)
    env = wine.env32()
    if traced:
        exe = plant(os.path.join(os.path.dirname(exe), "Downloads"),
                    os.path.join(BUILD32, "tests", "planted.dll"), exe)
        env = wine.env32(debug="+relay", planted=True)
    started = time.monotonic()
    # A file, not a pipe: a run that says much cannot block on it.
    said = open(exe + ".stderr", "w+b")
    run = subprocess.Popen(wine.command32([exe]), env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=said, start_new_session=True)
    try:
        if whole:
            try:
                run.wait(timeout=WHOLE_TIMEOUT)
            except subprocess.TimeoutExpired:
                return f"still running after {WHOLE_TIMEOUT} s"
            # The started setup program cannot run here (see wine32.py).
            return what_was_staged(staging, payload, time.monotonic() - started, run.returncode)
        while run.poll() is None and time.monotonic() - started < START_TIMEOUT:
            if staged(staging):
                return f"starts: staging began after {time.monotonic() - started:.0f} s"
            time.sleep(2)
        if staged(staging):
            return f"starts: staged, exit {run.returncode}"
        if run.poll() is None:
            return f"no staging within {START_TIMEOUT} s"
        said.seek(0)
        lines = [l for l in said.read().decode("latin-1").splitlines() if l.strip()]
        return f"does not start: exit {run.returncode}" + (f", {lines[-1]!r}" if lines else "")
    finally:
        said.close()
        os.remove(said.name)
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
        subprocess.run([wine.wineserver, "-k"], env=wine.env(), timeout=60)
        shutil.rmtree(staging, ignore_errors=True)
        if traced:
            shutil.rmtree(os.path.dirname(exe), ignore_errors=True)


def main():
    args = sys.argv[1:]
    pack = os.path.join(ROOT, "build", "native", "bin", "merlavox-pack")
    keep = traced = whole = False
    while args and args[0].startswith("--"):
        if args[0] == "--pack":
            pack, args = os.path.abspath(args[1]), args[2:]
        elif args[0] == "--traced":
            traced, args = True, args[1:]
        elif args[0] == "--whole":
            whole, args = True, args[1:]
        elif args[0] == "--keep":
            keep, args = True, args[1:]
        else:
            raise SystemExit(__doc__)
    sizes = [int(float(a)) for a in args]
    if not sizes:
        raise SystemExit(__doc__)
    if missing():
        raise SystemExit("missing: " + ", ".join(missing()))
    work = os.path.join(ROOT, "build", "pe32-limit")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    wine = Wine32(os.path.join(work, "prefix"))
    if not wine.boot():
        raise SystemExit("wineboot failed")
    temp_windows = wine.text(["cmd", "/c", "echo %TEMP%"])
    staging = os.path.join(wine.text(["winepath", "-u", temp_windows]), STAGING)
    if traced:
        wine.run(["reg", "add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude", "/t",
                  "REG_SZ", "/d", "shell32.ShellExecuteW", "/f"], timeout=120)
        wine.settle()
    print(f"packer {pack}" + (", runs traced among planted DLLs" if traced else ""))
    print(f"{'payload':>14} {'SizeOfImage':>14}  run under the 32-bit Wine", flush=True)
    for total in sizes:
        payload = os.path.join(work, f"payload-{total}")
        exe = os.path.join(work, f"Setup-{total}.exe")
        make_payload(payload, total)
        packed = subprocess.run([pack, "--stub", os.path.join(BUILD32, "bin",
                                                               "Setup_Merlavox-stub.exe"),
                                 "--payload", payload, "-o", exe, "-f"], capture_output=True)
        if packed.returncode != 0:
            print(f"{total:>14} {'-':>14}  refused by the packer: "
                  f"{packed.stderr.decode(errors='replace').strip()}", flush=True)
        else:
            image = size_of_image(exe)
            said = try_start(wine, exe, staging, traced, whole, payload)
            print(f"{total:>14} {image:>14}  {said}", flush=True)
        shutil.rmtree(payload)
        if not keep and os.path.exists(exe):
            os.remove(exe)
    if not keep:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
