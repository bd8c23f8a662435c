"""The Windows builds of the tools under wine64: merlavox-pack.exe writes the
bytes that the Linux packer writes and signs through signtool.exe; hzl.exe
keeps hzl's rules. Used by pack_e2e.py, in the prefix it has made.

Wine runs with the C.UTF-8 locale and Windows' ANSI code page 1252, so a
name outside that code page reaches a program intact only through the wide
functions."""
import os
import shutil
import struct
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


def signed_as_packed(signed, unsigned):
    """True when signed is unsigned with one certificate table added at its
    end: the same bytes but for the checksum and the table's entry."""
    pe = pefile.PE(data=signed, fast_load=True)
    table = pe.OPTIONAL_HEADER.DATA_DIRECTORY[4]
    checksum = pe.OPTIONAL_HEADER.get_file_offset() + 64
    entry = table.get_file_offset()
    pe.close()

    def masked(data):
        return data[:checksum] + data[checksum + 4:entry] + data[entry + 8:len(unsigned)]

    return (table.Size > 0 and table.VirtualAddress >= len(unsigned) and
            table.VirtualAddress + table.Size == len(signed) and masked(signed) == masked(unsigned))


def check_signtool(c, wine, pack_exe, linux_pack, build, work, signtool_folder):
    """Signing through the stand-in signtool.exe, which records its arguments
    and adds a certificate table (or misbehaves as told): from a .pfx file,
    from the user's store by thumbprint, and as a signing command."""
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
        f.write(password.encode() + b"\r\nsecond line, no part of it\r\n")
    record = os.path.join(work, "signtool-record.txt")
    url = "http://timestamp.example/rfc3161"
    signtool = winpath(signtool_folder) + "\\signtool.exe"
    thumbprint = "3b 1e 0c 45 9a 77 21 8d e0 5f 4c 9b 02 d6 6a 31 f8 8e 10 c2"
    pfx = ["--sign", winpath(cert), "--password-file", winpath(password_file)]
    store = ["--thumbprint", thumbprint]
    # The file's path as a signing command gets it: a blank, an apostrophe
    # (Windows names hold no double quote) and letters outside ASCII.
    command = ["--sign-command", f'"{signtool}" sign /fd SHA256 /a %1']

    def sign(out, extra, mode="sign", exit_code=0, on_path=True):
        if os.path.exists(record):
            os.remove(record)
        env = {"MERLAVOX_SIGNTOOL_RECORD": winpath(record), "MERLAVOX_SIGNTOOL_MODE": mode,
               "MERLAVOX_SIGNTOOL_EXIT": str(exit_code)}
        if on_path:
            env["WINEPATH"] = winpath(signtool_folder)
        return run_windows(wine, pack_exe, ["--stub", winpath(stub), "--payload", winpath(payload),
                                            "-o", winpath(out)] + extra, env)

    def recorded():
        return read(record).decode("utf-8").splitlines() if os.path.exists(record) else []

    timestamp = ["/tr", url, "/td", "SHA256"]
    for what, extra, folder_name, expected in (
            ("signtool from a .pfx file with a timestamp", pfx + ["--timestamp", url], "signed",
             ["sign", "/fd", "SHA256", "/f", winpath(cert), "/p", password] + timestamp),
            ("signtool from a .pfx file", pfx, "signed",
             ["sign", "/fd", "SHA256", "/f", winpath(cert), "/p", password]),
            ("signtool from the user's store by thumbprint", store + ["--timestamp", url],
             "signed", ["sign", "/fd", "SHA256", "/s", "My", "/sha1",
                        thumbprint.replace(" ", "")] + timestamp),
            ("a signing command", command, f"out d'ir {FOREIGN}",
             ["sign", "/fd", "SHA256", "/a"])):
        folder = fresh(os.path.join(work, folder_name))
        out = os.path.join(folder, "Setup_Merlavox.exe")
        result = sign(out, extra)
        if not c.equal(f"{what}: packing and signing", result.returncode, 0):
            print(result.stderr.decode("utf-8", "replace"))
            continue
        got = recorded()
        c.check(f"{what}: the stand-in signtool is started",
                got and got[0].lower() == signtool.lower(), repr(got[:1]))
        c.equal(f"{what}: its arguments", got[1:-2], expected)
        signed = got[-2] if len(got) >= 2 else ""
        parent = signed.rsplit("\\", 2)
        c.check(f"{what}: it signs the finished file in the private folder beside OUT",
                len(parent) == 3 and parent[0] == winpath(folder) and
                parent[1].startswith(".Setup_Merlavox.exe.pack-") and
                parent[2] == "Setup_Merlavox.exe" and got[-1] == f"size {len(read(unsigned))}",
                repr(got[-2:]))
        c.check(f"{what}: the published file is the packed one with the signature added",
                os.path.isfile(out) and signed_as_packed(read(out), read(unsigned)))
        c.equal(f"{what}: only the output is left", os.listdir(folder), ["Setup_Merlavox.exe"])
        said = result.stdout + result.stderr
        c.check(f"{what}: the password appears nowhere in what the packer prints",
                password.encode() not in said and b"geheim" not in said)

    for what, extra, mode, exit_code, on_path, message in (
            ("a failing signer", pfx, "none", 3, True, "merlavox-pack: signing with "),
            ("no signer on PATH or in the Windows Kits folder", pfx, "sign", 0, False,
             "merlavox-pack: cannot find signtool.exe"),
            ("a signer that signs nothing", store, "none", 0, True,
             "merlavox-pack: signtool left the file unsigned"),
            ("a signer that appends bytes after the signature", pfx, "append", 0, True,
             "merlavox-pack: signtool left 4 bytes after the signature"),
            ("a timestamp server that cannot be reached", store + ["--timestamp", url],
             "timestamp", 0, True,
             f"merlavox-pack: the timestamp server {url} could not be reached"),
            ("a failing signing command", command, "none", 3, True,
             "merlavox-pack: the signing command failed with exit code 3"),
            ("a signing command that appends bytes after the signature", command, "append", 0,
             True, "merlavox-pack: the signing command left 4 bytes after the signature")):
        folder = fresh(os.path.join(work, "signed"))
        result = sign(os.path.join(folder, "Setup_Merlavox.exe"), extra, mode, exit_code, on_path)
        err = lines(result.stderr)
        c.check(f"{what}: exit code 1, the packer's line, no output file, nothing left",
                result.returncode == 1 and err and err[-1].startswith(message) and
                os.listdir(folder) == [],
                f"exit {result.returncode}, {err!r}, {os.listdir(folder)}")


def pe_program(machine):
    """A small program for the machine: the header is what the packer reads
    of a Setup.exe."""
    pe32_plus = machine != 0x14C
    optional_size = 240 if pe32_plus else 224
    data = bytearray(0x400)
    data[0:2] = b"MZ"
    struct.pack_into("<I", data, 60, 0x40)
    struct.pack_into("<IHHIIIHH", data, 0x40, 0x4550, machine, 1, 0, 0, 0, optional_size, 0x22)
    struct.pack_into("<H", data, 0x58, 0x20B if pe32_plus else 0x10B)
    struct.pack_into("<H", data, 0x58 + 68, 2)  # GUI
    return bytes(data)


def check_packer_mistakes(c, wine, pack_exe, linux_pack, build, work):
    """merlavox-pack.exe checks every input before any work, as the Linux
    packer does: a table of mistakes, each refused with exit code 1, its
    culprit named and nothing written; an ARM64 setup program is taken."""
    stub = os.path.join(build, "bin", "Setup_Merlavox-stub.exe")
    installer = os.path.join(work, "installer.exe")

    def setup_program(data):
        def make(folder):
            os.remove(os.path.join(folder, "Setup.ex_"))
            with open(os.path.join(folder, "Setup.exe"), "wb") as f:
                f.write(data)
        return make

    def write(name, data):
        def make(folder):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        return make

    def folder_in_place(name):
        def make(folder):
            os.remove(os.path.join(folder, name))
            os.makedirs(os.path.join(folder, name))
        return make

    def missing(name):
        return lambda folder: os.remove(os.path.join(folder, name))

    def sparse(name, size):
        def make(folder):
            with open(os.path.join(folder, name), "wb") as f:
                f.truncate(size)
        return make

    # (what, change to the payload folder, stub, code, parts of the message)
    cases = [
        ("a stray file", write("notes.txt", b"x"), stub, 1,
         ["notes.txt: not one of the ten payload files"]),
        ("two files missing", lambda f: (missing("Vertrag.txt")(f), missing("Setup.lst")(f)),
         stub, 1, ["2 problems", "Vertrag.txt: missing", "Setup.lst: missing"]),
        ("a folder under a payload name", folder_in_place("Liesmich.txt"), stub, 1,
         ["Liesmich.txt: a folder, not a file"]),
        ("a setup program that is text", setup_program(b"echo setup\r\n"), stub, 1,
         ["Setup.exe: not a Windows program"]),
        ("an empty setup program", setup_program(b""), stub, 1,
         ["Setup.exe: empty, not a Windows program"]),
        ("a compressed entry that is plain text", write("Merlavox.ch_", b"plain text"), stub, 1,
         ["Merlavox.ch_: not a compressed file"]),
        ("an installer in the stub's place", lambda f: None, installer, 1,
         ["installer.exe: an installer that already holds a payload"]),
        ("a payload past 2 GiB, refused from its size",
         sparse("Beispiel.dbmvx", 2_200_000_000), stub, 1,
         ["would make the image 2 GiB or larger"]),
        ("an ARM64 setup program", setup_program(pe_program(0xAA64)), stub, 0, []),
    ]
    subprocess.run([linux_pack, "--stub", stub, "--payload", os.path.join(build, "payload"), "-o", installer,
                    "-f"], capture_output=True, check=True)
    for what, change, stub_used, code, parts in cases:
        payload = fresh(os.path.join(work, "mistake payload"))
        for name in os.listdir(os.path.join(build, "payload")):
            shutil.copy(os.path.join(build, "payload", name), payload)
        change(payload)
        out = fresh(os.path.join(work, "mistake out"))
        result = run_windows(wine, pack_exe, ["--stub", winpath(stub_used), "--payload",
                                              winpath(payload), "-o",
                                              winpath(os.path.join(out, "Setup_Merlavox.exe"))])
        err = result.stderr.decode("utf-8", "replace")
        if code == 0:
            c.check(f"merlavox-pack.exe takes {what}",
                    result.returncode == 0 and os.listdir(out) == ["Setup_Merlavox.exe"], err)
        else:
            c.check(f"merlavox-pack.exe refuses {what}: exit code 1, the culprit named, nothing "
                    "written", result.returncode == 1 and os.listdir(out) == [] and
                    all(p in err for p in parts), f"exit {result.returncode}, {err!r}")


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
    # The licence texts of the programs each archive holds, and no others:
    # the Windows archive has no Linux program.
    shared = ["GUIDE.txt", "licences/GCC-mingw-w64.txt", "licences/GPL-3.txt",
              "licences/README.txt", "licences/mingw-w64.txt",
              "stubs/Setup_Merlavox-stub-win32.exe", "stubs/Setup_Merlavox-stub-win64.exe"]
    for root, programs in ((linux_root, ["bin/hzl", "bin/merlavox-pack", "licences/GCC-linux.txt",
                                         "licences/LGPL-2.1.txt", "licences/glibc.txt"]),
                           (windows_root, ["bin/hzl.exe", "bin/merlavox-pack.exe"])):
        files = sorted(os.path.relpath(os.path.join(d, f), os.path.join(root, top))
                       for d, _, names in os.walk(root) for f in names)
        c.equal(f"{os.path.basename(root)} archive: its files, in {top}/", files,
                sorted(shared + programs))
    with open(os.path.join(windows_root, top, "licences", "README.txt")) as f:
        readme = f.read()
    c.check("windows archive: its licences README names no Linux program or library",
            "glibc" not in readme and "bin/merlavox-pack" not in readme)
    return os.path.join(linux_root, top), os.path.join(windows_root, top)


def guide_examples(guide, prompt, continuation):
    """The commands of the guide's examples for one system, in their order:
    the lines that begin with the prompt, each joined with the lines that
    continue it."""
    commands, current = [], None
    for line in guide.splitlines():
        text = line.strip()
        if current is None:
            if not text.startswith(prompt):
                continue
            current = [text[len(prompt):]]
        else:
            current.append(text)
        if current[-1].endswith(continuation):
            current[-1] = current[-1][:-1].rstrip()
        else:
            commands.append(" ".join(current))
            current = None
    return commands


def check_guide_examples(c, wine, linux, windows, payload, signtool_folder):
    """Every example of GUIDE.txt, in its order, from the unpacked kits:
    the Linux ones by bash in the Linux kit (the token's through SoftHSM2,
    as the guide shows), the Windows ones by cmd.exe under wine64 in the
    Windows kit, with the stand-in signtool.exe on PATH. Produkt holds the
    demo payload, as section 1 asks; on Windows test.pfx and test.pass
    stand where the guide assumes them (the stand-in reads neither)."""
    with open(os.path.join(linux, "GUIDE.txt")) as f:
        guide = f.read()
    linux_commands = guide_examples(guide, "$ ", "\\")
    windows_commands = guide_examples(guide, "> ", "^")
    c.check("GUIDE.txt: examples for both systems",
            len(linux_commands) > 10 and len(windows_commands) > 5,
            f"{len(linux_commands)} and {len(windows_commands)}")
    for kit in (linux, windows):
        shutil.copytree(payload, os.path.join(kit, "Produkt"))
    script = os.path.join(linux, "examples.sh")
    with open(script, "w") as f:
        f.write("set -ex\n" + "".join(command + "\n" for command in linux_commands))
    result = subprocess.run(["bash", script], cwd=linux, capture_output=True, timeout=600)
    c.check(f"GUIDE.txt: its {len(linux_commands)} Linux examples run in order from the kit",
            result.returncode == 0, result.stderr.decode("utf-8", "replace")[-1500:])
    for name in ("test.pfx", "test.pass"):
        with open(os.path.join(windows, name), "w") as f:
            f.write("made by the Linux examples\n")
    batch = os.path.join(windows, "examples.cmd")
    with open(batch, "w", newline="\r\n") as f:
        f.write("@echo on\n")
        for command in windows_commands:
            # Typed at the prompt, %1 stays as it is; a batch file would
            # take it for its own argument.
            f.write(command.replace("%", "%%") + "\nif errorlevel 1 exit /b 1\n")
    result = run_windows(wine, "cmd", ["/c", "examples.cmd"],
                         {"WINEPATH": winpath(signtool_folder), "MERLAVOX_SIGNTOOL_MODE": "sign"},
                         timeout=600, cwd=windows)
    c.check(f"GUIDE.txt: its {len(windows_commands)} Windows examples run in order from the kit",
            result.returncode == 0,
            (result.stdout + result.stderr).decode("utf-8", "replace")[-1500:])


def check_release(c, wine, dist, version, build32, into, signtool_folder):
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
        c.check(f"release: bin/{program}.exe --help fits 80 columns",
                all(len(line) <= 80 for line in lines(usage.stdout)),
                [line for line in lines(usage.stdout) if len(line) > 80])
        version_line = run_windows(wine, os.path.join(windows, "bin", program + ".exe"),
                                   ["--version"])
        c.equal(f"release: bin/{program}.exe --version", lines(version_line.stdout),
                [f"{program} {version}"])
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
    check_guide_examples(c, wine, linux, windows, payload, signtool_folder)
    return installer
