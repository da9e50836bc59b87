#!/usr/bin/env python3
"""Compares Mach-O executables linked from the same inputs, as markdown.

    scripts/compare-macho.py NAME=FILE NAME=FILE...

Prints, side by side: the file's size, its load commands in order, the
libraries it loads, what it imports (and which imports one has that
another lacks), the pointers the loader fixes up, every section's size,
the thread-local descriptors, the symbols it keeps and its signature.
"""

import collections
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import macho  # noqa: E402

COMMANDS = {0x19: "SEGMENT_64", 0x2: "SYMTAB", 0xB: "DYSYMTAB", 0xC: "LOAD_DYLIB",
            0xE: "LOAD_DYLINKER", 0x1B: "UUID", 0x1D: "CODE_SIGNATURE", 0x22: "DYLD_INFO",
            0x80000022: "DYLD_INFO_ONLY", 0x26: "FUNCTION_STARTS", 0x29: "DATA_IN_CODE",
            0x2A: "SOURCE_VERSION", 0x32: "BUILD_VERSION", 0x80000028: "MAIN",
            0x80000033: "DYLD_EXPORTS_TRIE", 0x80000034: "DYLD_CHAINED_FIXUPS"}


def commands(image):
    names, offset = [], 32
    for _ in range(image.ncmds):
        cmd, size = struct.unpack_from("<II", image.data, offset)
        name = COMMANDS.get(cmd, hex(cmd))
        if cmd == 0x19:
            name += " " + image.data[offset + 8:offset + 24].rstrip(b"\0").decode()
        names.append(name)
        offset += size
    return names


def describe(image):
    fixups = image.fixups()
    symbols = image.symbols()
    imports = sorted({f.symbol for f in fixups.values() if f.bound and not f.weak})
    weak = sorted(image.weak_definitions)
    tlv = sum(s.size // 24 for s in image.sections_of_type(macho.S_THREAD_LOCAL_VARIABLES))
    return {
        "file size, bytes": f"{len(image.data):,}",
        "load commands": ", ".join(commands(image)),
        "libraries": ", ".join(image.dylibs),
        "imports bound": f"{len(imports)}",
        "weak definitions the loader may coalesce with a library's": f"{len(weak)}",
        "pointers rebased": f"{sum(1 for f in fixups.values() if not f.bound):,}",
        "fixups as": "chained fixups" if image.chained else "dyld info opcodes",
        "thread-local descriptors": f"{tlv}",
        "symbols kept (defined / undefined)":
            f"{sum(1 for s in symbols if s[1] & 0x0E == 0x0E and not s[1] & 0xE0):,} / "
            f"{sum(1 for s in symbols if s[1] & 0x0E == 0 and not s[1] & 0xE0):,}",
        "code signature, bytes": f"{image.code_signature[1]:,}" if image.code_signature else "none",
    }, imports, collections.OrderedDict(
        (f"{s.segname},{s.name}", s.size) for s in image.sections)


def main():
    named = [arg.split("=", 1) for arg in sys.argv[1:]]
    if len(named) < 2 or any(len(n) != 2 for n in named):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    described = []
    for name, path in named:
        with open(path, "rb") as f:
            described.append(describe(macho.Image(f.read())))
    names = [n for n, _ in named]
    print("| | " + " | ".join(names) + " |")
    print("|---" * (len(names) + 1) + "|")
    for key in described[0][0]:
        print(f"| {key} | " + " | ".join(d[0][key] for d in described) + " |")
    sections = []
    for d in described:
        sections += [s for s in d[2] if s not in sections]
    for section in sections:
        sizes = [f"{d[2][section]:,}" if section in d[2] else "—" for d in described]
        print(f"| `{section}` | " + " | ".join(sizes) + " |")
    first = set(described[0][1])
    for (name, _), d in zip(named[1:], described[1:]):
        only = sorted(set(d[1]) - first)
        missing = sorted(first - set(d[1]))
        print(f"\nImports of {name} not in {names[0]}: {', '.join(only) or 'none'}; "
              f"in {names[0]} only: {', '.join(missing) or 'none'}.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
