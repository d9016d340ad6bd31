/* A C program on the C API alone: patches a word, then reports a failure's message. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <quarlin/quarlin.h>

int main(void) {
    uint8_t word[4] = {0x00, 0x00, 0xF0, 0xFF};
    quarlin_error error;
    if (quarlin_apply_relocation(word, sizeof word, 0, 3, 0xABCDE, 0x4C000, &error) != 0) return 1;
    uint32_t patched = 0;
    if (quarlin_read_u32(word, sizeof word, 0, &patched, &error) != 0) return 2;
    if (patched != 0xFFFABCDEu) return 3;

    const quarlin_relocation list[] = {{0, 4, 0x12345678}, {1, 4, 0}};
    size_t failed_index = 0;
    if (quarlin_apply_relocations(word, sizeof word, list, 2, 0, &failed_index, &error) == 0)
        return 4;
    if (failed_index != 1 || strcmp(error.message, "relocation outside section") != 0) return 5;
#ifdef PACKAGE_VERSION
    /* The header's version is the package's and the library's. */
    if (strcmp(QUARLIN_VERSION_STRING, PACKAGE_VERSION) != 0) return 6;
#endif
    if (strcmp(quarlin_version(), QUARLIN_VERSION_STRING) != 0) return 7;
    printf("c consumer ok: %s\n", error.message);
    return 0;
}
