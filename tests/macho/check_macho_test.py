#!/usr/bin/env python3
"""scripts/check-macho.py against small real Mach-O executables (made by
make-samples.sh), each broken on purpose in one way the loader would
suffer from: every check must pass the sample as linked and fail it so
broken, with the fault named.

    python3 -m unittest discover -s tests/macho -p '*_test.py'
"""

import gzip
import importlib.util
import os
import struct
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "scripts")
sys.path.insert(0, SCRIPTS)
import macho  # noqa: E402

spec = importlib.util.spec_from_file_location("check_macho", os.path.join(SCRIPTS, "check-macho.py"))
check_macho = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_macho)

NAME = b"__ZNSt3__15depthE"


def sample(name):
    with gzip.open(os.path.join(HERE, name + ".gz")) as f:
        return bytearray(f.read())


def file_offset(image, addr):
    for segment in image.segments:
        if segment.vmaddr <= addr < segment.vmaddr + segment.filesize:
            return segment.fileoff + addr - segment.vmaddr
    raise AssertionError(f"{addr:#x} is in no segment's file content")


def descriptor(image):
    return image.sections_of_type(macho.S_THREAD_LOCAL_VARIABLES)[0].addr


def first_reference(image):
    start = descriptor(image)
    return next(site for site, target in check_macho.code_references(image) if target == start)


def retarget(data, image, target):
    """Points the first code reference to the descriptor at target instead."""
    site = first_reference(image)
    at = file_offset(image, site)
    if image.cputype == check_macho.CPU_TYPES["arm64"]:
        word = struct.unpack_from("<I", data, at)[0]
        page = descriptor(image) & ~0xFFF
        assert target & ~0xFFF == page, "the new target must lie in the same page"
        word = (word & ~(0xFFF << 10)) | ((target & 0xFFF) << 10)
        struct.pack_into("<I", data, at, word)
    else:
        displacement = struct.unpack_from("<i", data, at + 3)[0]
        struct.pack_into("<i", data, at + 3, displacement + target - descriptor(image))


def rename_thread_local(data, image):
    # A name of the same length outside libc++, as the bridge's own would be.
    assert data.count(NAME) >= 1
    data[:] = data.replace(NAME, b"__ZN3app5depthE\0\0")


def unbind_thunk(data, image):
    _, _, bind_off, bind_size = image.dyld_info[:4]
    at = data.index(b"__tlv_bootstrap\0", bind_off, bind_off + bind_size)
    data[at:at + 15] = b"__tlv_bootstraq"


def offset_outside(data, image):
    struct.pack_into("<Q", data, file_offset(image, descriptor(image) + 16), 4096)


def inside_descriptor(data, image):
    retarget(data, image, descriptor(image) + 8)


def template_directly(data, image):
    bss = image.sections_of_type(macho.S_THREAD_LOCAL_ZEROFILL)[0]
    retarget(data, image, bss.addr)


def flip_code_byte(data, image):
    text = next(s for s in image.sections if s.name == "__text")
    data[text.offset + 1] ^= 0xFF


def drop_signature(data, image):
    # The load command's kind, so the loader sees none.
    offset = 32
    for _ in range(image.ncmds):
        cmd, size = struct.unpack_from("<II", data, offset)
        if cmd == macho.LC_CODE_SIGNATURE:
            struct.pack_into("<I", data, offset, 0x7FFFFFF0)
        offset += size


class CheckMachO(unittest.TestCase):
    def run_check(self, data, arch, **options):
        with tempfile.NamedTemporaryFile(suffix=".macho") as f:
            f.write(data)
            f.flush()
            return check_macho.check(f.name, arch, "11.0", **options)

    def test_samples_as_linked_pass(self):
        for name, arch in (("tlv-arm64", "arm64"), ("tlv-x86_64", "x86_64")):
            with self.subTest(name):
                faults, lines = self.run_check(sample(name), arch)
                self.assertEqual(faults, [])
                self.assertIn("thread-local __ZNSt3__15depthE, at offset 0 of the template", lines)
                self.assertRegex(lines[-1], r"1 thread-local descriptors, [1-9]\d* references")
        faults, lines = self.run_check(sample("tlv-arm64"), "arm64")
        self.assertIn("ad-hoc signed", lines[0])

    def test_each_fault_is_named(self):
        cases = [
            ("a thread-local of the bridge's own", rename_thread_local,
             "outside libc++: the bridge's own code must keep no thread-local: __ZN3app5depthE"),
            ("a descriptor's first word not bound", unbind_thunk,
             "first word not bound to libSystem's _tlv_bootstrap"),
            ("an offset outside the template", offset_outside,
             "offset outside the thread template of 4 bytes"),
            ("code referring inside a descriptor", inside_descriptor,
             "references from code land inside a descriptor"),
            ("code referring to the template itself", template_directly,
             "references from code go to the thread template itself"),
        ]
        for name, arch in (("tlv-arm64", "arm64"), ("tlv-x86_64", "x86_64")):
            for what, breaks, fault in cases:
                with self.subTest(sample=name, broken=what):
                    data = sample(name)
                    breaks(data, macho.Image(bytes(data)))
                    faults, _ = self.run_check(data, arch)
                    self.assertTrue(any(fault in f for f in faults), faults)

    def test_a_pointer_in_a_thread_locals_initial_value_fails(self):
        faults, _ = self.run_check(sample("tlv-pointer-x86_64"), "x86_64")
        self.assertTrue(any("initial value holds a pointer" in f for f in faults), faults)

    def test_a_page_whose_hash_is_wrong_fails(self):
        data = sample("tlv-arm64")
        flip_code_byte(data, macho.Image(bytes(data)))
        faults, _ = self.run_check(data, "arm64")
        self.assertTrue(any("page hashes do not match the file (pages [0]" in f for f in faults), faults)

    def test_arm64_without_a_signature_fails(self):
        data = sample("tlv-arm64")
        drop_signature(data, macho.Image(bytes(data)))
        faults, _ = self.run_check(data, "arm64")
        self.assertTrue(any("no code signature" in f for f in faults), faults)

    def test_names_come_from_the_unstripped_link_only_when_its_layout_matches(self):
        data = sample("tlv-x86_64")
        image = macho.Image(bytes(data))
        with tempfile.NamedTemporaryFile(suffix=".macho") as unstripped:
            unstripped.write(data)
            unstripped.flush()
            faults, lines = self.run_check(data, "x86_64", symbols=unstripped.name)
            self.assertEqual(faults, [])
            bss = image.sections_of_type(macho.S_THREAD_LOCAL_ZEROFILL)[0]
            moved = sample("tlv-x86_64")
            # Another layout: the template's section one byte larger.
            at = moved.index(b"__thread_bss\0")
            struct.pack_into("<Q", moved, at + 40, bss.size + 1)
            faults, _ = self.run_check(moved, "x86_64", symbols=unstripped.name)
            self.assertTrue(any("sections differ" in f for f in faults), faults)


if __name__ == "__main__":
    unittest.main()
