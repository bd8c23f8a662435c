#!/usr/bin/python3
"""Packs the demo payload into the Windows stubs with merlavox-pack and checks
what comes out, as a user without a compiler would make an installer.

    /usr/bin/python3 tests/windows/pack_e2e.py [--release dist] [build/win32 build/win64]

Needs the native build (build/native/bin/merlavox-pack) and the win32 and
win64 builds (their Setup_Merlavox-stub.exe, their Setup_Merlavox.exe to
compare with, their payload folder and demo setup program). For each:

1. The packed file carries the same resources as the CMake-built program,
   read back with pefile: the ten FILE entries byte for byte, the icon, the
   version block, the string table, the manifest when there is one. Its
   checksum is the one pefile computes, and the stub's bytes before the new
   section are unchanged. Packing twice gives the same bytes.
2. A folder with Setup.exe instead of Setup.ex_: it is compressed on the
   way, and the stored entry expands (hzl x) to the demo setup program.
3. --version and --icon: pefile reads the new numbers and the new image.
4. Signed with a certificate made here by openssl: osslsigncode verify
   accepts it against that certificate. Signed with a key on a SoftHSM2
   token through PKCS#11, its certificate issued by a test CA: osslsigncode
   verify -CAfile accepts it against the CA.
5. A table of damaged stubs: each gives its message, exit code 1 and
   leaves nothing in the output folder. A payload of 1.5e9 bytes (a sparse
   file) is refused for the PE32 stub before any of it is read, the limit
   and the PE32+ stub named; the PE32+ stub takes it.
6. Under Wine, in a fresh prefix: the signed PE32+ under wine64 and the
   packed PE32 under 32-bit Wine (qemu-i386, about a minute of CPU) each
   stage the ten files, expand Setup.exe and start it (for the PE32 the
   launch is seen in a relay trace: see check_run). Each runs from a folder
   where DLLs named like system DLLs lie beside it, which Wine is told to
   prefer (planted_dlls.py): none of them is loaded. Last, the largest PE32
   installer (its image within a page of 1 GiB, the payload grown by a
   sparse file to fit) starts under the 32-bit Wine and stages all of its
   gigabyte, about two minutes under qemu.
7. The Windows tools under wine64, in the same prefix (windows_tools.py):
   merlavox-pack.exe writes the Linux packer's bytes, for names outside
   the ANSI code page too; --sign, --thumbprint and --sign-command run a
   stand-in signtool.exe (build/win64/tests/signtool) whose arguments are
   checked and whose signature is read back; a failing signer, one that
   signs nothing and one that appends bytes after the signature leave
   nothing; hzl.exe keeps hzl's rules, a table of cases.
8. With --release (the folder that scripts/release.sh wrote): both archives
   are unpacked into an empty folder outside the source tree; from there
   alone the static Linux packer packs the demo payload into the PE32 stub
   and merlavox-pack.exe the same bytes; that installer is the one that
   the PE32 run of step 6 stages and expands. Every example of GUIDE.txt
   runs, in its order, from the unpacked kits (the Windows ones under
   wine64 with the stand-in signtool.exe).
"""
import filecmp
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import pefile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Checks  # noqa: E402
from planted_dlls import check_not_loaded, plant  # noqa: E402
from wine32 import Wine32  # noqa: E402
import windows_tools  # noqa: E402
from wine_e2e import (PAYLOAD_FILES, STAGING, calls, read, relay_string,  # noqa: E402
                      split_args, wait_for)

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
NATIVE = os.path.join(ROOT, "build", "native", "bin")
PACK = os.path.join(NATIVE, "merlavox-pack")
HZL = os.path.join(NATIVE, "hzl")


def pack(args, timeout=300):
    return subprocess.run([PACK] + args, capture_output=True, timeout=timeout)


def resources(path):
    """{(type, name, language): (bytes, code page)} of every resource."""
    pe = pefile.PE(path)
    out = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        type_key = str(kind.name) if kind.name is not None else kind.id
        for entry in kind.directory.entries:
            name_key = str(entry.name) if entry.name is not None else entry.id
            for language in entry.directory.entries:
                data = language.data.struct
                out[(type_key, name_key, language.id)] = (
                    pe.get_data(data.OffsetToData, data.Size), data.CodePage)
    pe.close()
    return out


def label(key):
    return "/".join(str(k) for k in key)


def check_same_resources(c, what, packed, built):
    got, want = resources(packed), resources(built)
    c.equal(f"{what}: the same resources as the CMake-built program",
            sorted(map(label, got)), sorted(map(label, want)))
    kinds = {"FILE": "payload", 3: "icon image", 14: "icon group", 16: "version block",
             6: "string table", 24: "manifest"}
    for key in sorted(want, key=label):
        if key in got:
            c.check(f"{what}: {kinds.get(key[0], key[0])} {label(key)} byte for byte",
                    got[key] == want[key])


def check_headers(c, what, packed, stub):
    pe = pefile.PE(packed)
    c.equal(f"{what}: the checksum is the file's", pe.OPTIONAL_HEADER.CheckSum,
            pe.generate_checksum())
    last = pe.sections[-1]
    rsrc = pe.OPTIONAL_HEADER.DATA_DIRECTORY[2]
    c.check(f"{what}: the resource directory is the new last section",
            rsrc.VirtualAddress == last.VirtualAddress and last.Name.rstrip(b"\0") == b".rsrc")
    c.equal(f"{what}: SizeOfImage ends with that section", pe.OPTIONAL_HEADER.SizeOfImage,
            (last.VirtualAddress + last.Misc_VirtualSize + pe.OPTIONAL_HEADER.SectionAlignment - 1)
            // pe.OPTIONAL_HEADER.SectionAlignment * pe.OPTIONAL_HEADER.SectionAlignment)
    pe.close()
    stub_pe = pefile.PE(stub)
    first_raw = min(s.PointerToRawData for s in stub_pe.sections if s.SizeOfRawData)
    stub_pe.close()
    a, b = read(stub), read(packed)
    c.check(f"{what}: the stub's sections are where they were, byte for byte",
            a[first_raw:] == b[first_raw:len(a)])


def make_ico(path):
    """One 16 x 16 image of 32 bits per pixel, all one colour."""
    pixels = b"\x20\x80\xe0\xff" * 256
    mask = b"\0" * (4 * 16)
    bitmap = struct.pack("<IiiHHIIiiII", 40, 16, 32, 1, 32, 0, len(pixels) + len(mask),
                         0, 0, 0, 0) + pixels + mask
    header = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32,
                                                        len(bitmap), 6 + 16)
    with open(path, "wb") as f:
        f.write(header + bitmap)
    return bitmap


def out_folder(work, name):
    folder = os.path.join(work, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def check_versions_and_icon(c, what, build, work):
    folder = out_folder(work, "version-icon")
    ico = os.path.join(work, "blue.ico")
    image = make_ico(ico)
    out = os.path.join(folder, "Setup_Merlavox.exe")
    result = pack(["--stub", os.path.join(build, "bin", "Setup_Merlavox-stub.exe"), "--payload",
                   os.path.join(build, "payload"), "-o", out, "--version", "2.7.0.1234",
                   "--icon", ico])
    if not c.equal(f"{what}: --version and --icon pack", result.returncode, 0):
        print(result.stderr.decode(errors="replace"))
        return
    pe = pefile.PE(out)
    fixed = pe.VS_FIXEDFILEINFO[0]
    c.equal(f"{what}: the fixed file and product version are 2.7.0.1234",
            (fixed.FileVersionMS, fixed.FileVersionLS, fixed.ProductVersionMS,
             fixed.ProductVersionLS), (0x20007, 1234, 0x20007, 1234))
    strings = {}
    for info in pe.FileInfo[0]:
        for table in getattr(info, "StringTable", []):
            strings.update(table.entries)
    c.equal(f"{what}: the FileVersion string is 2.7.0.1234", strings.get(b"FileVersion"),
            b"2.7.0.1234")
    c.equal(f"{what}: the other strings are kept", strings.get(b"InternalName"),
            b"Setup_Merlavox")
    pe.close()
    got = resources(out)
    icons = [v[0] for k, v in got.items() if k[0] == 3]
    c.equal(f"{what}: the icon's one image is the .ico file's", icons, [image])
    group = [v[0] for k, v in got.items() if k[0] == 14 and k[1] == "MAINICON"]
    c.check(f"{what}: MAINICON lists that one image",
            len(group) == 1 and struct.unpack_from("<HHH", group[0]) == (0, 1, 1) and
            group[0][6:18] == struct.pack("<BBBBHHI", 16, 16, 0, 0, 1, 32, len(image)))


def check_originals(c, what, build, work):
    payload = out_folder(work, "originals")
    for name in PAYLOAD_FILES:
        if name != "Setup.ex_":
            shutil.copy(os.path.join(build, "payload", name), payload)
    demo = os.path.join(build, "demo", "demo_setup.exe")
    shutil.copy(demo, os.path.join(payload, "Setup.exe"))
    folder = out_folder(work, "originals-out")
    out = os.path.join(folder, "Setup_Merlavox.exe")
    result = pack(["--stub", os.path.join(build, "bin", "Setup_Merlavox-stub.exe"), "--payload",
                   payload, "-o", out])
    if not c.equal(f"{what}: a folder with Setup.exe packs", result.returncode, 0):
        print(result.stderr.decode(errors="replace"))
        return
    stored = resources(out)[("FILE", "TEST9", 1031)][0]
    c.equal(f"{what}: TEST9 is a compressed file", stored[:4], b"!HZL")
    with open(os.path.join(work, "test9.ex_"), "wb") as f:
        f.write(stored)
    expanded = os.path.join(work, "test9.exe")
    if os.path.exists(expanded):
        os.remove(expanded)
    subprocess.run([HZL, "x", os.path.join(work, "test9.ex_"), expanded], check=False)
    c.check(f"{what}: it expands to the demo setup program",
            os.path.isfile(expanded) and filecmp.cmp(expanded, demo, shallow=False))


def sign(c, what, build, work, packed_unsigned):
    """Signs with a certificate made here; the signed file's path or None."""
    keys = out_folder(work, "keys")
    password = os.path.join(keys, "password.txt")
    with open(password, "w") as f:
        f.write("merlavox-test\n")
    key, cert, pfx = (os.path.join(keys, n) for n in ("key.pem", "cert.pem", "cert.pfx"))
    made = subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
         "-days", "2", "-subj", "/CN=Merlavox Test Signer", "-addext",
         "extendedKeyUsage=codeSigning"], capture_output=True).returncode == 0 and subprocess.run(
        ["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", pfx,
         "-passout", f"file:{password}"], capture_output=True).returncode == 0
    if not c.check(f"{what}: openssl makes a self-signed certificate", made):
        return None
    folder = out_folder(work, "signed")
    out = os.path.join(folder, "Setup_Merlavox.exe")
    result = pack(["--stub", os.path.join(build, "bin", "Setup_Merlavox-stub.exe"), "--payload",
                   os.path.join(build, "payload"), "-o", out, "--sign", pfx, "--password-file",
                   password])
    if not c.equal(f"{what}: packing with --sign", result.returncode, 0):
        print(result.stderr.decode(errors="replace"))
        return None
    c.equal(f"{what}: only the signed file is left in the output folder", os.listdir(folder),
            ["Setup_Merlavox.exe"])
    verify = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", out],
                            capture_output=True)
    c.check(f"{what}: osslsigncode verify accepts the signature", verify.returncode == 0,
            verify.stdout.decode(errors="replace")[-800:])
    pe = pefile.PE(out)
    c.check(f"{what}: the file carries a certificate table",
            pe.OPTIONAL_HEADER.DATA_DIRECTORY[4].Size > 0)
    pe.close()
    unsigned = read(packed_unsigned)
    c.check(f"{what}: signing leaves the packed file's sections as they were",
            read(out)[0x400:len(unsigned)] == unsigned[0x400:])
    # A timestamp server that does not answer (a closed local port): the
    # signing fails and nothing is written.
    late = os.path.join(folder, "late.exe")
    result = pack(["--stub", os.path.join(build, "bin", "Setup_Merlavox-stub.exe"), "--payload",
                   os.path.join(build, "payload"), "-o", late, "--sign", pfx, "--password-file",
                   password, "--timestamp", "http://127.0.0.1:9/"], timeout=120)
    c.check(f"{what}: an unreachable timestamp server is named, exit code 1, nothing left",
            result.returncode == 1 and sorted(os.listdir(folder)) == ["Setup_Merlavox.exe"] and
            b"the timestamp server http://127.0.0.1:9/ could not be reached" in result.stderr,
            result.stderr.decode(errors="replace")[-400:])
    # A wrong password: nothing is written.
    with open(password, "w") as f:
        f.write("wrong\n")
    bad = os.path.join(folder, "bad.exe")
    result = pack(["--stub", os.path.join(build, "bin", "Setup_Merlavox-stub.exe"), "--payload",
                   os.path.join(build, "payload"), "-o", bad, "--sign", pfx, "--password-file",
                   password])
    c.check(f"{what}: a wrong password fails with exit code 1 and leaves nothing",
            result.returncode == 1 and sorted(os.listdir(folder)) == ["Setup_Merlavox.exe"] and
            b"signing with" in result.stderr, result.stderr.decode(errors="replace")[-400:])
    return out


SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"


def run_ok(c, what, argv, env=None):
    result = subprocess.run(argv, capture_output=True, env=env)
    return c.check(what, result.returncode == 0,
                   (result.stdout + result.stderr).decode(errors="replace")[-600:])


def sign_with_token(c, what, build, work):
    """A key on a software token (SoftHSM2) through PKCS#11: a test CA made
    here by openssl issues a code-signing certificate, whose key goes into
    the token; the packer signs with --pkcs11-module, the PIN from a file,
    and osslsigncode verify accepts the result against the CA. The signer is
    reached through a wrapper that records its arguments: the PIN is not
    among them."""
    folder = out_folder(work, "token")
    tokens = os.path.join(folder, "tokens")
    os.makedirs(tokens)
    conf = os.path.join(folder, "softhsm2.conf")
    with open(conf, "w") as f:
        f.write(f"directories.tokendir = {tokens}\n")
    env = dict(os.environ, SOFTHSM2_CONF=conf)
    pin = "4711-geheim"
    files = {n: os.path.join(folder, n) for n in (
        "ca.key", "ca.pem", "signer.key", "signer.csr", "signer.pem", "signer.p8", "ext", "pin",
        "record")}
    with open(files["ext"], "w") as f:
        f.write("extendedKeyUsage=codeSigning\nkeyUsage=critical,digitalSignature\n")
    with open(files["pin"], "w") as f:
        f.write(pin + "\nthe token's label: merlavox\n")
    made = (
        run_ok(c, f"{what}: SoftHSM2 makes a token", [
            "softhsm2-util", "--init-token", "--free", "--label", "merlavox", "--pin", pin,
            "--so-pin", "0815-0815"], env) and
        run_ok(c, f"{what}: openssl makes a test CA", [
            "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", files["ca.key"],
            "-out", files["ca.pem"], "-days", "2", "-subj", "/CN=Merlavox Test CA", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"]) and
        run_ok(c, f"{what}: the CA issues a code-signing certificate", [
            "openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", files["signer.key"],
            "-out", files["signer.csr"], "-subj", "/CN=Merlavox Test Signer"]) and
        run_ok(c, f"{what}: ... signed by the CA", [
            "openssl", "x509", "-req", "-in", files["signer.csr"], "-CA", files["ca.pem"],
            "-CAkey", files["ca.key"], "-CAcreateserial", "-out", files["signer.pem"], "-days",
            "2", "-extfile", files["ext"]]) and
        run_ok(c, f"{what}: the key in PKCS#8", [
            "openssl", "pkcs8", "-topk8", "-nocrypt", "-in", files["signer.key"], "-out",
            files["signer.p8"]]) and
        run_ok(c, f"{what}: the key goes into the token", [
            "softhsm2-util", "--import", files["signer.p8"], "--token", "merlavox", "--label",
            "signing-key", "--id", "01", "--pin", pin], env))
    if not made:
        return
    os.remove(files["signer.key"])  # from here on the key is in the token alone
    wrapper = os.path.join(folder, "bin")
    os.makedirs(wrapper)
    with open(os.path.join(wrapper, "osslsigncode"), "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" >"{files["record"]}"\n'
                f'exec {shutil.which("osslsigncode")} "$@"\n')
    os.chmod(os.path.join(wrapper, "osslsigncode"), 0o755)
    env["PATH"] = wrapper + os.pathsep + env["PATH"]
    key = "pkcs11:token=merlavox;object=signing-key;type=private"
    stub = os.path.join(build, "bin", "Setup_Merlavox-stub.exe")
    for pin_file, good in ((files["pin"], True), (files["ext"], False)):
        out_dir = out_folder(work, "token-out")
        out = os.path.join(out_dir, "Setup_Merlavox.exe")
        result = subprocess.run(
            [PACK, "--stub", stub, "--payload", os.path.join(build, "payload"), "-o", out,
             "--pkcs11-module", SOFTHSM_MODULE, "--key", key, "--cert", files["signer.pem"],
             "--password-file", pin_file], capture_output=True, env=env, timeout=300)
        said = result.stdout + result.stderr
        if not good:
            c.check(f"{what}: a wrong PIN fails with exit code 1 and leaves nothing",
                    result.returncode == 1 and os.listdir(out_dir) == [] and
                    b"signing with the key pkcs11:" in result.stderr, said.decode()[-600:])
            continue
        if not c.equal(f"{what}: packing and signing with the token's key", result.returncode,
                       0):
            print(said.decode(errors="replace"))
            continue
        verify = subprocess.run(["osslsigncode", "verify", "-CAfile", files["ca.pem"], "-in", out],
                                capture_output=True)
        c.check(f"{what}: osslsigncode verify -CAfile accepts it against the test CA",
                verify.returncode == 0 and b"Signature verification: ok" in verify.stdout,
                verify.stdout.decode(errors="replace")[-600:])
        with open(files["record"]) as f:
            args = f.read().splitlines()
        c.check(f"{what}: the signer gets the module, the key and the certificate, and reads the "
                "PIN from its standard input",
                args[:2] == ["sign", "-pkcs11module"] and SOFTHSM_MODULE in args and key in args
                and files["signer.pem"] in args and "-readpass" in args and
                args[args.index("-readpass") + 1] == "-", repr(args))
        c.check(f"{what}: the PIN is on no command line and in nothing the packer prints",
                not any(pin in a for a in args) and pin.encode() not in said)


def patched(data, offset, new):
    data = bytearray(data)
    data[offset:offset + len(new)] = new
    return bytes(data)


def check_damaged_stubs(c, build, work):
    stub = read(os.path.join(build, "bin", "Setup_Merlavox-stub.exe"))
    pe = pefile.PE(data=stub)
    resource_entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[2].get_file_offset()
    pe.close()
    plain = os.path.join(build, "tests", "box_closer.exe")
    cases = [
        ("a text file", b"not a program\r\n", "not a PE file: no MZ header"),
        ("wrong MZ magic", patched(stub, 0, b"ZM"), "not a PE file: no MZ header"),
        ("truncated", stub[:len(stub) // 2], "truncated PE"),
        ("truncated in the headers", stub[:0x100], "truncated PE"),
        ("resource directory out of range",
         patched(stub, resource_entry, struct.pack("<I", 0x7FFF0000)),
         "the resource directory lies outside the file"),
        ("a plain PE that is not the stub", read(plain), "not a Setup_Merlavox stub"),
    ]
    for what, data, message in cases:
        folder = out_folder(work, "damaged")
        path = os.path.join(work, "damaged-stub.exe")
        with open(path, "wb") as f:
            f.write(data)
        result = pack(["--stub", path, "--payload", os.path.join(build, "payload"), "-o",
                       os.path.join(folder, "Setup_Merlavox.exe")])
        err = result.stderr.decode(errors="replace")
        c.check(f"damaged stub, {what}: exit code 1, its message, nothing written",
                result.returncode == 1 and message in err and err.count("\n") == 1 and
                os.listdir(folder) == [], f"exit {result.returncode}, {err!r}, {os.listdir(folder)}")


LARGE_PAYLOAD = 1_500_000_000


def check_too_large(c, build32, build64, work):
    """A payload of 1.5e9 bytes (Beispiel.dbmvx, a sparse file): too large
    for a PE32 installer, which 32-bit Windows must find room for in its
    2 GiB of address space. The PE32 stub is refused from the files' sizes
    alone, before any of it is read (the file's access time, set back,
    stays where it was), with the limit named and the PE32+ stub advised;
    the PE32+ stub takes it, streamed into the installer."""
    payload = out_folder(work, "large")
    for name in PAYLOAD_FILES:
        if name != "Beispiel.dbmvx":
            shutil.copy(os.path.join(build32, "payload", name), payload)
    large = os.path.join(payload, "Beispiel.dbmvx")
    with open(large, "wb") as f:
        f.truncate(LARGE_PAYLOAD)
    os.utime(large, (0, time.time()))
    folder = out_folder(work, "large-out")
    out = os.path.join(folder, "Setup_Merlavox.exe")
    result = pack(["--stub", os.path.join(build32, "bin", "Setup_Merlavox-stub.exe"), "--payload",
                   payload, "-o", out], timeout=120)
    err = result.stderr.decode(errors="replace")
    c.check("a 1.5e9-byte payload for the PE32 stub: exit code 1, the limit and the PE32+ stub "
            "named, nothing written",
            result.returncode == 1 and os.listdir(folder) == [] and
            "may have at most 1073741824 (1 GiB)" in err and
            "Setup_Merlavox-stub-win64.exe" in err, f"exit {result.returncode}, {err!r}")
    unread = os.stat(large).st_atime == 0
    with open(large, "rb") as f:
        f.read(1)
    if os.stat(large).st_atime == 0:
        print("      (this file system keeps no access times: whether the packer read the "
              "file is not seen here; merlavox_pack_test watches it through inotify)")
    else:
        c.check("... and the packer read none of the file", unread)
    result = pack(["--stub", os.path.join(build64, "bin", "Setup_Merlavox-stub.exe"), "--payload",
                   payload, "-o", out], timeout=600)
    packed = result.returncode == 0 and os.listdir(folder) == ["Setup_Merlavox.exe"]
    if c.check("the PE32+ stub takes the 1.5e9-byte payload", packed,
               result.stderr.decode(errors="replace")):
        pe = pefile.PE(out, fast_load=True)
        pe.parse_data_directories(
            directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
        sizes = {entry.name and str(entry.name): entry.directory.entries[0].data.struct.Size
                 for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries if str(kind.name) == "FILE"
                 for entry in kind.directory.entries}
        pe.close()
        c.equal("... its TEST7 holds the whole file", sizes.get("TEST7"), LARGE_PAYLOAD)
    shutil.rmtree(folder, ignore_errors=True)
    shutil.rmtree(payload, ignore_errors=True)


PE32_LIMIT = 1 << 30  # the largest image of a PE32 installer


def largest_pe32(c, build32, work):
    """The demo payload with Beispiel.dbmvx grown (a sparse file) until the
    PE32 installer's image ends within a page of its limit; the installer
    packed from it, or None. The size is found from the packer's own
    refusal, which names the image a first guess would make."""
    payload = out_folder(work, "largest")
    for name in PAYLOAD_FILES:
        shutil.copy(os.path.join(build32, "payload", name), payload)
    filler = os.path.join(payload, "Beispiel.dbmvx")
    out = os.path.join(out_folder(work, "largest-out"), "Setup_Merlavox.exe")
    stub = os.path.join(build32, "bin", "Setup_Merlavox-stub.exe")
    size = PE32_LIMIT
    for _ in range(2):
        with open(filler, "wb") as f:
            f.truncate(size)
        result = pack(["--stub", stub, "--payload", payload, "-o", out], timeout=600)
        if result.returncode == 0:
            break
        said = re.search(rb"installer's image (\d+) bytes", result.stderr)
        if not said:
            break
        size -= int(said.group(1)) - PE32_LIMIT + 4096
    image = 0
    if result.returncode == 0:
        pe = pefile.PE(out, fast_load=True)
        image = pe.OPTIONAL_HEADER.SizeOfImage
        pe.close()
    if not c.check("a PE32 installer within a page of its limit packs",
                   PE32_LIMIT - 4096 < image <= PE32_LIMIT,
                   f"exit {result.returncode}, image {image}, "
                   f"{result.stderr.decode(errors='replace')}"):
        return None, payload
    total = sum(os.path.getsize(os.path.join(payload, n)) for n in PAYLOAD_FILES)
    print(f"      the largest PE32 installer: {total:,} bytes of payload, an image of "
          f"{image:,} bytes")
    return out, payload


def check_largest_pe32_run(c, prefix, build32, work, staging):
    """The largest PE32 installer under the 32-bit Wine: it starts, stages
    the ten files byte for byte, the gigabyte among them, and expands
    Setup.exe."""
    exe, payload = largest_pe32(c, build32, work)
    if exe:
        what = "largest PE32 installer under 32-bit Wine"
        shutil.rmtree(staging, ignore_errors=True)
        started = time.monotonic()
        result = prefix.run32(exe)
        c.equal(f"{what}: exit code", result.returncode, 0)
        for name in PAYLOAD_FILES:
            path = os.path.join(staging, name)
            c.check(f"{what}: {name} is staged byte for byte", os.path.isfile(path) and
                    filecmp.cmp(path, os.path.join(payload, name), shallow=False))
        setup = os.path.join(staging, "Setup.exe")
        c.check(f"{what}: Setup.exe is the expanded demo setup program",
                os.path.isfile(setup) and filecmp.cmp(
                    setup, os.path.join(build32, "demo", "demo_setup.exe"), shallow=False))
        prefix.wine.settle()
        print(f"      {what} took {time.monotonic() - started:.0f} s")
        shutil.rmtree(staging, ignore_errors=True)
        shutil.rmtree(os.path.dirname(exe), ignore_errors=True)
    shutil.rmtree(payload, ignore_errors=True)


class Prefix:
    """One fresh wine prefix for both runs, made for PE32 programs too."""

    def __init__(self, work):
        self.path = os.path.join(work, "prefix")
        shutil.rmtree(self.path, ignore_errors=True)
        self.wine = Wine32(self.path)

    def boot(self):
        return self.wine.boot()

    def temp(self):
        value = self.wine.text(["cmd", "/c", "echo %TEMP%"])
        return value, self.wine.text(["winepath", "-u", value])

    def run64(self, exe):
        return self.wine.run([exe], timeout=300, env=self.wine.env(planted=True))

    def run32(self, exe):
        """Runs a PE32 under the 32-bit loader in qemu-i386, with the
        launch of the setup program traced (see check_run)."""
        self.wine.run(["reg", "add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude", "/t",
                       "REG_SZ", "/d", "shell32.ShellExecuteW", "/f"], timeout=120)
        self.wine.settle()
        result = self.wine.run32([exe], timeout=900, debug="+relay", planted=True)
        code = Wine32.exit_code(result, result.stderr.decode("latin-1"))
        return subprocess.CompletedProcess(result.args, code, result.stdout, result.stderr)


def check_run(c, what, prefix, run, exe, build, staging, staging_windows, started_program):
    """One run in the prefix's staging folder. started_program says whether
    the started setup program can run here: a 32-bit program that Wine
    starts needs the 32-bit loader executed by the kernel, which this
    machine cannot do (it runs only under qemu-i386), so for a PE32 the
    relay trace of the launch is the witness instead of the Setup.log that
    the setup program writes."""
    shutil.rmtree(staging, ignore_errors=True)
    started = time.monotonic()
    downloads = os.path.join(os.path.dirname(os.path.dirname(exe)), "Downloads")
    result = run(plant(downloads, os.path.join(build, "tests", "planted.dll"), exe))
    c.equal(f"{what}: exit code", result.returncode, 0)
    check_not_loaded(c, what, downloads)
    for name in PAYLOAD_FILES:
        path = os.path.join(staging, name)
        c.check(f"{what}: {name} is staged byte for byte", os.path.isfile(path) and filecmp.cmp(
            path, os.path.join(build, "payload", name), shallow=False))
    setup = os.path.join(staging, "Setup.exe")
    c.check(f"{what}: Setup.exe is the expanded demo setup program", os.path.isfile(setup) and
            filecmp.cmp(setup, os.path.join(build, "demo", "demo_setup.exe"), shallow=False))
    if started_program:
        c.check(f"{what}: the started setup program writes Setup.log",
                wait_for(os.path.join(staging, "Setup.log"), 120))
    else:
        trace = result.stderr.decode("latin-1")
        launches = [split_args(a) for a in calls(trace, "ShellExecuteW")]
        c.check(f"{what}: ShellExecuteW opens the staging folder's Setup.exe",
                len(launches) == 1 and relay_string(launches[0][1]) == "open" and
                relay_string(launches[0][2]) == staging_windows + "\\Setup.exe" and
                relay_string(launches[0][4]) == staging_windows, repr(launches))
    prefix.wine.settle()
    print(f"      {what} took {time.monotonic() - started:.0f} s")


def check_windows_tools(c, prefix, build, builds, work):
    """The win64 build's merlavox-pack.exe and hzl.exe under wine64; the
    packer with each build's stub."""
    pack_exe = os.path.join(build, "bin", "merlavox-pack.exe")
    hzl_exe = os.path.join(build, "bin", "hzl.exe")
    signtool = os.path.join(build, "tests", "signtool")
    c.built([pack_exe, hzl_exe, os.path.join(signtool, "signtool.exe")], ROOT)
    if c.failed:
        return
    windows_tools.check_console_programs(c, [pack_exe, hzl_exe])
    for stub_build in builds:
        windows_tools.check_packer_bytes(c, prefix.wine, pack_exe, PACK, stub_build, work)
    windows_tools.check_signtool(c, prefix.wine, pack_exe, PACK, build, work, signtool)
    windows_tools.check_packer_mistakes(c, prefix.wine, pack_exe, PACK, build, work)
    windows_tools.check_hzl(c, prefix.wine, hzl_exe, HZL,
                            os.path.join(ROOT, "tests", "data", "corpus", "services.txt"), work)


def main():
    args = sys.argv[1:]
    release = None
    if args[:1] == ["--release"]:
        release, args = os.path.abspath(args[1]), args[2:]
    builds = [os.path.abspath(b) for b in args] or [
        os.path.join(ROOT, "build", "win32"), os.path.join(ROOT, "build", "win64")]
    c = Checks("pack_e2e")
    for tool in (PACK, HZL):
        c.check(f"{os.path.relpath(tool, ROOT)} is built", os.path.isfile(tool))
    for tool in ("openssl", "osslsigncode"):
        c.check(f"{tool} is installed", shutil.which(tool) is not None)
    for build in builds:
        for name in ("bin/Setup_Merlavox-stub.exe", "bin/Setup_Merlavox.exe", "payload",
                     "demo/demo_setup.exe", "tests/planted.dll"):
            c.check(f"{os.path.relpath(build, ROOT)}/{name} is built",
                    os.path.exists(os.path.join(build, name)))
    if c.failed:
        c.finish()

    packed = {}
    signed = None
    work_root = os.path.join(ROOT, "build", "pack-test")
    shutil.rmtree(work_root, ignore_errors=True)
    for build in builds:
        what = os.path.basename(build)
        work = out_folder(work_root, what)
        stub = os.path.join(build, "bin", "Setup_Merlavox-stub.exe")
        c.check(f"{what}: the stub carries no FILE resource",
                not any(k[0] == "FILE" for k in resources(stub)))
        out = os.path.join(out_folder(work, "plain"), "Setup_Merlavox.exe")
        result = pack(["--stub", stub, "--payload", os.path.join(build, "payload"), "-o", out])
        if not c.equal(f"{what}: the demo payload packs", result.returncode, 0):
            print(result.stderr.decode(errors="replace"))
            continue
        packed[what] = out
        check_same_resources(c, what, out, os.path.join(build, "bin", "Setup_Merlavox.exe"))
        check_headers(c, what, out, stub)
        second = os.path.join(work, "plain", "again.exe")
        again = pack(["--stub", stub, "--payload", os.path.join(build, "payload"), "-o", second])
        c.check(f"{what}: packing again gives the same bytes",
                again.returncode == 0 and read(second) == read(out))
        check_originals(c, what, build, work)
        check_versions_and_icon(c, what, build, work)
        if what == "win64":
            signed = sign(c, what, build, work, out)
            sign_with_token(c, what, build, work)
            check_damaged_stubs(c, build, work)

    build32 = next((b for b in builds if os.path.basename(b) == "win32"), None)
    build64 = next((b for b in builds if os.path.basename(b) == "win64"), None)
    if build32 and build64:
        check_too_large(c, build32, build64, out_folder(work_root, "too-large"))

    prefix = Prefix(work_root)
    started = time.monotonic()
    c.check("a fresh wine prefix is made", prefix.boot())
    print(f"      wineboot took {time.monotonic() - started:.0f} s")
    temp_windows, temp = prefix.temp()
    if not c.check("the prefix's temporary folder is found", os.path.isdir(temp), temp):
        c.finish()
    staging = os.path.join(temp, STAGING)
    staging_windows = temp_windows.rstrip("\\") + "\\" + STAGING
    for build in builds:
        if os.path.basename(build) == "win64":
            check_windows_tools(c, prefix, build, builds,
                                out_folder(work_root, "windows-tools"))
    unpacked = None
    if release:
        with open(os.path.join(ROOT, "VERSION")) as f:
            version = f.readline().strip()
        # Outside the source tree, so that nothing of the build is at hand.
        unpacked = tempfile.mkdtemp(prefix="merlavox-release-")
        installer = build32 and build64 and windows_tools.check_release(
            c, prefix.wine, release, version, build32, unpacked,
            os.path.join(build64, "tests", "signtool"))
        if installer:
            packed["win32"] = installer
    for build in builds:
        what = os.path.basename(build)
        if what == "win64" and signed:
            check_run(c, "signed PE32+ under wine64", prefix, prefix.run64, signed, build,
                      staging, staging_windows, started_program=True)
        elif what == "win32" and what in packed:
            check_run(c, "packed PE32" + (" from the release" if unpacked else "") +
                      " under 32-bit Wine", prefix, prefix.run32, packed[what],
                      build, staging, staging_windows, started_program=False)
    if build32:
        check_largest_pe32_run(c, prefix, build32, out_folder(work_root, "largest"), staging)
    if unpacked:
        shutil.rmtree(unpacked, ignore_errors=True)
    c.finish()


if __name__ == "__main__":
    main()
