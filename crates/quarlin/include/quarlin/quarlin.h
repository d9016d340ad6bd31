#ifndef QUARLIN_QUARLIN_H
#define QUARLIN_QUARLIN_H

/* The library for C callers and any FFI (C11). Each function returns 0 on success and nonzero on
   failure. On failure it writes only `error` (when not NULL), with the error's exact message,
   NUL-terminated, quarlin_apply_relocations' `failed_index` and quarlin_check_relocations'
   outputs; every other output keeps its value. On success `error` is not written. No function
   throws, and none allocates on success but quarlin_apply_rel_relocations on a list of more than
   1024 entries (one buffer of 8 bytes an entry). Memory that cannot be had, for that buffer or for
   a failure's message, fails the call with "out of memory"; nothing aborts.

   Pointers: `error` and `failed_index` may be NULL. A NULL buffer (image, list, bytes, failed)
   with a size, count or capacity of 0 is an empty one; with a nonzero one the call fails with
   "null image with nonzero size", "null list with nonzero count", "null bytes with nonzero count"
   or "null failed with nonzero capacity". A NULL result pointer (`value`, `result`) fails with
   "null result pointer". The functions that describe the types take no error: they return
   nonzero for a NULL pointer; quarlin_diagnose_relocation and the two functions that describe a
   failure return -1 for what they refuse.

   Sizes: a buffer that no object can be is refused before any byte is read or written: a count
   whose bytes overflow size_t ("list count too large: its bytes overflow size_t", "failed
   capacity too large: ..."), a size in bytes above PTRDIFF_MAX ("image size above PTRDIFF_MAX",
   "list bytes above PTRDIFF_MAX", "bytes count above PTRDIFF_MAX", "failed bytes above
   PTRDIFF_MAX"), and a buffer whose end would pass the end of the address space ("image ends past
   the end of the address space", "list ends ...", "bytes end ...", "failed ends ..."). */

#include <stddef.h>
#include <stdint.h>

#include "quarlin/export.h"

/* The version of these headers; quarlin_version() gives the library's, which must equal
   QUARLIN_VERSION_STRING. The build takes its version from here, pkg-config's too. */
#define QUARLIN_VERSION_MAJOR 0
#define QUARLIN_VERSION_MINOR 1
#define QUARLIN_VERSION_PATCH 0
#define QUARLIN_VERSION_STRING "0.1.0"

#ifdef __cplusplus
#define QUARLIN_NOEXCEPT noexcept
extern "C" {
#else
#define QUARLIN_NOEXCEPT
#endif

/* Room for every message the library makes; a longer one would be cut at a character boundary. */
typedef struct quarlin_error {
    char message[128];
} quarlin_error;

/* One entry of a section's relocation list, laid out like quarlin::Relocation. */
typedef struct quarlin_relocation {
    size_t offset;
    uint32_t type;
    uint64_t value;
} quarlin_relocation;

/* Range-checks the resolved `value` (S + A) for the field of `type` at `offset` and rewrites that
   field; on failure the image is exactly as it was. */
QUARLIN_API int quarlin_apply_relocation(uint8_t* image, size_t size, size_t offset, uint32_t type,
                                         uint64_t value, uint32_t image_base,
                                         quarlin_error* error) QUARLIN_NOEXCEPT;

/* Applies every entry in list order, or none: on failure the image is exactly as it was and
   `failed_index` (when not NULL) receives the index that quarlin::apply_relocations reports: the
   first failing entry's, or for a list that shares bytes with the image, its first such entry's.
   Bytes up to 7 past a field's offset, inside the image, may be stored back as they were read. */
QUARLIN_API int quarlin_apply_relocations(uint8_t* image, size_t size,
                                          const quarlin_relocation* list, size_t count,
                                          uint32_t image_base, size_t* failed_index,
                                          quarlin_error* error) QUARLIN_NOEXCEPT;

/* The value that quarlin_apply_relocation must be given to produce the field's current bits. */
QUARLIN_API int quarlin_read_field(const uint8_t* image, size_t size, size_t offset, uint32_t type,
                                   uint32_t image_base, uint64_t* value,
                                   quarlin_error* error) QUARLIN_NOEXCEPT;

/* quarlin_apply_relocation's tests alone, for a field of an image of `image_size` bytes: the same
   status and message, and no image is needed. */
QUARLIN_API int quarlin_check_relocation(size_t image_size, size_t offset, uint32_t type,
                                         uint64_t value, uint32_t image_base,
                                         quarlin_error* error) QUARLIN_NOEXCEPT;

/* 0 when every entry passes (*failed_count = 0). Otherwise nonzero: *failed_count is the number
   of failing entries (all of them, also past `capacity`), failed[0 .. min(*failed_count,
   capacity)) their indices in list order, and *error the first failing entry's message. With bad
   arguments (a NULL list with a nonzero count, a count whose bytes do not fit the address space,
   a `failed` array that shares bytes with the list) *failed_count is 0 and *error says why: of
   several, the list's refusal first, then the `failed` array's, then the overlap.
   `failed` may be NULL when capacity is 0; `failed_count` and `error` may be NULL. */
QUARLIN_API int quarlin_check_relocations(size_t image_size, const quarlin_relocation* list,
                                          size_t count, uint32_t image_base, size_t* failed,
                                          size_t capacity, size_t* failed_count,
                                          quarlin_error* error) QUARLIN_NOEXCEPT;

/* REL lists: each entry's `value` is the symbol's value S, its addend A what its field holds before
   the call, quarlin_read_field(image, size, offset, type, 0, ...); the entry applies S + A as
   quarlin_apply_relocations applies a value, all or nothing. An entry whose field cannot be read
   fails with the message that S gets; S + A past 2^64 - 1 fails with "relocation value 0x<S> plus
   addend 0x<A> overflows". Arguments and outputs as quarlin_apply_relocations'. */
QUARLIN_API int quarlin_apply_rel_relocations(uint8_t* image, size_t size,
                                              const quarlin_relocation* list, size_t count,
                                              uint32_t image_base, size_t* failed_index,
                                              quarlin_error* error) QUARLIN_NOEXCEPT;

/* quarlin_check_relocations for a REL list, by quarlin_apply_rel_relocations' rule: the image is
   only read. A `failed` array that shares bytes with the list ("failed indices overlap the list")
   or with the image ("failed indices overlap the image") is refused, as the bad arguments there. */
QUARLIN_API int quarlin_check_rel_relocations(const uint8_t* image, size_t image_size,
                                              const quarlin_relocation* list, size_t count,
                                              uint32_t image_base, size_t* failed, size_t capacity,
                                              size_t* failed_count,
                                              quarlin_error* error) QUARLIN_NOEXCEPT;

/* Why quarlin_apply_relocation rejects an entry: the first test it fails, in its order. */
enum {
    QUARLIN_FAILURE_UNKNOWN_TYPE = 1,
    QUARLIN_FAILURE_OUTSIDE_SECTION = 2,
    QUARLIN_FAILURE_MISALIGNED = 3,
    QUARLIN_FAILURE_BELOW_BASE = 4,
    QUARLIN_FAILURE_OUT_OF_RANGE = 5
};

/* As quarlin::RelocationFailure: for a known type the values it accepts at the base are
   min_value, min_value + alignment, ... max_value; all 0 for an unknown type. */
struct quarlin_relocation_failure {
    int reason; /* a QUARLIN_FAILURE_* constant */
    uint64_t min_value;
    uint64_t max_value;
    uint64_t alignment;
};

/* 0 when quarlin_check_relocation passes the entry (*out untouched), 1 when it fails (*out filled),
   -1 for a NULL `out` whatever the entry. */
QUARLIN_API int quarlin_diagnose_relocation(
    size_t image_size, size_t offset, uint32_t type, uint64_t value, uint32_t image_base,
    struct quarlin_relocation_failure* out) QUARLIN_NOEXCEPT;

/* The line of quarlin::describe_relocation_failure, with snprintf's contract: returns the whole
   line's length (0 when the entry passes), writes at most capacity - 1 of its bytes and a NUL,
   nothing when capacity is 0 (`buffer` may be NULL then). Returns -1 and writes nothing for a
   buffer no caller can have: NULL with a nonzero capacity, more than PTRDIFF_MAX bytes, or one
   that ends past the end of the address space. Allocates nothing. */
QUARLIN_API int quarlin_describe_relocation_failure(size_t image_size, size_t offset, uint32_t type,
                                                    uint64_t value, uint32_t image_base,
                                                    char* buffer, size_t capacity) QUARLIN_NOEXCEPT;

/* The same for a REL entry (value = S), as quarlin::describe_rel_relocation_failure; -1 too for an
   image refused as quarlin_read_field refuses it. */
QUARLIN_API int quarlin_describe_rel_relocation_failure(const uint8_t* image, size_t image_size,
                                                        size_t offset, uint32_t type,
                                                        uint64_t value, uint32_t image_base,
                                                        char* buffer,
                                                        size_t capacity) QUARLIN_NOEXCEPT;

/* Calls fn(context, index, message) for every entry that quarlin_apply_relocation rejects, in
   list order, with its exact message, until fn returns nonzero. Returns 0 (also when fn stopped
   it); nonzero with *error for bad arguments (a refused list, "null callback" for a NULL fn), and
   with "out of memory" when a message cannot be built, after the calls for the entries before.
   The message lives until fn returns. */
QUARLIN_API int quarlin_each_failure(size_t image_size, const quarlin_relocation* list,
                                     size_t count, uint32_t image_base,
                                     int (*fn)(void* context, size_t index,
                                               const quarlin_error* error),
                                     void* context, quarlin_error* error) QUARLIN_NOEXCEPT;

/* quarlin_each_failure for a REL list, by quarlin_apply_rel_relocations' rule. */
QUARLIN_API int quarlin_each_rel_failure(
    const uint8_t* image, size_t image_size, const quarlin_relocation* list, size_t count,
    uint32_t image_base, int (*fn)(void* context, size_t index, const quarlin_error* error),
    void* context, quarlin_error* error) QUARLIN_NOEXCEPT;

/* The little-endian number of 1, 2, 4 or 8 bytes whose first byte is at `offset`. */
QUARLIN_API int quarlin_read_u8(const uint8_t* image, size_t size, size_t offset, uint8_t* value,
                                quarlin_error* error) QUARLIN_NOEXCEPT;
QUARLIN_API int quarlin_read_u16(const uint8_t* image, size_t size, size_t offset, uint16_t* value,
                                 quarlin_error* error) QUARLIN_NOEXCEPT;
QUARLIN_API int quarlin_read_u32(const uint8_t* image, size_t size, size_t offset, uint32_t* value,
                                 quarlin_error* error) QUARLIN_NOEXCEPT;
QUARLIN_API int quarlin_read_u64(const uint8_t* image, size_t size, size_t offset, uint64_t* value,
                                 quarlin_error* error) QUARLIN_NOEXCEPT;

/* Copies all `count` bytes to the image at `offset`, or none of them. */
QUARLIN_API int quarlin_write(uint8_t* image, size_t size, size_t offset, const uint8_t* bytes,
                              size_t count, quarlin_error* error) QUARLIN_NOEXCEPT;

/* The smallest multiple of `alignment` (a power of two) not below `value`. */
QUARLIN_API int quarlin_align(uint64_t value, uint64_t alignment, uint64_t* result,
                              quarlin_error* error) QUARLIN_NOEXCEPT;

/* quarlin_align for a 32-bit image address; the result must fit 32 bits again. */
QUARLIN_API int quarlin_align_address(uint32_t address, uint64_t alignment, uint32_t* result,
                                      quarlin_error* error) QUARLIN_NOEXCEPT;

/* What an accepted type's field is, as quarlin::RelocationInfo. A struct tag without a typedef,
   beside the function of the same name (as struct stat and stat()). */
struct quarlin_relocation_info {
    uint32_t type;      /* the type number */
    const char* name;   /* "None", "Abs8", ... "Field21": static, NUL-terminated */
    size_t width;       /* bytes from the offset that must lie inside the image: 0, 1, 2, 4, 8 */
    uint64_t mask;      /* the field's bits in the little-endian number of those bytes */
    uint32_t scale;     /* the field holds the value (or its difference from the base) / scale */
    int image_relative; /* 1 for types 6 and 9, whose value is taken from the image base, else 0 */
    uint64_t max_value; /* the largest value (difference, where image-relative) accepted */
};

/* 0 and *info filled for an accepted type; nonzero (and *info untouched) for any other number and
   for a NULL `info`. */
QUARLIN_API int quarlin_relocation_info(uint32_t type,
                                        struct quarlin_relocation_info* info) QUARLIN_NOEXCEPT;

/* 0 and *type set for a name spelled exactly as quarlin::RelocationKind's; nonzero otherwise (a
   NULL `name` or `type` too), with *type untouched. */
QUARLIN_API int quarlin_relocation_kind(const char* name, uint32_t* type) QUARLIN_NOEXCEPT;

/* quarlin::batch_kernels(): the kernel set the list calls use in this process, "scalar", "avx2" or
   "avx512". Static, NUL-terminated. */
QUARLIN_API const char* quarlin_batch_kernels(void) QUARLIN_NOEXCEPT;

/* The library's version, "MAJOR.MINOR.PATCH": a caller compares it with QUARLIN_VERSION_STRING
   above, the headers it was built against. Static, NUL-terminated. */
QUARLIN_API const char* quarlin_version(void) QUARLIN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#undef QUARLIN_NOEXCEPT

#endif
