"""The C API of libquarlin.so.0 as ctypes sees it: its structures, its functions' signatures, and
the borrowing of Python buffers for one call."""

import ctypes
from contextlib import contextmanager
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char, c_char_p, c_int, c_size_t, c_ssize_t,
                    c_uint8, c_uint16, c_uint32, c_uint64, c_void_p)


class Error(Structure):
    _fields_ = [("message", c_char * 128)]


class Relocation(Structure):
    _fields_ = [("offset", c_size_t), ("type", c_uint32), ("value", c_uint64)]


class RelocationInfo(Structure):
    _fields_ = [("type", c_uint32), ("name", c_char_p), ("width", c_size_t), ("mask", c_uint64),
                ("scale", c_uint32), ("image_relative", c_int), ("max_value", c_uint64)]


class RelocationFailure(Structure):
    _fields_ = [("reason", c_int), ("min_value", c_uint64), ("max_value", c_uint64),
                ("alignment", c_uint64)]


BYTES = POINTER(c_uint8)
LIST = POINTER(Relocation)
EACH = CFUNCTYPE(c_int, c_void_p, c_size_t, POINTER(Error))
ERROR = POINTER(Error)

SIGNATURES = {
    "quarlin_apply_relocation": [BYTES, c_size_t, c_size_t, c_uint32, c_uint64, c_uint32, ERROR],
    "quarlin_apply_relocations": [BYTES, c_size_t, LIST, c_size_t, c_uint32, POINTER(c_size_t),
                                  ERROR],
    "quarlin_apply_rel_relocations": [BYTES, c_size_t, LIST, c_size_t, c_uint32,
                                      POINTER(c_size_t), ERROR],
    "quarlin_read_field": [BYTES, c_size_t, c_size_t, c_uint32, c_uint32, POINTER(c_uint64),
                           ERROR],
    "quarlin_check_relocation": [c_size_t, c_size_t, c_uint32, c_uint64, c_uint32, ERROR],
    "quarlin_each_failure": [c_size_t, LIST, c_size_t, c_uint32, EACH, c_void_p, ERROR],
    "quarlin_each_rel_failure": [BYTES, c_size_t, LIST, c_size_t, c_uint32, EACH, c_void_p,
                                 ERROR],
    "quarlin_diagnose_relocation": [c_size_t, c_size_t, c_uint32, c_uint64, c_uint32,
                                    POINTER(RelocationFailure)],
    "quarlin_describe_relocation_failure": [c_size_t, c_size_t, c_uint32, c_uint64, c_uint32,
                                            c_char_p, c_size_t],
    "quarlin_describe_rel_relocation_failure": [BYTES, c_size_t, c_size_t, c_uint32, c_uint64,
                                                c_uint32, c_char_p, c_size_t],
    "quarlin_read_u8": [BYTES, c_size_t, c_size_t, POINTER(c_uint8), ERROR],
    "quarlin_read_u16": [BYTES, c_size_t, c_size_t, POINTER(c_uint16), ERROR],
    "quarlin_read_u32": [BYTES, c_size_t, c_size_t, POINTER(c_uint32), ERROR],
    "quarlin_read_u64": [BYTES, c_size_t, c_size_t, POINTER(c_uint64), ERROR],
    "quarlin_write": [BYTES, c_size_t, c_size_t, BYTES, c_size_t, ERROR],
    "quarlin_align": [c_uint64, c_uint64, POINTER(c_uint64), ERROR],
    "quarlin_align_address": [c_uint32, c_uint64, POINTER(c_uint32), ERROR],
    "quarlin_relocation_info": [c_uint32, POINTER(RelocationInfo)],
    "quarlin_relocation_kind": [c_char_p, POINTER(c_uint32)],
}
RESULTS = {"quarlin_describe_relocation_failure": c_size_t,
           "quarlin_describe_rel_relocation_failure": c_size_t,
           "quarlin_version": c_char_p}


def load(path):
    """The library at `path`, by that path alone, with every signature declared."""
    library = ctypes.CDLL(path)
    for name, arguments in SIGNATURES.items():
        function = getattr(library, name)
        function.argtypes = arguments
        function.restype = RESULTS.get(name, c_int)
    library.quarlin_version.argtypes = []
    library.quarlin_version.restype = c_char_p
    return library


class _PyBuffer(Structure):
    # Py_buffer; `obj` as a plain pointer, since PyBuffer_Release gives its reference back.
    _fields_ = [("buf", c_void_p), ("obj", c_void_p), ("len", c_ssize_t),
                ("itemsize", c_ssize_t), ("readonly", c_int), ("ndim", c_int),
                ("format", c_char_p), ("shape", c_void_p), ("strides", c_void_p),
                ("suboffsets", c_void_p), ("internal", c_void_p)]


_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.argtypes = [ctypes.py_object, POINTER(_PyBuffer), c_int]
_get_buffer.restype = c_int
_release_buffer = ctypes.pythonapi.PyBuffer_Release
_release_buffer.argtypes = [POINTER(_PyBuffer)]
_release_buffer.restype = None
_PYBUF_WRITABLE = 0x0001


@contextmanager
def borrowed(obj, writable, what="image"):
    """(address, size in bytes) of `obj`'s contiguous bytes, held for the block, never copied:
    a TypeError for an object that is no buffer, is not contiguous or, when `writable`, is
    read-only."""
    view = _PyBuffer()
    try:
        _get_buffer(obj, ctypes.byref(view), _PYBUF_WRITABLE if writable else 0)
    except BufferError as error:
        kind = "a writable" if writable else "a"
        raise TypeError(f"the {what} must be {kind} contiguous buffer "
                        f"(bytearray, memoryview, array('B'), ...): {error}") from None
    except TypeError:
        raise TypeError(f"the {what} must be a buffer (bytearray, memoryview, array('B'), ...), "
                        f"not {type(obj).__name__}") from None
    try:
        yield view.buf or 0, view.len
    finally:
        _release_buffer(ctypes.byref(view))
