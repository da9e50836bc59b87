#!/usr/bin/env python3
"""Checks a Linux executable meant to run on any distribution.

    scripts/check-elf.py --arch x86_64|aarch64 [--stripped] FILE

Passes when FILE is a 64-bit little-endian ELF executable for that CPU that
is linked statically: no program interpreter and no library to load, so it
runs whatever C library (or none) the machine has. With --stripped, it must
also carry no symbol table and no debug information. Prints one line saying
what it found; on failure, one line per fault on stderr and exit 1.
"""

import argparse
import struct
import sys

ET_EXEC, ET_DYN = 2, 3
MACHINES = {"x86_64": 62, "aarch64": 183}
PT_DYNAMIC, PT_INTERP = 2, 3
DT_NULL, DT_NEEDED = 0, 1


def section_names(data, shoff, shentsize, shnum, shstrndx):
    if shoff == 0 or shnum == 0 or shstrndx >= shnum:
        return []
    strtab_offset = struct.unpack_from("<Q", data, shoff + shstrndx * shentsize + 24)[0]
    names = []
    for i in range(shnum):
        name = struct.unpack_from("<I", data, shoff + i * shentsize)[0]
        end = data.index(b"\0", strtab_offset + name)
        names.append(data[strtab_offset + name:end].decode("utf-8", "replace"))
    return names


def check(path, arch, stripped):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 64 or data[:4] != b"\x7fELF":
        return [f"{path}: not an ELF file"], None
    if data[4] != 2 or data[5] != 1:
        return [f"{path}: not a 64-bit little-endian ELF file"], None
    (e_type, e_machine, _, _, e_phoff, e_shoff, _, _, e_phentsize, e_phnum,
     e_shentsize, e_shnum, e_shstrndx) = struct.unpack_from("<HHIQQQIHHHHHH", data, 16)
    faults = []
    if e_machine != MACHINES[arch]:
        names = {v: k for k, v in MACHINES.items()}
        faults.append(f"machine {names.get(e_machine, e_machine)}, not {arch}")
    if e_type not in (ET_EXEC, ET_DYN):
        faults.append(f"file type {e_type}, not an executable")

    dynamic = None
    for i in range(e_phnum):
        p_type, _, p_offset, _, _, p_filesz = struct.unpack_from(
            "<IIQQQQ", data, e_phoff + i * e_phentsize)
        if p_type == PT_INTERP:
            interpreter = data[p_offset:p_offset + p_filesz].rstrip(b"\0").decode()
            faults.append(f"needs the program interpreter {interpreter}")
        elif p_type == PT_DYNAMIC:
            dynamic = (p_offset, p_filesz)
    if dynamic is not None:
        needed = 0
        for at in range(dynamic[0], dynamic[0] + dynamic[1], 16):
            tag = struct.unpack_from("<q", data, at)[0]
            if tag == DT_NULL:
                break
            needed += tag == DT_NEEDED
        if needed:
            faults.append(f"needs {needed} shared libraries")

    names = section_names(data, e_shoff, e_shentsize, e_shnum, e_shstrndx)
    if stripped:
        kept = [n for n in names if n == ".symtab" or n.startswith((".debug", ".zdebug"))]
        if kept:
            faults.append(f"not stripped: it has {', '.join(kept)}")

    if faults:
        return [f"{path}: {fault}" for fault in faults], None
    kind = "position-independent executable" if e_type == ET_DYN else "executable"
    return [], (f"ELF {arch} {kind}, statically linked (no interpreter, no library)"
                + (", stripped" if stripped else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", required=True, choices=sorted(MACHINES))
    parser.add_argument("--stripped", action="store_true",
                        help="fail when it carries a symbol table or debug information")
    parser.add_argument("file")
    args = parser.parse_args()
    try:
        faults, summary = check(args.file, args.arch, args.stripped)
    except (OSError, struct.error, ValueError, UnicodeDecodeError) as error:
        faults, summary = [f"{args.file}: cannot be read as ELF: {error}"], None
    for fault in faults:
        print(f"check-elf: {fault}", file=sys.stderr)
    if faults:
        return 1
    print(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
