"""The Windows builds of the tools under wine64: merlavox-pack.exe writes the
bytes that the Linux packer writes and signs through signtool.exe; hzl.exe
keeps hzl's rules. Used by pack_e2e.py, in the prefix it has made.

Wine runs with the C.UTF-8 locale and Windows' ANSI code page 1252, so a
name outside that code page reaches a program intact only through the wide
functions."""
import os
import shutil
import subprocess
import tarfile
import zipfile

import pefile

# Outside code page 1252: the narrow functions would see '?' in their place.
FOREIGN = "Łódź 日本"


def winpath(path):
    """The path as Windows programs under wine name it, on drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def run_windows(wine, exe, args, extra_env=None, timeout=180, cwd=None):
    env = wine.env()
    env.update(extra_env or {})
    return wine.run([exe] + args, timeout, env=env, cwd=cwd)


def lines(data):
    return data.decode("utf-8", "replace").splitlines()


def originals_folder(build, work):
    """The build's payload with Setup.exe in place of Setup.ex_, in a folder
    whose name lies outside the ANSI code page: the packer compresses the
    setup program on the way."""
    folder = fresh(os.path.join(work, f"Produkt {FOREIGN}"))
    for name in os.listdir(os.path.join(build, "payload")):
        if name != "Setup.ex_":
            shutil.copy(os.path.join(build, "payload", name), folder)
    shutil.copy(os.path.join(build, "demo", "demo_setup.exe"), os.path.join(folder, "Setup.exe"))
    return folder


def check_packer_bytes(c, wine, pack_exe, linux_pack, build, work):
    """Linux and Windows packer, one stub and folder: the same bytes."""
    what = os.path.basename(build)
    stub = os.path.join(build, "bin", "Setup_Merlavox-stub.exe")
    payload = originals_folder(build, work)
    out = fresh(os.path.join(work, f"out {FOREIGN}"))
    linux_out = os.path.join(out, "linux.exe")
    windows_out = os.path.join(out, f"Setup {FOREIGN}.exe")
    options = ["--version", "3.1.4.15"]
    linux = subprocess.run([linux_pack, "--stub", stub, "--payload", payload, "-o", linux_out] +
                           options, capture_output=True)
    if not c.equal(f"{what}: the Linux packer packs the folder", linux.returncode, 0):
        return
    result = run_windows(wine, pack_exe, ["--stub", winpath(stub), "--payload", winpath(payload),
                                          "-o", winpath(windows_out)] + options)
    c.check(f"{what}: merlavox-pack.exe packs a folder and an output named outside the ANSI "
            "code page", result.returncode == 0 and os.path.isfile(windows_out),
            f"exit {result.returncode}: {result.stderr.decode('utf-8', 'replace')[-400:]}")
    c.check(f"{what}: merlavox-pack.exe writes the Linux packer's bytes",
            os.path.isfile(windows_out) and read(windows_out) == read(linux_out))
    c.equal(f"{what}: merlavox-pack.exe names the installer it wrote",
            lines(result.stdout), [f"merlavox-pack: wrote {winpath(windows_out)}"])
    c.equal(f"{what}: nothing else is left in the output folder", sorted(os.listdir(out)),
            sorted(["linux.exe", f"Setup {FOREIGN}.exe"]))


def check_signtool(c, wine, pack_exe, linux_pack, build, work, signtool_folder):
    """--sign through the stand-in signtool.exe on PATH, which records its
    arguments and signs nothing."""
    stub = os.path.join(build, "bin", "Setup_Merlavox-stub.exe")
    payload = os.path.join(build, "payload")
    unsigned = os.path.join(work, "unsigned.exe")
    if os.path.exists(unsigned):
        os.remove(unsigned)
    subprocess.run([linux_pack, "--stub", stub, "--payload", payload, "-o", unsigned],
                   capture_output=True, check=True)
    keys = fresh(os.path.join(work, f"keys {FOREIGN}"))
    cert = os.path.join(keys, "firma.pfx")
    with open(cert, "wb") as f:
        f.write(b"not read by the stand-in")
    password = 'geheim "Wort" \\'
    password_file = os.path.join(keys, "firma.pass")
    with open(password_file, "wb") as f:
        f.write(password.encode() + b"\r\n")
    record = os.path.join(work, "signtool-record.txt")
    url = "http://timestamp.example/rfc3161"

    def sign(out, extra, exit_code=0, on_path=True):
        if os.path.exists(record):
            os.remove(record)
        env = {"MERLAVOX_SIGNTOOL_RECORD": winpath(record),
               "MERLAVOX_SIGNTOOL_EXIT": str(exit_code)}
        if on_path:
            env["WINEPATH"] = winpath(signtool_folder)
        return run_windows(wine, pack_exe, ["--stub", winpath(stub), "--payload", winpath(payload),
                                            "-o", winpath(out), "--sign", winpath(cert),
                                            "--password-file", winpath(password_file)] + extra,
                           env)

    def recorded():
        return read(record).decode("utf-8").splitlines() if os.path.exists(record) else []

    for with_timestamp in (True, False):
        what = "signtool" + (" with a timestamp" if with_timestamp else "")
        folder = fresh(os.path.join(work, "signed"))
        out = os.path.join(folder, "Setup_Merlavox.exe")
        result = sign(out, ["--timestamp", url] if with_timestamp else [])
        if not c.equal(f"{what}: packing with --sign", result.returncode, 0):
            print(result.stderr.decode("utf-8", "replace"))
            continue
        got = recorded()
        expected = ["sign", "/fd", "SHA256", "/f", winpath(cert), "/p", password]
        if with_timestamp:
            expected += ["/tr", url, "/td", "SHA256"]
        c.check(f"{what}: the signer found on PATH is started",
                got and got[0].lower() == (winpath(signtool_folder) + "\\signtool.exe").lower(),
                repr(got[:1]))
        c.equal(f"{what}: its arguments, SHA-256 file and timestamp digests", got[1:-2], expected)
        signed = got[-2] if len(got) >= 2 else ""
        parent = signed.rsplit("\\", 2)
        c.check(f"{what}: it signs the finished file in the private folder beside OUT",
                len(parent) == 3 and parent[0] == winpath(folder) and
                parent[1].startswith(".Setup_Merlavox.exe.pack-") and
                parent[2] == "Setup_Merlavox.exe" and got[-1] == f"size {len(read(unsigned))}",
                repr(got[-2:]))
        c.check(f"{what}: the published file is the one signed in place",
                os.path.isfile(out) and read(out) == read(unsigned))
        c.equal(f"{what}: only the output is left", os.listdir(folder), ["Setup_Merlavox.exe"])
        said = result.stdout + result.stderr
        c.check(f"{what}: the password appears nowhere in what the packer prints",
                password.encode() not in said and b"geheim" not in said)

    for what, exit_code, on_path, message in (
            ("a failing signer", 3, True, "merlavox-pack: signing with "),
            ("no signer on PATH or in the Windows Kits folder", 0, False,
             "merlavox-pack: cannot find signtool.exe")):
        folder = fresh(os.path.join(work, "signed"))
        result = sign(os.path.join(folder, "Setup_Merlavox.exe"), [], exit_code, on_path)
        err = lines(result.stderr)
        c.check(f"{what}: exit code 1, the packer's line, no output file",
                result.returncode == 1 and err and err[-1].startswith(message) and
                os.listdir(folder) == [],
                f"exit {result.returncode}, {err!r}, {os.listdir(folder)}")


def check_console_programs(c, programs):
    """The tools are 64-bit console programs."""
    for path in programs:
        pe = pefile.PE(path, fast_load=True)
        c.equal(f"{os.path.basename(path)}: PE32+, a console program",
                (pe.OPTIONAL_HEADER.Magic, pe.OPTIONAL_HEADER.Subsystem), (0x20B, 3))
        pe.close()


def check_hzl(c, wine, hzl_exe, linux_hzl, corpus_file, work):
    """hzl.exe keeps hzl's rules: a table of cases, each in a fresh folder
    that holds a plain file, its compressed form, a damaged one and a file
    of the user's."""
    plain = read(corpus_file)
    folder = os.path.join(work, "hzl")
    fresh(folder)
    shutil.copy(corpus_file, os.path.join(folder, "plain.txt"))
    packed_path = os.path.join(folder, "packed.hzl")
    subprocess.run([linux_hzl, "c", "-f", os.path.join(folder, "plain.txt"), packed_path],
                   check=True)
    packed = read(packed_path)
    own = b"the user's own file\r\n"
    base = {"plain.txt": plain, "packed.hzl": packed, "damaged.hzl": packed[:len(packed) // 3],
            "user.txt": own}
    foreign = f"Żółw {FOREIGN}"
    # (what, arguments, exit code, files afterwards besides the base ones,
    # standard output's lines or None)
    cases = [
        ("c IN OUT writes the Linux hzl's bytes", ["c", "plain.txt", "new.hzl"], 0,
         {"new.hzl": packed}, None),
        ("c without OUT names it after IN", ["c", "plain.txt"], 0, {"plain.tx_": packed}, None),
        ("c refuses an existing OUT", ["c", "plain.txt", "user.txt"], 1, {}, None),
        ("c -f replaces it", ["c", "-f", "plain.txt", "user.txt"], 0, {"user.txt": packed}, None),
        ("x IN OUT expands", ["x", "packed.hzl", "out.txt"], 0, {"out.txt": plain}, None),
        ("x refuses an existing OUT", ["x", "packed.hzl", "user.txt"], 1, {}, None),
        ("x of a damaged file leaves no output", ["x", "damaged.hzl", "out.txt"], 1, {}, None),
        ("x of a damaged file keeps OUT with -f", ["x", "-f", "damaged.hzl", "user.txt"], 1, {},
         None),
        ("x of a missing file", ["x", "missing.hzl", "out.txt"], 1, {}, None),
        ("x refuses IN as OUT, even with -f", ["x", "-f", "packed.hzl", "packed.hzl"], 1, {},
         None),
        ("x refuses IN as OUT through another spelling", ["x", "-f", "packed.hzl", "PACKED.HZL"],
         1, {}, None),
        ("t reports each file", ["t", "packed.hzl", "damaged.hzl"], 1, {},
         ["packed.hzl: ok", "damaged.hzl: "]),
        ("t of a good file", ["t", "packed.hzl"], 0, {}, ["packed.hzl: ok"]),
        ("c with names outside the ANSI code page",
         ["c", "plain.txt", f"{foreign}.hzl"], 0, {f"{foreign}.hzl": packed}, None),
        ("x with names outside the ANSI code page",
         ["x", "packed.hzl", f"{foreign}.txt"], 0, {f"{foreign}.txt": plain}, None),
        ("no command", [], 2, {}, None),
        ("an unknown command", ["z", "plain.txt"], 2, {}, None),
        ("c with three names", ["c", "plain.txt", "a", "b"], 2, {}, None),
        ("an unknown option", ["x", "--bogus", "packed.hzl", "out.txt"], 2, {}, None),
    ]
    for what, args, code, changed, stdout in cases:
        fresh(folder)
        for name, data in base.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        result = run_windows(wine, hzl_exe, args, cwd=folder)
        err = lines(result.stderr)
        expected = dict(base, **changed)
        seen = {name: read(os.path.join(folder, name)) for name in os.listdir(folder)}
        ok = result.returncode == code and seen == expected
        if code == 1 and stdout is None:
            ok = ok and len(err) == 1 and err[0].startswith("hzl: ")
        elif code == 2:
            ok = ok and any("usage" in line for line in err)
        else:
            ok = ok and err == []
        if stdout is not None:
            out = lines(result.stdout)
            ok = ok and len(out) == len(stdout) and all(
                o.startswith(s) for o, s in zip(out, stdout))
        c.check(f"hzl.exe {what}: exit code {code}, the files as expected", ok,
                f"exit {result.returncode}, stderr {err!r}, stdout {lines(result.stdout)!r}, "
                f"files {sorted(seen)} (expected {sorted(expected)}), changed "
                f"{sorted(n for n in seen if seen[n] != expected.get(n))}")


def unpack_release(c, dist, version, into):
    """Unpacks both archives into the empty folder; the two unpacked roots
    (Linux, Windows) or None."""
    top = f"merlavox-{version}"
    linux_archive = os.path.join(dist, f"{top}-linux-x86_64.tar.gz")
    windows_archive = os.path.join(dist, f"{top}-windows.zip")
    if not c.check("the release archives are named with the version from VERSION",
                   os.path.isfile(linux_archive) and os.path.isfile(windows_archive),
                   repr(os.listdir(dist) if os.path.isdir(dist) else dist)):
        return None
    linux_root, windows_root = os.path.join(into, "linux"), os.path.join(into, "windows")
    with tarfile.open(linux_archive) as tar:
        tar.extractall(linux_root)
    with zipfile.ZipFile(windows_archive) as archive:
        archive.extractall(windows_root)
    shared = ["GUIDE.txt", "licences/GCC-linux.txt", "licences/GCC-mingw-w64.txt",
              "licences/GPL-3.txt", "licences/LGPL-2.1.txt", "licences/README.txt",
              "licences/glibc.txt", "licences/mingw-w64.txt",
              "stubs/Setup_Merlavox-stub-win32.exe", "stubs/Setup_Merlavox-stub-win64.exe"]
    for root, programs in ((linux_root, ["bin/hzl", "bin/merlavox-pack"]),
                           (windows_root, ["bin/hzl.exe", "bin/merlavox-pack.exe"])):
        files = sorted(os.path.relpath(os.path.join(d, f), os.path.join(root, top))
                       for d, _, names in os.walk(root) for f in names)
        c.equal(f"{os.path.basename(root)} archive: its files, in {top}/", files,
                sorted(shared + programs))
    return os.path.join(linux_root, top), os.path.join(windows_root, top)


def check_release(c, wine, dist, version, build32, into):
    """From the unpacked archives alone: the Linux tools are static and pack
    the demo payload into a PE32 installer, and merlavox-pack.exe under
    wine64 packs the same bytes. The installer's path, for the PE32 run,
    or None."""
    roots = unpack_release(c, dist, version, into)
    if not roots:
        return None
    linux, windows = roots
    for program in ("merlavox-pack", "hzl"):
        path = os.path.join(linux, "bin", program)
        dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True)
        c.check(f"release: bin/{program} has no dynamic section (linked statically)",
                dynamic.returncode == 0 and "There is no dynamic section" in dynamic.stdout,
                dynamic.stdout[:300] + dynamic.stderr[:300])
        usage = subprocess.run([path, "--help"], capture_output=True, text=True)
        c.check(f"release: bin/{program} --help names the release {version}",
                usage.returncode == 0 and usage.stdout.startswith(f"{program} {version},"),
                usage.stdout[:80])
        usage = run_windows(wine, os.path.join(windows, "bin", program + ".exe"), ["--help"])
        c.check(f"release: bin/{program}.exe --help names the release {version}",
                usage.returncode == 0 and lines(usage.stdout)[:1] == [
                    f"{program} {version}, part of Merlavox"], lines(usage.stdout)[:1])
    out = fresh(os.path.join(into, "out"))
    payload = os.path.join(build32, "payload")
    installer = os.path.join(out, "Setup_Merlavox.exe")
    stub = "stubs/Setup_Merlavox-stub-win32.exe"
    result = subprocess.run(["bin/merlavox-pack", "--stub", stub, "--payload", payload, "-o",
                             installer], cwd=linux, capture_output=True)
    if not c.check("release: the Linux merlavox-pack packs the demo payload into the PE32 stub",
                   result.returncode == 0 and os.path.isfile(installer),
                   result.stderr.decode("utf-8", "replace")):
        return None
    windows_installer = os.path.join(out, "windows.exe")
    result = run_windows(wine, os.path.join(windows, "bin", "merlavox-pack.exe"),
                         ["--stub", stub.replace("/", "\\"), "--payload", winpath(payload), "-o",
                          winpath(windows_installer)], cwd=windows)
    c.check("release: merlavox-pack.exe under wine64 packs the same bytes",
            result.returncode == 0 and os.path.isfile(windows_installer) and
            read(windows_installer) == read(installer), result.stderr.decode("utf-8", "replace"))
    pe = pefile.PE(installer, fast_load=True)
    c.equal("release: the installer is a PE32 program", pe.OPTIONAL_HEADER.Magic, 0x10B)
    pe.close()
    return installer
