"""Reads a 64-bit Mach-O executable the way macOS's loader does.

Used by scripts/check-macho.py: the load commands, the segments and their
sections, the symbol table, every pointer the loader fixes up (rebased to
an address of the image, or bound to a library's symbol, from the opcodes
of LC_DYLD_INFO or the chains of LC_DYLD_CHAINED_FIXUPS), and the code
signature's parts. Anything it cannot read raises MachOError.
"""

import struct

MH_MAGIC_64 = 0xFEEDFACF
LC_REQ_DYLD = 0x80000000
LC_SYMTAB = 0x2
LC_SEGMENT_64 = 0x19
LC_LOAD_DYLIB = 0xC
LC_LOAD_WEAK_DYLIB = 0x18 | LC_REQ_DYLD
LC_LAZY_LOAD_DYLIB = 0x20
LC_REEXPORT_DYLIB = 0x1F | LC_REQ_DYLD
LC_LOAD_UPWARD_DYLIB = 0x23 | LC_REQ_DYLD
LC_CODE_SIGNATURE = 0x1D
LC_DYLD_INFO = 0x22
LC_DYLD_INFO_ONLY = 0x22 | LC_REQ_DYLD
LC_DYLD_CHAINED_FIXUPS = 0x34 | LC_REQ_DYLD
LC_VERSION_MIN_MACOSX = 0x24
LC_BUILD_VERSION = 0x32
LC_MAIN = 0x28 | LC_REQ_DYLD
DYLIB_COMMANDS = {LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_LAZY_LOAD_DYLIB,
                  LC_REEXPORT_DYLIB, LC_LOAD_UPWARD_DYLIB}

S_ZEROFILL = 0x1
S_THREAD_LOCAL_REGULAR = 0x11
S_THREAD_LOCAL_ZEROFILL = 0x12
S_THREAD_LOCAL_VARIABLES = 0x13
S_THREAD_LOCAL_VARIABLE_POINTERS = 0x14
S_THREAD_LOCAL_INIT_FUNCTION_POINTERS = 0x15
S_ATTR_PURE_INSTRUCTIONS = 0x80000000
S_ATTR_SOME_INSTRUCTIONS = 0x400


class MachOError(Exception):
    pass


class Section:
    def __init__(self, segname, name, addr, size, offset, flags):
        self.segname, self.name = segname, name
        self.addr, self.size, self.offset, self.flags = addr, size, offset, flags
        self.type = flags & 0xFF

    def __contains__(self, addr):
        return self.addr <= addr < self.addr + self.size

    def __repr__(self):
        return f"{self.segname},{self.name}"


class Segment:
    def __init__(self, name, vmaddr, vmsize, fileoff, filesize):
        self.name, self.vmaddr, self.vmsize = name, vmaddr, vmsize
        self.fileoff, self.filesize = fileoff, filesize
        self.sections = []


class Fixup:
    """A pointer the loader writes: rebased to target, or bound to symbol."""

    def __init__(self, target=None, ordinal=None, symbol=None, addend=0, weak=False):
        self.target, self.ordinal, self.symbol, self.addend = target, ordinal, symbol, addend
        # From the weak binding table: a weak definition of the image's own
        # that the loader may coalesce with another image's, not an import.
        self.weak = weak

    @property
    def bound(self):
        return self.symbol is not None


def c_string(data, offset):
    end = data.index(b"\0", offset)
    return data[offset:end].decode("utf-8", "replace")


def _leb(data, at, signed):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            if signed and byte & 0x40:
                value -= 1 << shift
            return value, at


def uleb(data, at):
    return _leb(data, at, False)


def sleb(data, at):
    return _leb(data, at, True)


class Image:
    def __init__(self, data):
        self.data = data
        if len(data) < 32 or struct.unpack_from("<I", data, 0)[0] != MH_MAGIC_64:
            raise MachOError("not a 64-bit little-endian Mach-O file")
        (_, self.cputype, _, self.filetype, self.ncmds, self.sizeofcmds, self.flags,
         _) = struct.unpack_from("<IiIIIIII", data, 0)
        self.segments, self.sections, self.dylibs = [], [], []
        self.symtab = self.dyld_info = self.chained = self.code_signature = None
        self.build_platform = self.minos = self.sdk = None
        self.has_main = False
        self.weak_definitions = set()
        offset = 32
        for _ in range(self.ncmds):
            cmd, cmdsize = struct.unpack_from("<II", data, offset)
            if cmdsize < 8:
                raise MachOError(f"a load command of {cmdsize} bytes")
            self._command(cmd, offset)
            offset += cmdsize

    def _command(self, cmd, offset):
        data = self.data
        if cmd == LC_SEGMENT_64:
            name = data[offset + 8:offset + 24].rstrip(b"\0").decode()
            vmaddr, vmsize, fileoff, filesize, _, _, nsects, _ = struct.unpack_from(
                "<QQQQiiII", data, offset + 24)
            segment = Segment(name, vmaddr, vmsize, fileoff, filesize)
            for i in range(nsects):
                at = offset + 72 + 80 * i
                sectname = data[at:at + 16].rstrip(b"\0").decode()
                segname = data[at + 16:at + 32].rstrip(b"\0").decode()
                addr, size, sect_offset, _, _, _, flags = struct.unpack_from(
                    "<QQIIIII", data, at + 32)
                section = Section(segname, sectname, addr, size, sect_offset, flags)
                segment.sections.append(section)
                self.sections.append(section)
            self.segments.append(segment)
        elif cmd in DYLIB_COMMANDS:
            self.dylibs.append(c_string(data, offset + struct.unpack_from("<I", data, offset + 8)[0]))
        elif cmd == LC_SYMTAB:
            self.symtab = struct.unpack_from("<IIII", data, offset + 8)
        elif cmd in (LC_DYLD_INFO, LC_DYLD_INFO_ONLY):
            self.dyld_info = struct.unpack_from("<10I", data, offset + 8)
        elif cmd == LC_DYLD_CHAINED_FIXUPS:
            self.chained = struct.unpack_from("<II", data, offset + 8)
        elif cmd == LC_CODE_SIGNATURE:
            self.code_signature = struct.unpack_from("<II", data, offset + 8)
        elif cmd == LC_BUILD_VERSION:
            self.build_platform, self.minos, self.sdk = struct.unpack_from("<III", data, offset + 8)
        elif cmd == LC_VERSION_MIN_MACOSX:
            self.minos = struct.unpack_from("<I", data, offset + 8)[0]
        elif cmd == LC_MAIN:
            self.has_main = True

    def segment(self, name):
        return next((s for s in self.segments if s.name == name), None)

    def sections_of_type(self, *types):
        return [s for s in self.sections if s.type in types]

    def code_sections(self):
        return [s for s in self.sections
                if s.flags & (S_ATTR_PURE_INSTRUCTIONS | S_ATTR_SOME_INSTRUCTIONS)]

    def bytes_at(self, addr, size):
        """The file's bytes at a virtual address; zeros where the segment has none."""
        for segment in self.segments:
            if segment.vmaddr <= addr and addr + size <= segment.vmaddr + segment.vmsize:
                start = addr - segment.vmaddr
                if start + size > segment.filesize:
                    return bytes(size)
                at = segment.fileoff + start
                return self.data[at:at + size]
        raise MachOError(f"no segment holds {size} bytes at {addr:#x}")

    def u64(self, addr):
        return struct.unpack("<Q", self.bytes_at(addr, 8))[0]

    def section_bytes(self, section):
        if section.type in (S_ZEROFILL, S_THREAD_LOCAL_ZEROFILL):
            return bytes(section.size)
        return self.data[section.offset:section.offset + section.size]

    def symbols(self):
        """(name, n_type, n_sect, n_desc, n_value) for every symbol."""
        if self.symtab is None:
            return []
        symoff, nsyms, stroff, _ = self.symtab
        result = []
        for i in range(nsyms):
            n_strx, n_type, n_sect, n_desc, n_value = struct.unpack_from(
                "<IBBHQ", self.data, symoff + 16 * i)
            result.append((c_string(self.data, stroff + n_strx), n_type, n_sect, n_desc, n_value))
        return result

    def fixups(self):
        """Every pointer the loader writes, by address."""
        if self.chained is not None:
            return self._chained_fixups()
        fixups = {}
        if self.dyld_info is not None:
            rebase_off, rebase_size, bind_off, bind_size, weak_off, weak_size, lazy_off, \
                lazy_size, _, _ = self.dyld_info
            self._rebases(rebase_off, rebase_size, fixups)
            self._binds(bind_off, bind_size, fixups)
            self._binds(lazy_off, lazy_size, fixups)
            self._binds(weak_off, weak_size, fixups, weak=True)
        return fixups

    def _segment_address(self, index, offset):
        if index >= len(self.segments):
            raise MachOError(f"a fixup names segment {index}, of {len(self.segments)}")
        return self.segments[index].vmaddr + offset

    def _rebases(self, start, size, fixups):
        data, at, end = self.data, start, start + size
        address = 0

        def rebase():
            fixups[address] = Fixup(target=self.u64(address))

        while at < end:
            opcode, immediate = data[at] & 0xF0, data[at] & 0x0F
            at += 1
            if opcode == 0x00:
                break
            elif opcode == 0x10:
                pass
            elif opcode == 0x20:
                offset, at = uleb(data, at)
                address = self._segment_address(immediate, offset)
            elif opcode == 0x30:
                step, at = uleb(data, at)
                address += step
            elif opcode == 0x40:
                address += immediate * 8
            elif opcode in (0x50, 0x60):
                count = immediate
                if opcode == 0x60:
                    count, at = uleb(data, at)
                for _ in range(count):
                    rebase()
                    address += 8
            elif opcode == 0x70:
                rebase()
                step, at = uleb(data, at)
                address += step + 8
            elif opcode == 0x80:
                count, at = uleb(data, at)
                skip, at = uleb(data, at)
                for _ in range(count):
                    rebase()
                    address += skip + 8
            else:
                raise MachOError(f"unknown rebase opcode {opcode:#x}")

    def _binds(self, start, size, fixups, weak=False):
        data, at, end = self.data, start, start + size
        address, ordinal, symbol, addend = 0, 0, None, 0

        def bind():
            if weak:
                self.weak_definitions.add(symbol)
            if not (weak and address in fixups):
                fixups[address] = Fixup(ordinal=ordinal, symbol=symbol, addend=addend, weak=weak)

        while at < end:
            opcode, immediate = data[at] & 0xF0, data[at] & 0x0F
            at += 1
            if opcode == 0x00:
                continue  # the lazy opcodes end each entry with it
            elif opcode == 0x10:
                ordinal = immediate
            elif opcode == 0x20:
                ordinal, at = uleb(data, at)
            elif opcode == 0x30:
                ordinal = immediate - 16 if immediate else 0
            elif opcode == 0x40:
                symbol = c_string(data, at)
                at = data.index(b"\0", at) + 1
            elif opcode == 0x50:
                pass
            elif opcode == 0x60:
                addend, at = sleb(data, at)
            elif opcode == 0x70:
                offset, at = uleb(data, at)
                address = self._segment_address(immediate, offset)
            elif opcode == 0x80:
                step, at = uleb(data, at)
                address += step
            elif opcode == 0x90:
                bind()
                address += 8
            elif opcode == 0xA0:
                bind()
                step, at = uleb(data, at)
                address += step + 8
            elif opcode == 0xB0:
                bind()
                address += immediate * 8 + 8
            elif opcode == 0xC0:
                count, at = uleb(data, at)
                skip, at = uleb(data, at)
                for _ in range(count):
                    bind()
                    address += skip + 8
            else:
                raise MachOError(f"unknown bind opcode {opcode:#x}")

    def _chained_fixups(self):
        data = self.data
        base, _ = self.chained
        (_, starts_offset, imports_offset, symbols_offset, imports_count, imports_format,
         _) = struct.unpack_from("<7I", data, base)
        imports = []
        width = {1: 4, 2: 8, 3: 16}.get(imports_format)
        if width is None:
            raise MachOError(f"chained imports of format {imports_format}")
        for i in range(imports_count):
            at = base + imports_offset + width * i
            if imports_format == 3:
                word, addend = struct.unpack_from("<Qq", data, at)
                ordinal, name = word & 0xFFFF, (word >> 32) & 0xFFFFFFFF
                ordinal = ordinal - 0x10000 if ordinal >= 0xFFF0 else ordinal
            else:
                word = struct.unpack_from("<I", data, at)[0]
                addend = struct.unpack_from("<i", data, at + 4)[0] if imports_format == 2 else 0
                ordinal, name = word & 0xFF, word >> 9
                ordinal = ordinal - 0x100 if ordinal >= 0xF0 else ordinal
            imports.append((ordinal, c_string(data, base + symbols_offset + name), addend))
        image_base = self.segment("__TEXT").vmaddr
        fixups = {}
        at = base + starts_offset
        seg_count = struct.unpack_from("<I", data, at)[0]
        for index in range(seg_count):
            info = struct.unpack_from("<I", data, at + 4 + 4 * index)[0]
            if info == 0:
                continue
            start = at + info
            _, page_size, pointer_format, segment_offset, _, page_count = struct.unpack_from(
                "<IHHQIH", data, start)
            if pointer_format not in (2, 6):
                raise MachOError(f"chained pointers of format {pointer_format}")
            for page in range(page_count):
                first = struct.unpack_from("<H", data, start + 22 + 2 * page)[0]
                if first == 0xFFFF:
                    continue
                address = image_base + segment_offset + page * page_size + first
                while True:
                    word = self.u64(address)
                    if word >> 63:
                        ordinal, symbol, addend = imports[word & 0xFFFFFF]
                        fixups[address] = Fixup(ordinal=ordinal, symbol=symbol,
                                                addend=addend + ((word >> 24) & 0xFF))
                    else:
                        target = (word & 0xFFFFFFFFF) | (((word >> 36) & 0xFF) << 56)
                        fixups[address] = Fixup(
                            target=target + (image_base if pointer_format == 6 else 0))
                    step = (word >> 51) & 0xFFF
                    if step == 0:
                        break
                    address += 4 * step
        return fixups
