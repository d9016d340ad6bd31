#ifndef QUARLIN_QUARLIN_H
#define QUARLIN_QUARLIN_H

/* The library for C callers and any FFI (C11). Each function returns 0 on success and nonzero on
   failure. On failure it writes only `error` (when not NULL), with the error's exact message,
   NUL-terminated, and quarlin_apply_relocations' `failed_index`; every other output keeps its
   value. On success `error` is not written. No function throws, and none allocates on success.

   Pointers: `error` and `failed_index` may be NULL. A NULL buffer (image, list, bytes) with a size
   or count of 0 is an empty one; with a nonzero size or count the call fails with "null image with
   nonzero size", "null list with nonzero count" or "null bytes with nonzero count". A NULL result
   pointer (`value`, `result`) fails with "null result pointer".

   Sizes: a buffer that no object can be is refused before any byte is read or written: a count
   whose bytes overflow size_t ("list count too large: its bytes overflow size_t"), a size in
   bytes above PTRDIFF_MAX ("image size above PTRDIFF_MAX", "list bytes above PTRDIFF_MAX",
   "bytes count above PTRDIFF_MAX"), and a buffer whose end would pass the end of the address
   space ("image ends past the end of the address space", "list ends ...", "bytes end ..."). */

#include <stddef.h>
#include <stdint.h>

#include "quarlin/export.h"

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
   first failing entry's, or for a list that shares bytes with the image, its first such entry's. */
QUARLIN_API int quarlin_apply_relocations(uint8_t* image, size_t size,
                                          const quarlin_relocation* list, size_t count,
                                          uint32_t image_base, size_t* failed_index,
                                          quarlin_error* error) QUARLIN_NOEXCEPT;

/* The value that quarlin_apply_relocation must be given to produce the field's current bits. */
QUARLIN_API int quarlin_read_field(const uint8_t* image, size_t size, size_t offset, uint32_t type,
                                   uint32_t image_base, uint64_t* value,
                                   quarlin_error* error) QUARLIN_NOEXCEPT;

/* The little-endian word whose first byte is at `offset`. */
QUARLIN_API int quarlin_read_u32(const uint8_t* image, size_t size, size_t offset, uint32_t* value,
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

#ifdef __cplusplus
}
#endif

#undef QUARLIN_NOEXCEPT

#endif
