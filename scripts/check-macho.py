#!/usr/bin/env python3
"""Checks a macOS executable built on another system, where it cannot run.

    scripts/check-macho.py --arch arm64|x86_64 [--min 11.0] [--stripped]
                           [--symbols UNSTRIPPED] [--allow-tlv PREFIX...] FILE

Reads FILE as macOS's loader would and passes when it is a 64-bit Mach-O
executable for that CPU, built for that oldest macOS, whose only library is
libSystem (so libc++ went in statically and nothing else has to be on the
Mac), whose every imported symbol is bound to that library (a symbol left
to be looked up at run time would only fail on the Mac, at its first use),
and which, on arm64, carries a code signature, since arm64 macOS refuses to
run unsigned code. A signature that is there must match the file: every
page's hash and the hashes of its own parts, since a page whose hash is
wrong kills the process on Apple silicon.

Thread-local variables are what zig 0.11's Mach-O linker gets wrong, so
they are checked as the loader would use them: each descriptor's first word
bound to libSystem's _tlv_bootstrap, its offset inside the thread template,
no pointer in the template's initial values, and every reference from code
(or from __thread_ptrs) landing on a descriptor's start, never inside one
or on the template itself. Each descriptor must belong to libc++ (names
starting with an --allow-tlv prefix): the project's own code keeps none.
A stripped FILE names none of them, so --symbols gives the unstripped link
of the same build, whose names are taken for FILE's descriptors once their
layout is shown to be the same.

With --stripped, FILE must also carry no debug information (no debug-map
symbols, no __DWARF segment). Prints one line saying what it found, and a
line for each thread-local; on failure, one line per fault on stderr and
exit 1.
"""

import argparse
import hashlib
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import macho  # noqa: E402
from macho import MachOError  # noqa: E402

MH_EXECUTE = 2
MH_NOUNDEFS = 0x1
MH_TWOLEVEL = 0x80
CPU_TYPES = {"arm64": 0x0100000C, "x86_64": 0x01000007}
PLATFORM_MACOS = 1

N_STAB = 0xE0
N_TYPE = 0x0E
N_EXT = 0x01
N_UNDF = 0x0
N_SECT = 0xE
# Library ordinals of an undefined symbol that name no library.
SELF_LIBRARY_ORDINAL = 0x00
DYNAMIC_LOOKUP_ORDINAL = 0xFE
EXECUTABLE_ORDINAL = 0xFF

CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CS_ADHOC = 0x2
HASHES = {1: ("sha1", 20), 2: ("sha256", 32), 3: ("sha256", 20), 4: ("sha384", 48)}

ALLOWED_DYLIBS = {"/usr/lib/libSystem.B.dylib"}
# What libc++ and libc++abi name their thread-locals with.
LIBCXX_TLV_PREFIXES = ("__ZNSt3__1", "__ZZNSt3__1", "__ZN10__cxxabiv1", "__ZZN10__cxxabiv1")
TLV_SIZE = 24


def version(packed):
    text = f"{packed >> 16}.{(packed >> 8) & 0xFF}"
    return text + (f".{packed & 0xFF}" if packed & 0xFF else "")


def parse_version(text):
    numbers = [int(n) for n in text.split(".")] + [0, 0]
    return (numbers[0] << 16) | (numbers[1] << 8) | numbers[2]


def header_faults(image, arch, min_version):
    faults = []
    if image.cputype != CPU_TYPES[arch]:
        names = {v: k for k, v in CPU_TYPES.items()}
        faults.append(f"CPU type {names.get(image.cputype, hex(image.cputype))}, not {arch}")
    if image.filetype != MH_EXECUTE:
        faults.append(f"file type {image.filetype}, not an executable (MH_EXECUTE)")
    if not image.flags & MH_NOUNDEFS:
        faults.append("the header does not say every symbol is defined (MH_NOUNDEFS)")
    if not image.flags & MH_TWOLEVEL:
        faults.append("imports are not bound to libraries (no MH_TWOLEVEL)")
    if not image.has_main:
        faults.append("no entry point (LC_MAIN)")
    if image.build_platform not in (None, PLATFORM_MACOS):
        faults.append(f"built for platform {image.build_platform}, not macOS")
    if image.minos is None:
        faults.append("no oldest macOS version recorded")
    elif image.minos != parse_version(min_version):
        faults.append(f"built for macOS {version(image.minos)} and later, not {min_version}")
    extra = [d for d in image.dylibs if d not in ALLOWED_DYLIBS]
    if extra or not image.dylibs:
        faults.append(f"links {', '.join(image.dylibs) or 'no library'}; only libSystem may be linked")
    return faults


def symbol_faults(image, stripped):
    """Faults, and the number of imported symbols."""
    if image.symtab is None:
        return ["no symbol table"], 0
    faults, unbound, debug_map, imported = [], [], 0, 0
    for name, n_type, _, n_desc, _ in image.symbols():
        debug_map += bool(n_type & N_STAB)
        if n_type & N_STAB or (n_type & N_TYPE) != N_UNDF or not n_type & N_EXT:
            continue
        imported += 1
        ordinal = (n_desc >> 8) & 0xFF
        if ordinal in (SELF_LIBRARY_ORDINAL, DYNAMIC_LOOKUP_ORDINAL,
                       EXECUTABLE_ORDINAL) or ordinal > len(image.dylibs):
            unbound.append(name)
    if unbound:
        faults.append(f"{len(unbound)} symbols bound to no library: {', '.join(sorted(unbound)[:10])}")
    if stripped and debug_map:
        faults.append(f"not stripped: {debug_map} debug-map symbols")
    if stripped and image.segment("__DWARF"):
        faults.append("not stripped: it has a __DWARF segment")
    return faults, imported


def signature_faults(image, arch):
    """Faults, and a word on the signature for the summary."""
    if image.code_signature is None:
        if arch == "arm64":
            return ["no code signature (LC_CODE_SIGNATURE); arm64 macOS would not run it"], ""
        return [], ""
    data = image.data
    dataoff, datasize = image.code_signature
    linkedit = image.segment("__LINKEDIT")
    if dataoff + datasize > len(data) or linkedit is None or not (
            linkedit.fileoff <= dataoff and dataoff + datasize <= linkedit.fileoff + linkedit.filesize):
        return [f"the code signature ({datasize} bytes at {dataoff}) lies outside __LINKEDIT or the file"], ""
    blob = data[dataoff:dataoff + datasize]
    if len(blob) < 12 or struct.unpack_from(">I", blob, 0)[0] != CSMAGIC_EMBEDDED_SIGNATURE:
        return ["the code signature is no embedded signature"], ""
    count = struct.unpack_from(">I", blob, 8)[0]
    blobs = {}
    for i in range(count):
        kind, at = struct.unpack_from(">II", blob, 12 + 8 * i)
        if at + 8 > len(blob):
            return [f"the code signature's part {kind} lies outside it"], ""
        blobs[kind] = blob[at:at + struct.unpack_from(">I", blob, at + 4)[0]]
    directories = [b for k, b in blobs.items() if k == 0 or 0x1000 <= k < 0x1005]
    if not directories:
        return ["the code signature holds no code directory"], ""
    faults, flags = [], 0
    for directory in directories:
        faults += directory_faults(directory, blobs, data, dataoff)
        flags |= struct.unpack_from(">I", directory, 12)[0]
    return faults, ", ad-hoc signed" if flags & CS_ADHOC else ", signed"


def directory_faults(cd, blobs, data, signature_offset):
    """One code directory against the file: its page hashes and its special slots."""
    (magic, _, _, _, hash_offset, _, special_slots, code_slots, code_limit, hash_size,
     hash_type, _, page_shift) = struct.unpack_from(">IIIIIIIIIBBBB", cd, 0)
    if magic != CSMAGIC_CODEDIRECTORY:
        return [f"a code directory of magic {magic:#x}"]
    if hash_type not in HASHES or HASHES[hash_type][1] != hash_size:
        return [f"a code directory of hash type {hash_type} and size {hash_size}"]
    algorithm = HASHES[hash_type][0]
    faults = []
    if code_limit != signature_offset:
        faults.append(f"the signature covers {code_limit} bytes, but it starts at {signature_offset}")
    page = 1 << page_shift if page_shift else code_limit
    expected_slots = -(-code_limit // page)
    if code_slots != expected_slots:
        faults.append(f"{code_slots} page hashes for {expected_slots} pages")
    wrong = []
    for i in range(min(code_slots, expected_slots)):
        stored = cd[hash_offset + i * hash_size:hash_offset + (i + 1) * hash_size]
        content = data[i * page:min((i + 1) * page, code_limit)]
        if hashlib.new(algorithm, content).digest()[:hash_size] != stored:
            wrong.append(i)
    if wrong:
        faults.append(f"{len(wrong)} page hashes do not match the file (pages {wrong[:8]} of "
                      f"{1 << page_shift} bytes); macOS would kill it on Apple silicon")
    for kind in range(1, special_slots + 1):
        stored = cd[hash_offset - kind * hash_size:hash_offset - (kind - 1) * hash_size]
        if kind in blobs:
            expected = hashlib.new(algorithm, blobs[kind]).digest()[:hash_size]
        else:
            expected = bytes(hash_size)
        if stored != expected:
            faults.append(f"the hash of the signature's part {kind} does not match it")
    return faults


def descriptor_names(image, unstripped):
    """The names of the thread-local descriptors, by address: from image's own
    symbols, or from the unstripped link of the same build."""
    named = unstripped if unstripped is not None else image
    sections = [None] + named.sections
    names = {}
    for name, n_type, n_sect, _, value in named.symbols():
        if n_type & N_STAB or (n_type & N_TYPE) != N_SECT or n_sect >= len(sections):
            continue
        if sections[n_sect].type == macho.S_THREAD_LOCAL_VARIABLES:
            names[value] = name
    return names


def layout(image):
    return [(s.segname, s.name, s.addr, s.size) for s in image.sections]


def code_references(image):
    """(site, target) for every address computed by code: arm64 ADRP followed
    by ADD or LDR on the same register, x86-64 RIP-relative MOV and LEA."""
    arm64 = image.cputype == CPU_TYPES["arm64"]
    for section in image.code_sections():
        code = image.section_bytes(section)
        if arm64:
            yield from arm64_references(section.addr, code)
        else:
            yield from x86_64_references(section.addr, code)


def arm64_references(base, code):
    words = struct.unpack(f"<{len(code) // 4}I", code[:len(code) // 4 * 4])
    for i, word in enumerate(words):
        if word & 0x9F000000 != 0x90000000:
            continue
        register = word & 31
        immediate = ((word >> 5) & 0x7FFFF) << 2 | (word >> 29) & 3
        immediate -= (immediate & 0x100000) << 1
        page = ((base + 4 * i) & ~0xFFF) + (immediate << 12)
        for j in range(i + 1, min(i + 9, len(words))):
            follower = words[j]
            if follower & 0x9F000000 == 0x90000000 and follower & 31 == register:
                break
            if (follower >> 5) & 31 == register:
                if follower & 0xFFC00000 == 0x91000000:  # ADD Xd, Xn, #imm
                    yield base + 4 * j, page + ((follower >> 10) & 0xFFF)
                elif follower & 0xFFC00000 == 0xF9400000:  # LDR Xt, [Xn, #imm]
                    yield base + 4 * j, page + ((follower >> 10) & 0xFFF) * 8
            # Most instructions write the register in their low bits: the
            # page is gone from it then.
            if follower & 31 == register:
                break


def x86_64_references(base, code):
    # REX.W MOV/LEA r64, [RIP + disp32]: the ModRM byte says RIP-relative.
    for match in re.finditer(rb"[\x48\x4C][\x8B\x8D]", code):
        at = match.start()
        if at + 7 <= len(code) and code[at + 2] & 0xC7 == 0x05:
            displacement = struct.unpack_from("<i", code, at + 3)[0]
            yield base + at, base + at + 7 + displacement


def tlv_faults(image, unstripped, allowed):
    """Faults, and the lines that name each thread-local."""
    variables = image.sections_of_type(macho.S_THREAD_LOCAL_VARIABLES)
    template = image.sections_of_type(macho.S_THREAD_LOCAL_REGULAR, macho.S_THREAD_LOCAL_ZEROFILL)
    pointers = image.sections_of_type(macho.S_THREAD_LOCAL_VARIABLE_POINTERS)
    initializers = image.sections_of_type(macho.S_THREAD_LOCAL_INIT_FUNCTION_POINTERS)
    if not variables and not template and not pointers and not initializers:
        return [], []
    faults = []
    if initializers:
        faults.append("thread-locals with initializer functions (__thread_init)")
    if len(variables) != 1:
        return faults + [f"{len(variables)} sections of thread-local descriptors"], []
    vars_section = variables[0]
    if vars_section.size % TLV_SIZE:
        faults.append(f"__thread_vars holds {vars_section.size} bytes, not whole descriptors")
    starts = {vars_section.addr + TLV_SIZE * i for i in range(vars_section.size // TLV_SIZE)}
    template_start = min((s.addr for s in template), default=0)
    template_size = max((s.addr + s.size for s in template), default=0) - template_start
    fixups = image.fixups()
    libsystem = [i + 1 for i, d in enumerate(image.dylibs) if d in ALLOWED_DYLIBS]

    names = descriptor_names(image, unstripped)
    if unstripped is not None and layout(unstripped) != layout(image):
        faults.append("the unstripped link's sections differ from this file's; its names do not apply")
        names = {}
    listed, wrong = [], {}
    for start in sorted(starts):
        name = names.get(start, f"(unnamed, at {start:#x})")
        thunk, key, offset = fixups.get(start), fixups.get(start + 8), fixups.get(start + 16)
        value = image.u64(start + 16)
        for fault, failed in (
                ("first word not bound to libSystem's _tlv_bootstrap",
                 thunk is None or thunk.symbol != "__tlv_bootstrap" or thunk.ordinal not in libsystem),
                ("key or offset written over by the loader", key is not None or offset is not None),
                (f"offset outside the thread template of {template_size} bytes", value >= template_size),
                ("outside libc++: the bridge's own code must keep no thread-local",
                 not name.startswith(allowed))):
            if failed:
                wrong.setdefault(fault, []).append(name)
        listed.append(f"thread-local {name}, at offset {value} of the template")
    for fault, which in wrong.items():
        faults.append(f"{len(which)} of {len(starts)} thread-local descriptors: {fault}: "
                      + ", ".join(which[:3]) + (", ..." if len(which) > 3 else ""))

    for section in template:
        if section.type != macho.S_THREAD_LOCAL_REGULAR:
            continue
        content = image.section_bytes(section)
        fixed = [a for a in fixups if a in section]
        inside = [a for a in range(0, len(content) - 7, 8)
                  if any(s.vmaddr <= struct.unpack_from("<Q", content, a)[0] < s.vmaddr + s.vmsize
                         for s in image.segments if s.name != "__PAGEZERO")]
        if fixed or inside:
            faults.append(f"a thread-local's initial value holds a pointer ({section}), "
                          "which zig 0.11's linker does not load right")

    for section in pointers:
        for address in range(section.addr, section.addr + section.size, 8):
            fixup = fixups.get(address)
            if fixup is None or fixup.bound or fixup.target not in starts:
                faults.append(f"__thread_ptrs at {address:#x} does not point at a descriptor's start")
                break
    references, inside, direct = 0, [], []
    for site, target in code_references(image):
        if target in vars_section:
            references += 1
            if target not in starts:
                inside.append(f"{site:#x} -> {target:#x}")
        elif any(target in s for s in template):
            direct.append(f"{site:#x} -> {target:#x}")
    if inside:
        faults.append(f"{len(inside)} references from code land inside a descriptor, not on its start: "
                      + ", ".join(inside[:3]))
    if direct:
        faults.append(f"{len(direct)} references from code go to the thread template itself, "
                      "not through a descriptor: " + ", ".join(direct[:3]))
    listed.append(f"{len(starts)} thread-local descriptors, {references} references from code, "
                  f"all to a descriptor's start")
    return faults, listed


def check(path, arch, min_version, stripped=False, symbols=None, allowed=LIBCXX_TLV_PREFIXES):
    """Faults (one line each, empty when it passed) and the lines of the report."""
    with open(path, "rb") as f:
        image = macho.Image(f.read())
    unstripped = None
    if symbols is not None:
        with open(symbols, "rb") as f:
            unstripped = macho.Image(f.read())
    faults = header_faults(image, arch, min_version)
    more, imported = symbol_faults(image, stripped)
    faults += more
    more, signed = signature_faults(image, arch)
    faults += more
    more, listed = tlv_faults(image, unstripped, tuple(allowed))
    faults += more
    if faults:
        return [f"{path}: {fault}" for fault in faults], []
    return [], [(f"Mach-O {arch} executable for macOS {version(image.minos)}+, "
                 f"links only {image.dylibs[0]} ({imported} imports, all bound){signed}"
                 + (", stripped" if stripped else ""))] + listed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", required=True, choices=sorted(CPU_TYPES))
    parser.add_argument("--min", default="11.0", help="the oldest macOS it must be built for")
    parser.add_argument("--stripped", action="store_true",
                        help="fail when it carries debug information")
    parser.add_argument("--symbols", help="the unstripped link of the same build, to name thread-locals")
    parser.add_argument("--allow-tlv", nargs="*", default=list(LIBCXX_TLV_PREFIXES),
                        help="name prefixes of the thread-locals allowed (libc++'s by default)")
    parser.add_argument("file")
    args = parser.parse_args()
    try:
        faults, lines = check(args.file, args.arch, args.min, args.stripped, args.symbols,
                              args.allow_tlv)
    except (OSError, struct.error, ValueError, IndexError, MachOError) as error:
        faults, lines = [f"{args.file}: cannot be read as Mach-O: {error}"], []
    for fault in faults:
        print(f"check-macho: {fault}", file=sys.stderr)
    if faults:
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
