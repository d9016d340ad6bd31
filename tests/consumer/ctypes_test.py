"""The C API through ctypes, as a scripting language reaches the shared library.

Usage: ctypes_test.py PATH_TO_LIBQUARLIN_SO
"""

import ctypes
import sys
import unittest
from ctypes import POINTER, c_int, c_size_t, c_uint8, c_uint32, c_uint64

LIBRARY_PATH = ""


class Error(ctypes.Structure):
    _fields_ = [("message", ctypes.c_char * 128)]


class Relocation(ctypes.Structure):
    _fields_ = [("offset", c_size_t), ("type", c_uint32), ("value", c_uint64)]


class RelocationInfo(ctypes.Structure):
    _fields_ = [("type", c_uint32), ("name", ctypes.c_char_p), ("width", c_size_t), ("mask", c_uint64),
                ("scale", c_uint32), ("image_relative", c_int), ("max_value", c_uint64)]


BYTES = POINTER(c_uint8)
SIZE_MAX = 2**64 - 1
SIGNATURES = {
    "quarlin_apply_relocation": [BYTES, c_size_t, c_size_t, c_uint32, c_uint64, c_uint32, POINTER(Error)],
    "quarlin_apply_relocations": [BYTES, c_size_t, POINTER(Relocation), c_size_t, c_uint32,
                                  POINTER(c_size_t), POINTER(Error)],
    "quarlin_read_field": [BYTES, c_size_t, c_size_t, c_uint32, c_uint32, POINTER(c_uint64), POINTER(Error)],
    "quarlin_check_relocation": [c_size_t, c_size_t, c_uint32, c_uint64, c_uint32, POINTER(Error)],
    "quarlin_check_relocations": [c_size_t, POINTER(Relocation), c_size_t, c_uint32, POINTER(c_size_t),
                                  c_size_t, POINTER(c_size_t), POINTER(Error)],
    "quarlin_read_u8": [BYTES, c_size_t, c_size_t, POINTER(c_uint8), POINTER(Error)],
    "quarlin_read_u16": [BYTES, c_size_t, c_size_t, POINTER(ctypes.c_uint16), POINTER(Error)],
    "quarlin_read_u32": [BYTES, c_size_t, c_size_t, POINTER(c_uint32), POINTER(Error)],
    "quarlin_read_u64": [BYTES, c_size_t, c_size_t, POINTER(c_uint64), POINTER(Error)],
    "quarlin_relocation_info": [c_uint32, POINTER(RelocationInfo)],
    "quarlin_relocation_kind": [ctypes.c_char_p, POINTER(c_uint32)],
    "quarlin_write": [BYTES, c_size_t, c_size_t, BYTES, c_size_t, POINTER(Error)],
    "quarlin_align": [c_uint64, c_uint64, POINTER(c_uint64), POINTER(Error)],
    "quarlin_align_address": [c_uint32, c_uint64, POINTER(c_uint32), POINTER(Error)],
}


def load():
    library = ctypes.CDLL(LIBRARY_PATH)
    for name, arguments in SIGNATURES.items():
        function = getattr(library, name)
        function.argtypes = arguments
        function.restype = c_int
    library.quarlin_version.argtypes = []
    library.quarlin_version.restype = ctypes.c_char_p
    return library


def buffer(data):
    """A C array over a copy of `data`, and its length."""
    array = (c_uint8 * len(data))(*data)
    return array, len(data)


class CApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = load()

    def test_applies_fields_and_reports_exact_messages(self):
        cases = [
            # type, value, bytes after (None: fails with the message)
            (3, 0xABCDE, bytes([0xDE, 0xBC, 0xFA, 0xFF]), None),
            (9, 0x50000, bytes([0x00, 0xF0, 0xF1, 0xFF]), None),
            (4, 0xFFFFFFFF, bytes([0xFF] * 4), None),
            (3, 0x100000, None, "unrepresentable relocation type 3 value 0x100000"),
            (4, 1 << 63, None, "unrepresentable relocation type 4 value 0x8000000000000000"),
            (4294967295, 0, None, "unknown Dazodavu relocation 4294967295"),
            (5, 0, None, "relocation outside section"),
        ]
        for kind, value, after, message in cases:
            with self.subTest(type=kind, value=hex(value)):
                image, size = buffer(b"\xff\xff\xff\xff")
                error = Error(b"untouched")
                status = self.lib.quarlin_apply_relocation(image, size, 0, kind, value, 0x4C000, error)
                if message is None:
                    self.assertEqual(status, 0)
                    self.assertEqual(bytes(image), after)
                    self.assertEqual(error.message, b"untouched")
                else:
                    self.assertNotEqual(status, 0)
                    self.assertEqual(error.message.decode(), message)
                    self.assertEqual(bytes(image), b"\xff\xff\xff\xff")

    def test_list_is_read_in_place_and_applied_whole_or_not_at_all(self):
        image, size = buffer(bytes(16))
        entries = (Relocation * 3)((0, 5, 0x0123456789ABCDEF), (8, 2, 0xBEEF), (12, 17, 0x1FFFFF))
        failed = c_size_t(99)
        self.assertEqual(self.lib.quarlin_apply_relocations(image, size, entries, 3, 0, failed, None), 0)
        self.assertEqual(bytes(image), bytes.fromhex("efcdab8967452301" "efbe0000" "ffff1f00"))
        self.assertEqual(failed.value, 99)

        fresh, size = buffer(bytes(16))
        entries[2] = Relocation(13, 4, 1)
        error = Error()
        self.assertNotEqual(self.lib.quarlin_apply_relocations(fresh, size, entries, 3, 0, failed, error), 0)
        self.assertEqual(failed.value, 2)
        self.assertEqual(error.message, b"relocation outside section")
        self.assertEqual(bytes(fresh), bytes(16))

    def test_reads_a_field_back(self):
        image, size = buffer(bytes([0x00, 0xF0, 0xF1, 0xFF]))
        value = c_uint64(7)
        self.assertEqual(self.lib.quarlin_read_field(image, size, 0, 9, 0x4C000, value, None), 0)
        self.assertEqual(value.value, 0x50000)
        self.assertEqual(self.lib.quarlin_read_field(image, size, 0, 4, 0, value, None), 0)
        self.assertEqual(value.value, 0xFFF1F000)
        error = Error()
        self.assertNotEqual(self.lib.quarlin_read_field(image, size, 0, 5, 0, value, error), 0)
        self.assertEqual((value.value, error.message), (0xFFF1F000, b"relocation outside section"))

    def test_words_and_alignment(self):
        image, size = buffer(bytes([0x00, 0xF0, 0xF0, 0xFF, 0, 0]))
        word = c_uint32(7)
        error = Error()
        self.assertEqual(self.lib.quarlin_read_u32(image, size, 0, word, error), 0)
        self.assertEqual(word.value, 0xFFF0F000)
        word.value = 7
        self.assertNotEqual(self.lib.quarlin_read_u32(image, size, 3, word, error), 0)
        self.assertEqual((word.value, error.message), (7, b"relocation outside section"))

        source, count = buffer(b"\xaa\xbb")
        self.assertEqual(self.lib.quarlin_write(image, size, 4, source, count, None), 0)
        self.assertEqual(bytes(image)[4:], b"\xaa\xbb")
        self.assertNotEqual(self.lib.quarlin_write(image, size, 5, source, count, error), 0)
        self.assertEqual(bytes(image)[4:], b"\xaa\xbb")

        aligned = c_uint64(7)
        self.assertEqual(self.lib.quarlin_align(2**64 - 1, 1, aligned, None), 0)
        self.assertEqual(aligned.value, 2**64 - 1)
        self.assertNotEqual(self.lib.quarlin_align(2**64 - 15, 16, aligned, error), 0)
        self.assertEqual((aligned.value, error.message), (2**64 - 1, b"alignment overflow"))
        address = c_uint32(7)
        self.assertEqual(self.lib.quarlin_align_address(311516, 16, address, None), 0)
        self.assertEqual(address.value, 311520)
        self.assertNotEqual(self.lib.quarlin_align_address(0xFFFFFFF1, 16, address, error), 0)
        self.assertEqual((address.value, error.message), (311520, b"aligned address overflow"))

    def test_none_is_an_empty_buffer_or_an_error(self):
        error = Error()
        self.assertEqual(self.lib.quarlin_apply_relocation(None, 0, 0, 0, 0, 0, error), 0)
        self.assertNotEqual(self.lib.quarlin_apply_relocation(None, 4, 0, 4, 0, 0, error), 0)
        self.assertEqual(error.message, b"null image with nonzero size")
        image, size = buffer(bytes(4))
        self.assertNotEqual(self.lib.quarlin_apply_relocations(image, size, None, 1, 0, None, error), 0)
        self.assertEqual(error.message, b"null list with nonzero count")
        self.assertNotEqual(self.lib.quarlin_read_u32(image, size, 0, None, error), 0)
        self.assertEqual(error.message, b"null result pointer")

    def test_every_failing_entry_as_single_calls_find_them(self):
        entries = [(0, 4, 1), (6, 4, 2), (0, 12, 0), (4, 3, 0x100000), (0, 0, 0), (7, 1, 0x100)]
        expected = []
        for index, (offset, kind, value) in enumerate(entries):
            image, size = buffer(bytes(8))
            single, checked = Error(), Error()
            if self.lib.quarlin_apply_relocation(image, size, offset, kind, value, 0, single) != 0:
                expected.append((index, single.message))
                self.assertNotEqual(self.lib.quarlin_check_relocation(8, offset, kind, value, 0, checked), 0)
                self.assertEqual(checked.message, single.message)
        self.assertEqual([index for index, _ in expected], [1, 2, 3, 5])
        table = (Relocation * len(entries))(*entries)
        for capacity in range(0, 6):
            with self.subTest(capacity=capacity):
                failed = (c_size_t * 6)(*[77] * 6)
                count, error = c_size_t(77), Error()
                status = self.lib.quarlin_check_relocations(8, table, len(entries), 0, failed, capacity,
                                                            count, error)
                self.assertNotEqual(status, 0)
                self.assertEqual(count.value, len(expected))
                shown = min(capacity, len(expected))
                self.assertEqual(list(failed), [i for i, _ in expected][:shown] + [77] * (6 - shown))
                self.assertEqual(error.message, expected[0][1])
        count = c_size_t(77)
        self.assertEqual(self.lib.quarlin_check_relocations(8, table, 2, 0, None, 0, count, None), 1)
        self.assertEqual(self.lib.quarlin_check_relocations(8, table, 1, 0, None, 0, count, None), 0)
        self.assertEqual(count.value, 0)

    def test_names_and_fields_of_every_type(self):
        accepted = []
        for kind in list(range(41)) + [2**32 - 1]:
            info = RelocationInfo(type=77)
            if self.lib.quarlin_relocation_info(kind, info) != 0:
                self.assertEqual(info.type, 77)
                continue
            accepted.append(kind)
            found = c_uint32(77)
            self.assertEqual(self.lib.quarlin_relocation_kind(info.name, found), 0)
            self.assertEqual((info.type, found.value), (kind, kind))
            self.assertNotEqual(self.lib.quarlin_relocation_kind(info.name.lower(), found), 0)
        self.assertEqual(accepted, list(range(10)) + [14, 15, 16, 17])
        info = RelocationInfo()
        self.assertEqual(self.lib.quarlin_relocation_info(9, info), 0)
        self.assertEqual((info.name, info.width, info.mask, info.scale, info.image_relative, info.max_value),
                         (b"Run", 4, 0x000F0FFF, 4, 1, 0x3FFFC))
        found = c_uint32(77)
        for name in [None, b"", b"RUN", b"Run "]:
            self.assertNotEqual(self.lib.quarlin_relocation_kind(name, found), 0)
        self.assertEqual(found.value, 77)
        version = self.lib.quarlin_version().decode()
        self.assertRegex(version, r"^\d+\.\d+\.\d+$")
        self.assertEqual(version.split(".")[0], LIBRARY_PATH.rsplit(".", 1)[1])

    def test_reads_every_width(self):
        image, size = buffer(bytes(range(1, 10)))
        error = Error()
        for reader, kind, width in [(self.lib.quarlin_read_u8, c_uint8, 1),
                                    (self.lib.quarlin_read_u16, ctypes.c_uint16, 2),
                                    (self.lib.quarlin_read_u64, c_uint64, 8)]:
            for offset in range(0, 11):
                value = kind(77)
                status = reader(image, size, offset, value, error)
                if offset + width <= size:
                    self.assertEqual(status, 0)
                    self.assertEqual(value.value, int.from_bytes(bytes(image)[offset:offset + width], "little"))
                else:
                    self.assertNotEqual(status, 0)
                    self.assertEqual((value.value, error.message), (77, b"relocation outside section"))

    def test_sizes_no_buffer_can_have(self):
        image, size = buffer(bytes(8))
        entries = (Relocation * 2)((0, 4, 1), (4, 4, 2))
        failed, error = c_size_t(77), Error()
        cases = [
            (lambda: self.lib.quarlin_apply_relocation(image, SIZE_MAX, SIZE_MAX - 63, 5, 1, 0, error),
             b"image size above PTRDIFF_MAX"),
            (lambda: self.lib.quarlin_apply_relocations(image, size, entries, SIZE_MAX, 0, failed, error),
             b"list count too large: its bytes overflow size_t"),
            (lambda: self.lib.quarlin_apply_relocations(image, size, entries, SIZE_MAX // 24 + 1, 0, failed,
                                                        error),
             b"list count too large: its bytes overflow size_t"),
            (lambda: self.lib.quarlin_check_relocations(8, entries, 2**63 // 24 + 1, 0, None, 0, failed, error),
             b"list bytes above PTRDIFF_MAX"),
            (lambda: self.lib.quarlin_write(image, size, 0, image, 2**63, error), b"bytes count above PTRDIFF_MAX"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                failed.value = 77
                self.assertNotEqual(call(), 0)
                self.assertEqual(error.message, message)
                self.assertIn(failed.value, (0, 77))
                self.assertEqual(bytes(image), bytes(8))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    LIBRARY_PATH = sys.argv.pop()
    unittest.main()
