"""quarlin: patches Dazodavu relocations into a section's bytes held in your buffer.

A thin layer over the C API of libquarlin.so.0, the library this package was installed with.
Images are any contiguous buffer (bytearray, memoryview, array('B'), a slice of a larger one),
writable where a call patches it; lists are sequences of Relocation (or 3-tuples) or buffers of
packed 24-byte entries in the C layout. Integers that do not fit their C type raise
OverflowError: nothing is ever cut. Failures raise ElfError (BatchError for an entry of a list),
with the library's exact message; a failed call leaves the image as it was.
"""

import ctypes
import enum
import struct
from ctypes import byref, c_size_t, c_uint8, c_uint16, c_uint32, c_uint64
from operator import index as _index
from typing import NamedTuple, Optional

from . import _capi
from ._library import LIBRARY_PATH

_lib = _capi.load(LIBRARY_PATH)
__version__ = _lib.quarlin_version().decode()

__all__ = ["ElfError", "BatchError", "RelocationKind", "relocation_kinds", "Relocation",
           "RelocationInfo", "FailureReason", "RelocationFailure", "apply_relocation",
           "apply_relocations", "apply_rel_relocations", "check_relocation", "check_relocations",
           "check_rel_relocations", "read_field", "read_u8", "read_u16", "read_u32", "read_u64",
           "write", "align", "align_address", "relocation_info", "relocation_kind",
           "diagnose_relocation", "describe_relocation_failure", "describe_rel_relocation_failure",
           "__version__"]

_U32 = 2**32 - 1
_U64 = 2**64 - 1


def _debug_text(message):
    """`message` between double quotes with the library's escapes (its messages are ASCII)."""
    out = []
    for ch in message:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch in "\t\r\n\0":
            out.append({"\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}[ch])
        elif ord(ch) < 0x20 or ord(ch) == 0x7F or (not ch.isprintable() and ch != " "):
            out.append(f"\\u{{{ord(ch):x}}}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


class ElfError(Exception):
    """A failure of the library: its `message`, exactly; repr() is its debug form."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message

    def __repr__(self):
        return f"Link({_debug_text(self.message)})"


class BatchError(ElfError):
    """The failure of entry `index` of a list."""

    def __init__(self, index, message):
        super().__init__(message)
        self.index = index

    def __repr__(self):
        return f"BatchError(index={self.index}, error=Link({_debug_text(self.message)}))"


class RelocationKind(enum.IntEnum):
    """The accepted Dazodavu relocation types; type 0 is None_, as Python reserves None."""
    None_ = 0
    Abs8 = 1
    Abs16 = 2
    Field20 = 3
    Abs32 = 4
    Abs64 = 5
    ImageRel16Scaled4 = 6
    Field18Scaled4 = 7
    Field19Scaled4 = 8
    Run = 9
    Abs16Scaled8 = 14
    Abs16Scaled16 = 15
    Abs16Scaled32 = 16
    Field21 = 17


relocation_kinds = tuple(RelocationKind)


class Relocation(NamedTuple):
    """One entry of a relocation list: the field's offset, its type and the value (S + A; for
    the REL lists, S)."""
    offset: int
    type: int
    value: int


class RelocationInfo(NamedTuple):
    """What an accepted type's field is, as quarlin::RelocationInfo."""
    kind: RelocationKind
    name: str
    width: int
    mask: int
    scale: int
    image_relative: bool
    max_value: int


class FailureReason(enum.IntEnum):
    """The first test that apply_relocation fails, as quarlin::FailureReason."""
    unknown_type = 1
    outside_section = 2
    misaligned = 3
    below_base = 4
    out_of_range = 5


class RelocationFailure(NamedTuple):
    """Why an entry fails, and the values its type accepts at this base: min_value,
    min_value + alignment, ... max_value (all 0 for an unknown type)."""
    reason: FailureReason
    min_value: int
    max_value: int
    alignment: int


def _unsigned(value, bits, what):
    number = _index(value)
    if not 0 <= number < 1 << bits:
        raise OverflowError(f"{what} {number} does not fit an unsigned {bits}-bit integer")
    return number


def _size(value, what):
    return _unsigned(value, 8 * ctypes.sizeof(c_size_t), what)


def _check(status, error):
    if status != 0:
        raise ElfError(error.message.decode())


_ENTRY = struct.Struct("@NIQ")  # size_t, uint32_t, padding, uint64_t: quarlin_relocation
assert _ENTRY.size == ctypes.sizeof(_capi.Relocation) == 24


class _List:
    """A relocation list as the C API takes it, for one call: a packed buffer borrowed in place
    (copied only when it is not 8-byte aligned), or a sequence packed once."""

    def __init__(self, relocations):
        self._held = None
        try:
            view = memoryview(relocations)
        except TypeError:
            self._pack(relocations)
            return
        if view.nbytes % _ENTRY.size:
            raise ValueError(f"a packed relocation list holds 24-byte entries; "
                             f"{view.nbytes} bytes is not a multiple of 24")
        self.count = view.nbytes // _ENTRY.size
        self._source = relocations

    def _pack(self, relocations):
        entries = list(relocations)
        packed = bytearray(len(entries) * _ENTRY.size)
        for i, entry in enumerate(entries):
            try:
                _ENTRY.pack_into(packed, i * _ENTRY.size, *entry)
            except (struct.error, TypeError):
                offset, kind, value = entry
                _size(offset, f"entry {i}: offset")
                _unsigned(kind, 32, f"entry {i}: type")
                _unsigned(value, 64, f"entry {i}: value")
                raise
        self.count = len(entries)
        self._source = packed

    def __enter__(self):
        self._borrow = _capi.borrowed(self._source, False, "relocation list")
        address, size = self._borrow.__enter__()
        if address % 8:
            copy = (_capi.Relocation * self.count)()
            ctypes.memmove(copy, address, size)
            self._held = copy
            address = ctypes.addressof(copy)
        return ctypes.cast(address, _capi.LIST), self.count

    def __exit__(self, *exc):
        self._held = None
        return self._borrow.__exit__(*exc)


def _bytes(address):
    return ctypes.cast(address, _capi.BYTES)


def apply_relocation(image, offset, type, value, image_base):
    """Range-checks `value` for the field of `type` at `offset` and rewrites that field."""
    error = _capi.Error()
    args = (_size(offset, "offset"), _unsigned(type, 32, "type"),
            _unsigned(value, 64, "value"), _unsigned(image_base, 32, "image_base"))
    with _capi.borrowed(image, True) as (address, size):
        _check(_lib.quarlin_apply_relocation(_bytes(address), size, *args, byref(error)), error)


def _apply_list(function, image, relocations, image_base):
    base = _unsigned(image_base, 32, "image_base")
    error, failed = _capi.Error(), c_size_t(0)
    with _capi.borrowed(image, True) as (address, size), _List(relocations) as (entries, count):
        if function(_bytes(address), size, entries, count, base, byref(failed), byref(error)):
            raise BatchError(failed.value, error.message.decode())


def apply_relocations(image, relocations, image_base):
    """Applies every entry in list order, or none (BatchError names the failing entry)."""
    _apply_list(_lib.quarlin_apply_relocations, image, relocations, image_base)


def apply_rel_relocations(image, relocations, image_base):
    """As apply_relocations, each entry's value being S and its addend what its field holds."""
    _apply_list(_lib.quarlin_apply_rel_relocations, image, relocations, image_base)


def check_relocation(image_size, offset, type, value, image_base):
    """apply_relocation's tests alone, for an image of `image_size` bytes."""
    error = _capi.Error()
    _check(_lib.quarlin_check_relocation(
        _size(image_size, "image_size"), _size(offset, "offset"), _unsigned(type, 32, "type"),
        _unsigned(value, 64, "value"), _unsigned(image_base, 32, "image_base"), byref(error)),
        error)


def _failures(call, limit):
    """The BatchErrors that `call(callback)` reports, in list order, up to `limit`."""
    limit = None if limit is None else _size(limit, "limit")
    found = []
    if limit == 0:
        return found

    def each(_context, position, error):
        found.append(BatchError(position, error.contents.message.decode()))
        return 1 if limit is not None and len(found) >= limit else 0

    callback = _capi.EACH(each)
    error = _capi.Error()
    _check(call(callback, error), error)
    return found


def check_relocations(image_size, relocations, image_base, limit=None):
    """Every failing entry of the list, in list order, up to `limit`; no image is needed."""
    size = _size(image_size, "image_size")
    base = _unsigned(image_base, 32, "image_base")
    with _List(relocations) as (entries, count):
        return _failures(lambda callback, error: _lib.quarlin_each_failure(
            size, entries, count, base, callback, None, byref(error)), limit)


def check_rel_relocations(image, relocations, image_base, limit=None):
    """Every failing entry of a REL list (addends read from `image`, which is not changed)."""
    base = _unsigned(image_base, 32, "image_base")
    with _capi.borrowed(image, False) as (address, size), _List(relocations) as (entries, count):
        return _failures(lambda callback, error: _lib.quarlin_each_rel_failure(
            _bytes(address), size, entries, count, base, callback, None, byref(error)), limit)


def read_field(image, offset, type, image_base):
    """The value that apply_relocation must be given to produce the field's current bits."""
    error, value = _capi.Error(), c_uint64(0)
    args = (_size(offset, "offset"), _unsigned(type, 32, "type"),
            _unsigned(image_base, 32, "image_base"))
    with _capi.borrowed(image, False) as (address, size):
        _check(_lib.quarlin_read_field(_bytes(address), size, *args, byref(value), byref(error)),
               error)
    return value.value


def _reader(function, c_type):
    def read(image, offset):
        error, value = _capi.Error(), c_type(0)
        where = _size(offset, "offset")
        with _capi.borrowed(image, False) as (address, size):
            _check(function(_bytes(address), size, where, byref(value), byref(error)), error)
        return value.value
    return read


read_u8 = _reader(_lib.quarlin_read_u8, c_uint8)
read_u16 = _reader(_lib.quarlin_read_u16, c_uint16)
read_u32 = _reader(_lib.quarlin_read_u32, c_uint32)
read_u64 = _reader(_lib.quarlin_read_u64, c_uint64)
for _read, _bits in ((read_u8, 8), (read_u16, 16), (read_u32, 32), (read_u64, 64)):
    _read.__name__ = _read.__qualname__ = f"read_u{_bits}"
    _read.__doc__ = f"The little-endian {_bits}-bit number whose first byte is at `offset`."


def write(image, offset, data):
    """Copies all of `data` (any buffer) to `image` at `offset`, or none of it."""
    error = _capi.Error()
    where = _size(offset, "offset")
    with _capi.borrowed(image, True) as (address, size), \
            _capi.borrowed(data, False, "data") as (source, count):
        _check(_lib.quarlin_write(_bytes(address), size, where, _bytes(source), count,
                                  byref(error)), error)


def align(value, alignment):
    """The smallest multiple of `alignment` (a power of two) not below `value`."""
    error, result = _capi.Error(), c_uint64(0)
    _check(_lib.quarlin_align(_unsigned(value, 64, "value"), _unsigned(alignment, 64, "alignment"),
                              byref(result), byref(error)), error)
    return result.value


def align_address(address, alignment):
    """align for a 32-bit image address; the result must fit 32 bits again."""
    error, result = _capi.Error(), c_uint32(0)
    _check(_lib.quarlin_align_address(_unsigned(address, 32, "address"),
                                      _unsigned(alignment, 64, "alignment"), byref(result),
                                      byref(error)), error)
    return result.value


def relocation_info(type) -> Optional[RelocationInfo]:
    """What an accepted type's field is; None for any other number."""
    info = _capi.RelocationInfo()
    if _lib.quarlin_relocation_info(_unsigned(type, 32, "type"), byref(info)) != 0:
        return None
    return RelocationInfo(RelocationKind(info.type), info.name.decode(), info.width, info.mask,
                          info.scale, bool(info.image_relative), info.max_value)


def relocation_kind(name) -> Optional[RelocationKind]:
    """The kind spelled exactly `name` ("Field20"; "None" for type 0); None for any other."""
    found = c_uint32(0)
    if _lib.quarlin_relocation_kind(str(name).encode(), byref(found)) != 0:
        return None
    return RelocationKind(found.value)


def diagnose_relocation(image_size, offset, type, value, image_base):
    """None when the entry passes check_relocation; otherwise why it fails, and the range."""
    failure = _capi.RelocationFailure()
    status = _lib.quarlin_diagnose_relocation(
        _size(image_size, "image_size"), _size(offset, "offset"), _unsigned(type, 32, "type"),
        _unsigned(value, 64, "value"), _unsigned(image_base, 32, "image_base"), byref(failure))
    if status == 0:
        return None
    return RelocationFailure(FailureReason(failure.reason), failure.min_value, failure.max_value,
                             failure.alignment)


def _described(call):
    length = call(None, 0)
    line = ctypes.create_string_buffer(length + 1)
    call(line, length + 1)
    return line.value.decode()


def describe_relocation_failure(image_size, offset, type, value, image_base):
    """One line for people on why the entry fails; "" when it passes."""
    args = (_size(image_size, "image_size"), _size(offset, "offset"), _unsigned(type, 32, "type"),
            _unsigned(value, 64, "value"), _unsigned(image_base, 32, "image_base"))
    return _described(lambda line, capacity: _lib.quarlin_describe_relocation_failure(
        *args, line, capacity))


def describe_rel_relocation_failure(image, offset, type, value, image_base):
    """The line for a REL entry (value = S, its addend read from `image`); "" when it passes."""
    args = (_size(offset, "offset"), _unsigned(type, 32, "type"), _unsigned(value, 64, "value"),
            _unsigned(image_base, 32, "image_base"))
    with _capi.borrowed(image, False) as (address, size):
        return _described(lambda line, capacity: _lib.quarlin_describe_rel_relocation_failure(
            _bytes(address), size, *args, line, capacity))
