"""The package against the library: the same results as the C API called straight through
ctypes, buffers of every kind, integers that do not fit, and the library it loads."""

import array
import ctypes
import os
import random
import struct

import pytest

import quarlin
from quarlin import BatchError, ElfError, Relocation, RelocationKind

BASE = 0x4C000


def field20(word):
    """Bits 0-19 of a little-endian word: the decoder, written apart from the library."""
    return int.from_bytes(word[:4], "little") & 0x000F_FFFF


def test_version_and_library_are_those_of_this_install():
    assert quarlin.__version__ == quarlin._lib.quarlin_version().decode()
    if "QUARLIN_EXPECTED_VERSION" in os.environ:
        assert quarlin.__version__ == os.environ["QUARLIN_EXPECTED_VERSION"]
    loaded = os.path.realpath(quarlin._library.LIBRARY_PATH)
    with open("/proc/self/maps") as maps:
        mapped = {line.split()[-1] for line in maps if "libquarlin" in line}
    assert mapped == {loaded}
    if "QUARLIN_EXPECTED_LIBRARY" in os.environ:
        assert loaded == os.path.realpath(os.environ["QUARLIN_EXPECTED_LIBRARY"])


@pytest.mark.parametrize("make", [
    lambda data: bytearray(data),
    lambda data: memoryview(bytearray(data)),
    lambda data: array.array("B", data),
    lambda data: memoryview(bytearray(b"\xaa" * 3 + data + b"\xbb" * 5))[3:3 + len(data)],
    lambda data: (ctypes.c_uint8 * len(data)).from_buffer_copy(data),
], ids=["bytearray", "memoryview", "array", "slice", "ctypes"])
def test_every_writable_buffer_is_patched_in_place(make):
    image = make(bytes([0x00, 0x00, 0xF0, 0xFF]))
    quarlin.apply_relocation(image, 0, RelocationKind.Field20, 0xABCDE, BASE)
    assert bytes(image) == bytes([0xDE, 0xBC, 0xFA, 0xFF])
    assert field20(bytes(image)) == 0xABCDE
    quarlin.apply_relocations(image, [Relocation(0, 4, 0x1234_5678)], BASE)
    assert quarlin.read_u32(image, 0) == 0x1234_5678


def test_a_slice_is_patched_without_touching_its_neighbours():
    whole = bytearray(b"\xaa" * 4 + bytes(4) + b"\xbb" * 4)
    quarlin.apply_relocation(memoryview(whole)[4:8], 0, 4, 0xDDCCBBAA, 0)
    assert whole == b"\xaa" * 4 + bytes([0xAA, 0xBB, 0xCC, 0xDD]) + b"\xbb" * 4
    with pytest.raises(ElfError, match="^relocation outside section$"):
        quarlin.apply_relocation(memoryview(whole)[4:8], 2, 4, 0, 0)
    assert whole == b"\xaa" * 4 + bytes([0xAA, 0xBB, 0xCC, 0xDD]) + b"\xbb" * 4


@pytest.mark.parametrize("image", [b"\0" * 8, memoryview(b"\0" * 8),
                                   memoryview(bytearray(8)).toreadonly()],
                         ids=["bytes", "memoryview of bytes", "read-only view"])
def test_every_call_that_writes_refuses_a_read_only_image(image):
    before = bytes(image)
    calls = [lambda: quarlin.apply_relocation(image, 0, 4, 1, 0),
             lambda: quarlin.apply_relocations(image, [(0, 4, 1)], 0),
             lambda: quarlin.apply_rel_relocations(image, [(0, 4, 1)], 0),
             lambda: quarlin.write(image, 0, b"\x01")]
    for call in calls:
        with pytest.raises(TypeError, match="writable"):
            call()
    assert bytes(image) == before
    # Reading is fine, in place.
    assert quarlin.read_u64(image, 0) == 0
    assert quarlin.read_field(image, 0, 4, 0) == 0


def test_no_integer_is_ever_cut():
    image = bytearray(8)
    too_big = [
        lambda: quarlin.apply_relocation(image, 0, 2**32 + 1, 0, 0),  # would be type 1, Abs8
        lambda: quarlin.apply_relocation(image, 0, 4, 2**64, 0),
        lambda: quarlin.apply_relocation(image, 0, 4, 1, 2**32),
        lambda: quarlin.apply_relocation(image, -1, 4, 1, 0),
        lambda: quarlin.apply_relocation(image, 2**64, 1, 1, 0),
        lambda: quarlin.apply_relocations(image, [(0, 2**32 + 4, 1)], 0),
        lambda: quarlin.apply_relocations(image, [(0, 4, -1)], 0),
        lambda: quarlin.check_relocation(2**64, 0, 4, 0, 0),
        lambda: quarlin.check_relocations(8, [(0, 4, 0)], 0, limit=-1),
        lambda: quarlin.align(2**64, 16),
        lambda: quarlin.align_address(2**32, 16),
        lambda: quarlin.relocation_info(2**32 + 3),
    ]
    for call in too_big:
        with pytest.raises(OverflowError):
            call()
    assert image == bytearray(8)
    with pytest.raises(TypeError):
        quarlin.apply_relocation(image, 0, 4.0, 1, 0)


def test_errors_carry_the_exact_message_and_the_debug_form():
    with pytest.raises(ElfError) as raised:
        quarlin.apply_relocation(bytearray(4), 0, 3, 0x100000, BASE)
    assert raised.value.message == "unrepresentable relocation type 3 value 0x100000"
    assert repr(raised.value) == 'Link("unrepresentable relocation type 3 value 0x100000")'
    assert repr(ElfError('say "hi"\n')) == r'Link("say \"hi\"\n")'
    with pytest.raises(ElfError, match="^unknown Dazodavu relocation 18$"):
        quarlin.check_relocation(4, 0, 18, 0, 0)


ENTRY = struct.Struct("@NIQ")


def packed(entries, padding=b"\x5a\xa5\x5a\xa5"):
    data = bytearray()
    for offset, kind, value in entries:
        data += struct.pack("@NI", offset, kind) + padding + struct.pack("@Q", value)
    return bytes(data)


def test_lists_as_relocations_tuples_or_packed_entries_whatever_the_padding():
    entries = [(0, 4, 0x1111_1111), (4, 3, 0xABCDE), (8, 5, 2**64 - 1)]
    results = []
    for relocations in (entries, [Relocation(*e) for e in entries], packed(entries),
                        bytearray(packed(entries, bytes(4))),
                        memoryview(b"?" + packed(entries))[1:]):  # not 8-byte aligned
        image = bytearray(b"\0\0\0\0\0\0\xf0\xff" + bytes(8))
        quarlin.apply_relocations(image, relocations, BASE)
        results.append(bytes(image))
    assert len(set(results)) == 1
    assert field20(results[0][4:8]) == 0xABCDE
    with pytest.raises(ValueError, match="multiple of 24"):
        quarlin.apply_relocations(bytearray(8), packed(entries)[:-1], 0)


def test_a_failing_list_names_its_entry_and_applies_nothing():
    image = bytearray(8)
    with pytest.raises(BatchError) as raised:
        quarlin.apply_relocations(image, [(0, 4, 1), (6, 4, 0)], 0)
    assert (raised.value.index, raised.value.message) == (1, "relocation outside section")
    assert isinstance(raised.value, ElfError)
    assert image == bytearray(8)


def test_check_relocations_matches_single_checks_in_order_up_to_the_limit():
    rng = random.Random(7)
    entries = [(rng.randrange(0, 80), rng.choice([1, 3, 4, 5, 7, 9, 12, 18]),
                rng.choice([0, 3, 0xFF, 0x100, 0x4C000, 0x10_0000, 2**64 - 1])) for _ in range(500)]
    expected = []
    for i, (offset, kind, value) in enumerate(entries):
        try:
            quarlin.check_relocation(64, offset, kind, value, BASE)
        except ElfError as error:
            expected.append((i, error.message))
    assert expected, "the cases must include failures"
    found = quarlin.check_relocations(64, entries, BASE)
    assert [(f.index, f.message) for f in found] == expected
    assert [(f.index, f.message) for f in quarlin.check_relocations(64, entries, BASE, 3)] \
        == expected[:3]
    assert quarlin.check_relocations(64, entries, BASE, 0) == []
    assert quarlin.check_relocations(64, [], BASE) == []


def test_the_package_and_the_c_api_agree_case_by_case():
    lib, rng = quarlin._lib, random.Random(11)
    for _ in range(3000):
        size, offset = rng.randrange(0, 12), rng.randrange(0, 14)
        kind = rng.choice(list(range(0, 20)) + [2**32 - 1])
        value = rng.choice([0, 1, 4, 0xFF, 0xFFFF, 0x4C000, 0x5_0000, 2**20, 2**32, 2**64 - 1,
                            rng.randrange(2**64)])
        base = rng.choice([0, BASE, 0x4C002, 2**32 - 1])
        data = bytes(rng.randrange(256) for _ in range(size))
        raw = (ctypes.c_uint8 * max(size, 1)).from_buffer_copy(data.ljust(max(size, 1), b"\0"))
        error = quarlin._capi.Error()
        status = lib.quarlin_apply_relocation(raw, size, offset, kind, value, base,
                                              ctypes.byref(error))
        image = bytearray(data)
        try:
            quarlin.apply_relocation(image, offset, kind, value, base)
            assert status == 0
        except ElfError as failure:
            assert status != 0 and failure.message == error.message.decode()
        assert bytes(image) == bytes(raw)[:size]


def test_rel_lists_add_the_field_to_the_symbol():
    image = bytearray((0x10).to_bytes(4, "little") + (0xFFF0_0005).to_bytes(4, "little"))
    quarlin.apply_rel_relocations(image, [(0, 4, 0x1000), (4, 3, 0x20)], BASE)
    assert quarlin.read_u32(image, 0) == 0x1010
    assert field20(image[4:]) == 0x25 and image[7] == 0xFF
    overflowing = bytearray((1).to_bytes(8, "little"))
    with pytest.raises(BatchError, match="^relocation value 0xffffffffffffffff plus addend 0x1 "
                                         "overflows$"):
        quarlin.apply_rel_relocations(overflowing, [(0, 5, 2**64 - 1)], 0)
    assert [f.index for f in quarlin.check_rel_relocations(overflowing, [(0, 5, 2**64 - 1),
                                                                          (0, 5, 1)], 0)] == [0]


def test_reasons_and_lines_for_people():
    assert quarlin.diagnose_relocation(64, 0x10, 7, 0x40, 0) is None
    failure = quarlin.diagnose_relocation(64, 0x10, 7, 0x100000, 0)
    assert failure == quarlin.RelocationFailure(quarlin.FailureReason.out_of_range, 0, 0xFFFFC, 4)
    assert quarlin.describe_relocation_failure(64, 0x10, 7, 0x100000, 0) == \
        "Field18Scaled4 at offset 0x10: value 0x100000 is not in [0x0, 0xffffc]"
    assert quarlin.describe_relocation_failure(0x12, 0x10, 4, 0, 0) == \
        "Abs32 at offset 0x10: the 4-byte field ends past the 0x12-byte section"
    assert quarlin.describe_relocation_failure(64, 0, 4, 0, 0) == ""
    image = (1).to_bytes(8, "little")
    assert quarlin.describe_rel_relocation_failure(image, 0, 5, 2**64 - 1, 0) == \
        "Abs64 at offset 0x0: value 0xffffffffffffffff plus addend 0x1 overflows"


def test_types_words_and_alignment():
    assert len(quarlin.relocation_kinds) == 14 and quarlin.relocation_kinds[0] == 0
    assert RelocationKind.None_ == 0 and RelocationKind(17) is RelocationKind.Field21
    info = quarlin.relocation_info(9)
    assert (info.name, info.width, info.mask, info.scale, info.image_relative) == \
        ("Run", 4, 0x000F_0FFF, 4, True)
    assert quarlin.relocation_info(10) is None
    assert quarlin.relocation_kind("Field20") is RelocationKind.Field20
    assert quarlin.relocation_kind("None") is RelocationKind.None_
    assert quarlin.relocation_kind("field20") is None
    image = bytearray(range(8))
    assert (quarlin.read_u8(image, 7), quarlin.read_u16(image, 1)) == (7, 0x0201)
    assert quarlin.read_u64(image, 0) == 0x0706050403020100
    quarlin.write(image, 6, b"\xee\xff")
    assert image[6:] == b"\xee\xff"
    with pytest.raises(ElfError):
        quarlin.write(image, 7, b"\x01\x02")
    assert image[6:] == b"\xee\xff"
    assert quarlin.align(311516, 16) == 311520
    assert quarlin.align_address(0x4C0DC, 16) == 0x4C0E0
    with pytest.raises(ElfError):
        quarlin.align(1, 3)
