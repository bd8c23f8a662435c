#!/usr/bin/python3
"""Reads a Windows build of the bootstrapper back and checks what it carries.

    /usr/bin/python3 tests/windows/pe_structure.py build/win32 [build/win64 ...]

For each build folder: the executable's machine, format and subsystem, the
ten payload resources against the payload files of that build, the icon,
the application manifest, the version block, the fatal-error report's
strings and the imported DLLs;
that every shipped program (the bootstrapper, its stub, hzl.exe and, where
built, merlavox-pack.exe) imports from kernel32, msvcrt and ntdll only, the
DLLs that the system serves before the program's first instruction, and
names the DLLs it loads itself with their calls;
and that the demo setup program inside the payload is a standalone GUI
program for the same machine.
"""
import os
import re
import struct
import sys
import xml.etree.ElementTree as ElementTree

import pefile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Checks  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# The manifest: resource TESTn holds the n-th file.
PAYLOAD_FILES = [
    "Merlavox.ex_", "Merlavox.ch_", "Liesmich.txt", "TrickTip.tx_", "Vertrag.txt",
    "eztw32.DL_", "Beispiel.dbmvx", "gdiplus.dl_", "Setup.ex_", "Setup.lst",
]
GERMAN_GERMANY = 0x0407  # 1031

# What a shipped program may import: DLLs that the system always takes from
# its own folder (KnownDLLs and their loader). Every other DLL, user32 and
# shell32 included, is loaded at run time from the system folder, after the
# entry point narrowed the search; an import would be looked for beside the
# program first.
SHIPPED_IMPORTS = {"kernel32.dll", "msvcrt.dll", "ntdll.dll"}
SHIPPED_PROGRAMS = ["Setup_Merlavox.exe", "Setup_Merlavox-stub.exe", "hzl.exe",
                    "merlavox-pack.exe"]

# DLLs that every Windows installation has; the demo setup program, which
# is not shipped through this build's loader rules, imports nothing else
# (no libgcc_s, libstdc++ or libwinpthread beside it).
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "shell32.dll", "msvcrt.dll", "advapi32.dll", "gdi32.dll",
    "ole32.dll", "comctl32.dll", "ntdll.dll", "bcrypt.dll",
}

# The Windows calls that the host makes for the bootstrapper's services.
# Every path and text that a user sees goes through the wide calls.
REQUIRED_IMPORTS = {
    "kernel32.dll": {
        "GetTempPathW", "GetFileAttributesW", "CreateDirectoryW", "FindResourceA",
        "LoadResource", "SizeofResource", "LockResource", "CreateFileW", "ReadFile",
        "WriteFile", "FlushFileBuffers", "CloseHandle", "DeleteFileW", "FormatMessageW",
        "GetFullPathNameW", "GetModuleHandleExW", "GetModuleFileNameW", "ExitProcess",
        "MultiByteToWideChar", "WideCharToMultiByte", "LoadLibraryExW", "GetProcAddress",
    },
}
# The DLLs that the host loads itself, and the calls it asks them for by
# name: the DLL's name as a wide string and each call's as a narrow one.
LOADED_CALLS = {
    "user32.dll": {"MessageBoxW", "LoadStringW", "RegisterClassW", "CreateWindowExW",
                   "SetWindowTextW", "DestroyWindow"},
    "shell32.dll": {"ShellExecuteW"},
    "bcrypt.dll": {"BCryptOpenAlgorithmProvider", "BCryptHashData", "BCryptFinishHash"},
}
# Narrow calls that would reach a best-fit lookalike of a user's folder,
# neither imported nor asked for by name.
FORBIDDEN_IMPORTS = {
    "GetTempPathA", "GetFileAttributesA", "CreateDirectoryA", "CreateFileA", "DeleteFileA",
    "GetFullPathNameA", "FormatMessageA", "GetModuleFileNameA", "MessageBoxA", "LoadStringA",
    "ShellExecuteA",
}

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
SUPPORTED_OS = {  # Windows 7, 8, 8.1, and 10 and 11
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}
RT_MANIFEST = pefile.RESOURCE_TYPE["RT_MANIFEST"]

MACHINES = {
    "win32": (pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"], pefile.OPTIONAL_HEADER_MAGIC_PE,
              "i386, PE32"),
    "win64": (pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"],
              pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS, "AMD64, PE32+"),
}

RT_ICON = pefile.RESOURCE_TYPE["RT_ICON"]
RT_STRING = pefile.RESOURCE_TYPE["RT_STRING"]
RT_GROUP_ICON = pefile.RESOURCE_TYPE["RT_GROUP_ICON"]
GUI = pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def type_entry(pe, key):
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if (entry.name is not None and str(entry.name) == key) or entry.id == key:
            return entry
    return None


def named(directory):
    """{name or id: [language entries]} of a resource type."""
    out = {}
    for entry in directory.entries:
        key = str(entry.name) if entry.name is not None else entry.id
        out[key] = entry.directory.entries
    return out


def data_of(pe, language_entry):
    s = language_entry.data.struct
    return pe.get_data(s.OffsetToData, s.Size)


def report_string_ids():
    """The ids under which the host loads the report's format and title."""
    text = read(os.path.join(ROOT, "host", "win32", "report_strings.h")).decode()
    ids = dict(re.findall(r"#define MERLAVOX_IDS_REPORT_(\w+) (\d+)", text))
    return int(ids["FORMAT"]), int(ids["TITLE"])


def string_table(pe):
    """{id: (text, language)} of every string in the executable."""
    strings = {}
    entry = type_entry(pe, RT_STRING)
    for block in entry.directory.entries if entry else []:
        for language in block.directory.entries:
            data = data_of(pe, language)
            pos = 0
            for index in range(16):
                (length,) = struct.unpack_from("<H", data, pos)
                pos += 2
                if length:
                    text = data[pos:pos + 2 * length].decode("utf-16-le")
                    strings[(block.id - 1) * 16 + index] = (text, language.id)
                pos += 2 * length
    return strings


def imports(pe):
    out = {}
    for dll in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        names = {i.name.decode() for i in dll.imports if i.name}
        out.setdefault(dll.dll.decode().lower(), set()).update(names)
    return out


def check_program(c, tag, path, kind):
    machine, magic, label = MACHINES[kind]
    pe = pefile.PE(path)
    c.check(f"{tag}: machine and format are {label}",
            pe.FILE_HEADER.Machine == machine and pe.OPTIONAL_HEADER.Magic == magic,
            f"machine {pe.FILE_HEADER.Machine:#x}, magic {pe.OPTIONAL_HEADER.Magic:#x}")
    c.equal(f"{tag}: GUI subsystem", pe.OPTIONAL_HEADER.Subsystem, GUI)
    dlls = imports(pe)
    c.check(f"{tag}: imports only from DLLs that ship with Windows", set(dlls) <= SYSTEM_DLLS,
            f"imports from {sorted(set(dlls) - SYSTEM_DLLS)}")
    return pe, dlls


def check_manifest(c, tag, pe):
    """The application manifest, id 1, read back and taken apart."""
    entry = type_entry(pe, RT_MANIFEST)
    manifests = named(entry.directory) if entry else {}
    if not c.check(f"{tag}: one application manifest, id 1", list(manifests) == [1] and
                   len(manifests[1]) == 1, repr(manifests)):
        return
    data = data_of(pe, manifests[1][0])
    c.equal(f"{tag}: the manifest is Setup_Merlavox.manifest", data,
            read(os.path.join(ROOT, "Setup_Merlavox", "Setup_Merlavox.manifest")))
    try:
        root = ElementTree.fromstring(data)
    except ElementTree.ParseError as e:
        c.check(f"{tag}: the manifest is well-formed XML", False, str(e))
        return
    levels = [e.get("level") for e in root.iter(ASM_V3 + "requestedExecutionLevel")]
    c.equal(f"{tag}: requestedExecutionLevel asInvoker", levels, ["asInvoker"])
    c.equal(f"{tag}: supportedOS Windows 7 to 11",
            {e.get("Id") for e in root.iter(COMPATIBILITY + "supportedOS")}, SUPPORTED_OS)
    dpi = {e.tag.rsplit("}", 1)[-1]: (e.text or "").strip() for e in root.iter()
           if e.tag.endswith("}dpiAware") or e.tag.endswith("}dpiAwareness")}
    c.equal(f"{tag}: DPI aware, per monitor", dpi,
            {"dpiAware": "true/pm", "dpiAwareness": "PerMonitorV2, PerMonitor"})
    dependencies = [(e.get("name"), e.get("version"), e.get("publicKeyToken"))
                    for d in root.iter(ASM_V1 + "dependentAssembly")
                    for e in d.iter(ASM_V1 + "assemblyIdentity")]
    c.equal(f"{tag}: depends on Common Controls 6", dependencies,
            [("Microsoft.Windows.Common-Controls", "6.0.0.0", "6595b64144ccf1df")])


def check_build(c, build):
    kind = os.path.basename(os.path.normpath(build))
    exe = os.path.join(build, "bin", "Setup_Merlavox.exe")
    tag = os.path.relpath(exe, ROOT)
    if not c.check(f"{tag} exists", os.path.isfile(exe)):
        return
    print(f"      {tag}: {os.path.getsize(exe)} bytes")
    pe, dlls = check_program(c, tag, exe, kind)

    for dll, names in REQUIRED_IMPORTS.items():
        missing = names - dlls.get(dll, set())
        c.check(f"{tag}: the host's calls come from {dll}", not missing, f"missing {sorted(missing)}")
    image = read(exe)
    for dll, names in LOADED_CALLS.items():
        c.check(f"{tag}: loads {dll} by name", dll.encode("utf-16-le") + b"\0\0" in image)
        missing = {n for n in names if b"\0" + n.encode() + b"\0" not in image}
        c.check(f"{tag}: asks {dll} for the host's calls", not missing, f"missing {sorted(missing)}")
    narrow = FORBIDDEN_IMPORTS & set().union(*dlls.values())
    narrow |= {n for n in FORBIDDEN_IMPORTS if b"\0" + n.encode() + b"\0" in image}
    c.check(f"{tag}: no narrow call for paths or texts is imported or asked for", not narrow,
            sorted(narrow))

    check_manifest(c, tag, pe)

    # The payload: TEST1..TEST10, one German entry each, the build's files.
    files = type_entry(pe, "FILE")
    entries = named(files.directory) if files else {}
    c.equal(f"{tag}: FILE resources are exactly TEST1..TEST10", sorted(entries),
            sorted(f"TEST{n}" for n in range(1, 11)))
    for n, file_name in enumerate(PAYLOAD_FILES, 1):
        languages = entries.get(f"TEST{n}", [])
        if not c.check(f"{tag}: TEST{n} has one language entry", len(languages) == 1,
                       f"{len(languages)} entries"):
            continue
        lang = languages[0]
        c.check(f"{tag}: TEST{n} is German (1031), code page 0",
                lang.id == GERMAN_GERMANY and lang.data.struct.CodePage == 0,
                f"language {lang.id}, code page {lang.data.struct.CodePage}")
        expected = read(os.path.join(build, "payload", file_name))
        c.check(f"{tag}: TEST{n} holds exactly payload/{file_name} ({len(expected)} bytes)",
                data_of(pe, lang) == expected, f"{lang.data.struct.Size} bytes stored")

    # The icon: group MAINICON with one 32 x 32 image of 16 colours, the
    # image drawn by scripts/make_icon.py.
    group = named(type_entry(pe, RT_GROUP_ICON).directory).get("MAINICON", [])
    if c.check(f"{tag}: icon group MAINICON", len(group) == 1):
        reserved, kind_field, count = struct.unpack_from("<HHH", data_of(pe, group[0]))
        c.check(f"{tag}: MAINICON holds one icon image", (reserved, kind_field, count) == (0, 1, 1),
                f"header {(reserved, kind_field, count)}")
        width, height, colours, _, planes, bits, size, image_id = struct.unpack_from(
            "<BBBBHHIH", data_of(pe, group[0]), 6)
        c.equal(f"{tag}: MAINICON image is 32 x 32, 16 colours, 4 bits a pixel",
                (width, height, colours, planes, bits), (32, 32, 16, 1, 4))
        images = named(type_entry(pe, RT_ICON).directory).get(image_id, [])
        ico = read(os.path.join(ROOT, "Setup_Merlavox", "Setup_Merlavox.ico"))
        (offset,) = struct.unpack_from("<I", ico, 18)
        c.check(f"{tag}: the icon image is the one in Setup_Merlavox.ico",
                len(images) == 1 and data_of(pe, images[0]) == ico[offset:offset + size])
        header = struct.unpack_from("<IiiHH", data_of(pe, images[0])) if images else None
        c.equal(f"{tag}: the image's bitmap header", header, (40, 32, 64, 1, 4))

    # The version block.
    strings = {}
    translations = None
    for info in getattr(pe, "FileInfo", []):
        for block in info:
            for table in getattr(block, "StringTable", []):
                strings[table.LangID] = table.entries
            for var in getattr(block, "Var", []):
                translations = var.entry.get(b"Translation")
    table = strings.get(b"040704E4", {})
    c.equal(f"{tag}: version strings are German, code page 1252", sorted(strings), [b"040704E4"])
    c.equal(f"{tag}: FileDescription", table.get(b"FileDescription"),
            b"Setup - Installationsvorbereitung")
    c.equal(f"{tag}: FileVersion string", table.get(b"FileVersion"), b"1.0.0.13")
    fixed = pe.VS_FIXEDFILEINFO[0] if hasattr(pe, "VS_FIXEDFILEINFO") else None
    c.equal(f"{tag}: fixed file version 1.0.0.13",
            (fixed.FileVersionMS, fixed.FileVersionLS) if fixed else None, (0x00010000, 13))
    c.equal(f"{tag}: translation 0x0407, 1252", translations, "0x0407 0x04e4")

    # The report's format and title, as LoadStringA finds them.
    format_id, title_id = report_string_ids()
    table = string_table(pe)
    c.equal(f"{tag}: report format in the string table", table.get(format_id),
            ("Exception %s in Modul %s bei %p.\n%s%s", GERMAN_GERMANY))
    c.equal(f"{tag}: report title in the string table", table.get(title_id),
            ("Anwendungsfehler", GERMAN_GERMANY))

    for name in SHIPPED_PROGRAMS:
        program = os.path.join(build, "bin", name)
        # merlavox-pack.exe is checked where the build makes it.
        if name == "merlavox-pack.exe" and not os.path.isfile(program):
            continue
        if not c.check(f"{os.path.relpath(program, ROOT)} is built", os.path.isfile(program)):
            continue
        shipped = pefile.PE(program)
        imported = set(imports(shipped))
        shipped.close()
        c.check(f"{os.path.relpath(program, ROOT)}: imports from {sorted(SHIPPED_IMPORTS)} only",
                imported <= SHIPPED_IMPORTS, f"imports from {sorted(imported - SHIPPED_IMPORTS)}")

    # The setup program that Setup.ex_ carries must run where the bootstrapper runs.
    demo = os.path.join(build, "demo", "demo_setup.exe")
    check_program(c, os.path.relpath(demo, ROOT), demo, kind)


def main():
    builds = sys.argv[1:] or [os.path.join(ROOT, "build", k) for k in MACHINES]
    c = Checks("pe_structure")
    icon = os.path.join(ROOT, "Setup_Merlavox", "Setup_Merlavox.ico")
    sys.path.insert(0, os.path.join(ROOT, "scripts"))
    import make_icon
    c.check("Setup_Merlavox.ico is what scripts/make_icon.py draws",
            read(icon) == make_icon.ico_bytes())
    for build in builds:
        check_build(c, os.path.abspath(build))
    c.finish()


if __name__ == "__main__":
    main()
