#!/usr/bin/env python3
"""Checks a macOS executable built on another system, where it cannot run.

    scripts/check-macho.py --arch arm64|x86_64 [--min 11.0] [--stripped] FILE

Passes when FILE is a 64-bit Mach-O executable for that CPU, built for that
oldest macOS, whose only library is libSystem (so libc++ went in statically
and nothing else has to be on the Mac), whose every imported symbol is bound
to that library (a symbol left to be looked up at run time would only fail
on the Mac, at its first use), and, for arm64, which carries a code
signature, since arm64 macOS refuses to run unsigned code. With --stripped,
it must also carry no debug information (no debug-map symbols, no __DWARF
segment). Prints one line saying what it found; on failure, one line per
fault on stderr and exit 1.
"""

import argparse
import struct
import sys

MH_MAGIC_64 = 0xFEEDFACF
MH_EXECUTE = 2
MH_NOUNDEFS = 0x1
MH_TWOLEVEL = 0x80
CPU_TYPES = {"arm64": 0x0100000C, "x86_64": 0x01000007}

LC_REQ_DYLD = 0x80000000
LC_SYMTAB = 0x2
LC_SEGMENT_64 = 0x19
LC_LOAD_DYLIB = 0xC
LC_LOAD_WEAK_DYLIB = 0x18 | LC_REQ_DYLD
LC_LAZY_LOAD_DYLIB = 0x20
LC_REEXPORT_DYLIB = 0x1F | LC_REQ_DYLD
LC_LOAD_UPWARD_DYLIB = 0x23 | LC_REQ_DYLD
LC_CODE_SIGNATURE = 0x1D
LC_VERSION_MIN_MACOSX = 0x24
LC_BUILD_VERSION = 0x32
LC_MAIN = 0x28 | LC_REQ_DYLD
DYLIB_COMMANDS = {LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_LAZY_LOAD_DYLIB,
                  LC_REEXPORT_DYLIB, LC_LOAD_UPWARD_DYLIB}
PLATFORM_MACOS = 1

N_STAB = 0xE0
N_TYPE = 0x0E
N_EXT = 0x01
N_UNDF = 0x0
# Library ordinals of an undefined symbol that name no library.
SELF_LIBRARY_ORDINAL = 0x00
DYNAMIC_LOOKUP_ORDINAL = 0xFE
EXECUTABLE_ORDINAL = 0xFF

CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CS_ADHOC = 0x2

ALLOWED_DYLIBS = {"/usr/lib/libSystem.B.dylib"}


def version(packed):
    text = f"{packed >> 16}.{(packed >> 8) & 0xFF}"
    return text + (f".{packed & 0xFF}" if packed & 0xFF else "")


def parse_version(text):
    numbers = [int(n) for n in text.split(".")] + [0, 0]
    return (numbers[0] << 16) | (numbers[1] << 8) | numbers[2]


def c_string(data, offset):
    end = data.index(b"\0", offset)
    return data[offset:end].decode("utf-8", "replace")


def signature(data, offset, size):
    """The code directory's flags, or None when there is no valid one."""
    blob = data[offset:offset + size]
    if len(blob) < 12:
        return None
    magic, _, count = struct.unpack_from(">III", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        return None
    for i in range(count):
        _, blob_offset = struct.unpack_from(">II", blob, 12 + 8 * i)
        if blob_offset + 16 > len(blob):
            return None
        if struct.unpack_from(">I", blob, blob_offset)[0] == CSMAGIC_CODEDIRECTORY:
            return struct.unpack_from(">I", blob, blob_offset + 12)[0]
    return None


def check(path, arch, min_version, stripped=False):
    faults = []
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 32 or struct.unpack_from("<I", data, 0)[0] != MH_MAGIC_64:
        return [f"{path}: not a 64-bit little-endian Mach-O file"], None
    _, cputype, _, filetype, ncmds, _, flags, _ = struct.unpack_from("<IiIIIIII", data, 0)
    if cputype != CPU_TYPES[arch]:
        names = {v: k for k, v in CPU_TYPES.items()}
        faults.append(f"CPU type {names.get(cputype, hex(cputype))}, not {arch}")
    if filetype != MH_EXECUTE:
        faults.append(f"file type {filetype}, not an executable (MH_EXECUTE)")
    if not flags & MH_NOUNDEFS:
        faults.append("the header does not say every symbol is defined (MH_NOUNDEFS)")
    if not flags & MH_TWOLEVEL:
        faults.append("imports are not bound to libraries (no MH_TWOLEVEL)")

    dylibs, symtab, code_signature, minos, has_main = [], None, None, None, False
    dwarf = False
    offset = 32
    for _ in range(ncmds):
        cmd, cmdsize = struct.unpack_from("<II", data, offset)
        if cmd in DYLIB_COMMANDS:
            name_offset = struct.unpack_from("<I", data, offset + 8)[0]
            dylibs.append(c_string(data, offset + name_offset))
        elif cmd == LC_SYMTAB:
            symtab = struct.unpack_from("<IIII", data, offset + 8)
        elif cmd == LC_CODE_SIGNATURE:
            code_signature = struct.unpack_from("<II", data, offset + 8)
        elif cmd == LC_BUILD_VERSION:
            platform, minos_packed = struct.unpack_from("<II", data, offset + 8)
            if platform != PLATFORM_MACOS:
                faults.append(f"built for platform {platform}, not macOS")
            minos = minos_packed
        elif cmd == LC_VERSION_MIN_MACOSX:
            minos = struct.unpack_from("<I", data, offset + 8)[0]
        elif cmd == LC_MAIN:
            has_main = True
        elif cmd == LC_SEGMENT_64:
            dwarf |= data[offset + 8:offset + 24].rstrip(b"\0") == b"__DWARF"
        offset += cmdsize

    if not has_main:
        faults.append("no entry point (LC_MAIN)")
    if minos is None:
        faults.append("no oldest macOS version recorded")
    elif minos != parse_version(min_version):
        faults.append(f"built for macOS {version(minos)} and later, not {min_version}")
    extra = [d for d in dylibs if d not in ALLOWED_DYLIBS]
    if extra or not dylibs:
        faults.append(f"links {', '.join(dylibs) or 'no library'}; only libSystem may be linked")

    imported = 0
    if symtab is None:
        faults.append("no symbol table")
    else:
        symoff, nsyms, stroff, _ = symtab
        unbound, debug_map = [], 0
        for i in range(nsyms):
            n_strx, n_type, _, n_desc, _ = struct.unpack_from("<IBBHQ", data, symoff + 16 * i)
            debug_map += bool(n_type & N_STAB)
            if n_type & N_STAB or (n_type & N_TYPE) != N_UNDF or not n_type & N_EXT:
                continue
            imported += 1
            ordinal = (n_desc >> 8) & 0xFF
            if ordinal in (SELF_LIBRARY_ORDINAL, DYNAMIC_LOOKUP_ORDINAL,
                           EXECUTABLE_ORDINAL) or ordinal > len(dylibs):
                unbound.append(c_string(data, stroff + n_strx))
        if unbound:
            shown = ", ".join(sorted(unbound)[:10])
            faults.append(f"{len(unbound)} symbols bound to no library: {shown}")
        if stripped and debug_map:
            faults.append(f"not stripped: {debug_map} debug-map symbols")
    if stripped and dwarf:
        faults.append("not stripped: it has a __DWARF segment")

    signed = ""
    if code_signature is not None:
        cd_flags = signature(data, *code_signature)
        if cd_flags is None:
            faults.append("the code signature holds no code directory")
        else:
            signed = ", ad-hoc signed" if cd_flags & CS_ADHOC else ", signed"
    elif arch == "arm64":
        faults.append("no code signature (LC_CODE_SIGNATURE); arm64 macOS would not run it")

    if faults:
        return [f"{path}: {fault}" for fault in faults], None
    return [], (f"Mach-O {arch} executable for macOS {version(minos)}+, "
                f"links only {dylibs[0]} ({imported} imports, all bound){signed}"
                + (", stripped" if stripped else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", required=True, choices=sorted(CPU_TYPES))
    parser.add_argument("--min", default="11.0", help="the oldest macOS it must be built for")
    parser.add_argument("--stripped", action="store_true",
                        help="fail when it carries debug information")
    parser.add_argument("file")
    args = parser.parse_args()
    try:
        faults, summary = check(args.file, args.arch, args.min, args.stripped)
    except (OSError, struct.error, ValueError) as error:
        faults, summary = [f"{args.file}: cannot be read as Mach-O: {error}"], None
    for fault in faults:
        print(f"check-macho: {fault}", file=sys.stderr)
    if faults:
        return 1
    print(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
