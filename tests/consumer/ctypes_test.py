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


BYTES = POINTER(c_uint8)
SIGNATURES = {
    "quarlin_apply_relocation": [BYTES, c_size_t, c_size_t, c_uint32, c_uint64, c_uint32, POINTER(Error)],
    "quarlin_apply_relocations": [BYTES, c_size_t, POINTER(Relocation), c_size_t, c_uint32,
                                  POINTER(c_size_t), POINTER(Error)],
    "quarlin_read_field": [BYTES, c_size_t, c_size_t, c_uint32, c_uint32, POINTER(c_uint64), POINTER(Error)],
    "quarlin_read_u32": [BYTES, c_size_t, c_size_t, POINTER(c_uint32), POINTER(Error)],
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


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    LIBRARY_PATH = sys.argv.pop()
    unittest.main()
