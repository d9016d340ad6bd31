/* The C API from C: results, exact messages, and that a failure writes nothing but the error. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "quarlin/quarlin.h"

/* The only state the tests share. A failed expectation adds to it and the test goes on, so one run
   can show several failures; main turns the total into the exit status. */
static int failures = 0;

/* The line is a parameter because __LINE__ in here would name this function and not the
   expectation that failed. */
static void expect(int condition, const char* what, int line) {
    if (!condition) {
        ++failures;
        fprintf(stderr, "c_api_test.c:%d: %s\n", line, what);
    }
}
/* Has to be a macro, so that the text of the condition and the line of its use reach expect(). The
   condition is evaluated once, which matters because many of them contain the call under test. */
#define EXPECT(condition) expect((condition), #condition, __LINE__)

/* An error that the call must either leave alone or fill with exactly `message`. */
static quarlin_error untouched_error(void) {
    /* No NUL is written, so string functions must not be used on this error until a call has
       filled it. */
    quarlin_error error;
    memset(error.message, '#', sizeof error.message);
    return error;
}
/* Looks at all bytes of the message, so that a write behind the first character is noticed as
   well. */
static int is_untouched(const quarlin_error* error) {
    for (size_t i = 0; i < sizeof error->message; ++i)
        if (error->message[i] != '#') return 0;
    return 1;
}
static void expect_message(const quarlin_error* error, const char* message, int line) {
    /* The NUL is searched for first, within the array. An untouched message has none, and strcmp
       could run past its end. */
    const int same = memchr(error->message, '\0', sizeof error->message) != NULL &&
                     strcmp(error->message, message) == 0;
    if (!same) {
        ++failures;
        /* The precision limits the print to the array, for a message that still has no NUL. */
        fprintf(stderr, "c_api_test.c:%d: message \"%.*s\", expected \"%s\"\n", line,
                (int)sizeof error->message, error->message, message);
    }
}

static void applies_single_relocations(void) {
    /* Bits outside the field must survive: type 3 takes 20 bits, so 0xABCDE over 0xFF bytes gives
       DE BC FA, with the upper half of the third byte still F. For failing rows the `bytes` column
       is not read. */
    static const struct {
        size_t offset;
        uint32_t type;
        uint64_t value;
        const char* message; /* NULL: succeeds */
        uint8_t bytes[8];    /* after the call, from 0xFF-filled bytes */
    } cases[] = {
        {0, 3, 0xABCDE, NULL, {0xDE, 0xBC, 0xFA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {4, 9, 0x50000, NULL, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xF0, 0xF1, 0xFF}},
        {0, 5, 0x0123456789ABCDEFu, NULL, {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}},
        {0, 0, 0, NULL, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0, 3, 0x100000, "unrepresentable relocation type 3 value 0x100000", {0}},
        {0, 9, 0x4BFFC, "unrepresentable relocation type 9 value 0x4bffc", {0}},
        {0, 18, 0, "unknown Dazodavu relocation 18", {0}},
        {0, 4294967295u, 0, "unknown Dazodavu relocation 4294967295", {0}},
        {5, 4, 0, "relocation outside section", {0}},
        {SIZE_MAX, 2, 0, "relocation outside section", {0}},
        {8, 1, 0, "unrepresentable relocation type 1 value 0x0", {0}},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        uint8_t image[8];
        memset(image, 0xFF, sizeof image);
        quarlin_error error = untouched_error();
        /* The base of 0x4C000 matters for type 9, which stores a distance from it. 0x50000 is
           0x4000 above, or 0x1000 in units of 4. The field's low 12 bits are then 0 and its upper
           part, from bit 16, is 1, so the word becomes 0xFFF1F000. A value of 0x4BFFC lies below
           the base and fails. */
        const int status = quarlin_apply_relocation(image, sizeof image, cases[i].offset,
                                                    cases[i].type, cases[i].value, 0x4C000, &error);
        if (cases[i].message == NULL) {
            EXPECT(status == 0);
            EXPECT(memcmp(image, cases[i].bytes, sizeof image) == 0);
            EXPECT(is_untouched(&error));
        } else {
            /* After a failure the image is compared with its starting bytes, so a field that was
               partly written before the error would show. */
            static const uint8_t unchanged[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            EXPECT(status != 0);
            EXPECT(memcmp(image, unchanged, sizeof image) == 0);
            expect_message(&error, cases[i].message, __LINE__);
        }
        /* Without an error to fill, the call gives the same status and bytes. */
        uint8_t again[8];
        memset(again, 0xFF, sizeof again);
        /* Both sides are reduced to "is it 0" before they are compared, so the test asks for the
           same verdict and not the same nonzero number. */
        EXPECT((quarlin_apply_relocation(again, sizeof again, cases[i].offset, cases[i].type,
                                         cases[i].value, 0x4C000, NULL) == 0) == (status == 0));
        EXPECT(memcmp(again, image, sizeof image) == 0);
    }
}

static void applies_a_list_or_nothing(void) {
    uint8_t image[12] = {0};
    /* Three fields of different widths, stored with the low byte first: type 4 fills 4 bytes, type
       2 fills 2, and type 17 puts its 21 bits into FF FF 1F. Bytes 6 and 7 belong to no entry and
       must stay 0. */
    const quarlin_relocation list[] = {
        {0, 4, 0xDDCCBBAA},
        {4, 2, 0x1234},
        {8, 17, 0x1FFFFF},
    };
    /* 77 is no index of this list, so it shows that success leaves the output alone. */
    size_t failed_index = 77;
    quarlin_error error = untouched_error();
    EXPECT(quarlin_apply_relocations(image, sizeof image, list, 3, 0, &failed_index, &error) == 0);
    const uint8_t expected[12] = {0xAA, 0xBB, 0xCC, 0xDD, 0x34, 0x12, 0, 0, 0xFF, 0xFF, 0x1F, 0};
    EXPECT(memcmp(image, expected, sizeof image) == 0);
    EXPECT(failed_index == 77);
    EXPECT(is_untouched(&error));

    /* Entry 2 of 4 fails: nothing is applied, not even entries 0 and 1. */
    uint8_t fresh[12] = {0};
    /* Entry 2 needs bytes 10 to 13 of a 12-byte image. Entry 3 has an unknown type and would fail
       too, but the first failure in list order is the one reported. */
    const quarlin_relocation failing[] = {
        {0, 4, 1},
        {4, 2, 2},
        {10, 4, 3},
        {0, 12, 0},
    };
    EXPECT(quarlin_apply_relocations(fresh, sizeof fresh, failing, 4, 0, &failed_index, &error) !=
           0);
    EXPECT(failed_index == 2);
    expect_message(&error, "relocation outside section", __LINE__);
    const uint8_t zeros[12] = {0};
    EXPECT(memcmp(fresh, zeros, sizeof fresh) == 0);
    /* The index and the error are both optional: without them the list is still refused as a
       whole. */
    EXPECT(quarlin_apply_relocations(fresh, sizeof fresh, failing, 4, 0, NULL, NULL) != 0);
    EXPECT(memcmp(fresh, zeros, sizeof fresh) == 0);

    /* The index counts from the start of the list the call was given. */
    EXPECT(quarlin_apply_relocations(fresh, sizeof fresh, failing + 3, 1, 0, &failed_index,
                                     &error) != 0);
    /* The call was handed the tail of the array, so its first entry is index 0 although it is
       entry 3 of `failing`. */
    EXPECT(failed_index == 0);
    expect_message(&error, "unknown Dazodavu relocation 12", __LINE__);
}

/* read_field gives back what apply_relocation wrote, and fails like it. */
static void reads_fields_back(void) {
    /* Several values fill their field completely, so that a lost bit would show: type 7 holds 18
       bits in units of 4, hence 0xFFFFC. Type 9 counts from the base, so its largest value is
       0x4C000 + 0x3FFFC = 0x8BFFC. */
    static const struct {
        uint32_t type;
        uint64_t value;
    } fields[] = {
        {1, 0xAB},     {2, 0xBEEF},    {3, 0xABCDE},   {4, 0xDEADBEEF}, {5, UINT64_MAX},
        {6, 0x50000},  {7, 0xFFFFC},   {8, 0x1FFFFC},  {9, 0x8BFFC},    {14, 0x7FFF8},
        {15, 0xFFFF0}, {16, 0x1FFFE0}, {17, 0x1FFFFF}, {0, 0},
    };
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
        uint8_t image[8];
        /* The bytes around the field are not zero, so a read that failed to mask out foreign bits
           would give a different value. */
        memset(image, 0xA5, sizeof image);
        /* Starts at 1 so that the row for type 0, which reads back 0, shows that the result was
           really written. */
        uint64_t value = 1;
        quarlin_error error = untouched_error();
        EXPECT(quarlin_apply_relocation(image, sizeof image, 0, fields[i].type, fields[i].value,
                                        0x4C000, &error) == 0);
        EXPECT(quarlin_read_field(image, sizeof image, 0, fields[i].type, 0x4C000, &value,
                                  &error) == 0);
        EXPECT(value == fields[i].value);
        EXPECT(is_untouched(&error));
    }

    const uint8_t word[4] = {0x00, 0xF0, 0xF1, 0xFF};
    uint64_t value = 1;
    quarlin_error error = untouched_error();
    /* Type 0 has no field, so it can be read from an empty image; it still sets the result to 0. */
    EXPECT(quarlin_read_field(NULL, 0, 0, 0, 0, &value, &error) == 0 && value == 0);
    value = 1;
    /* A failed read must leave the result as it was, which is why the value is compared with 1 in
       the same expectation. */
    EXPECT(quarlin_read_field(word, sizeof word, 0, 18, 0, &value, &error) != 0 && value == 1);
    expect_message(&error, "unknown Dazodavu relocation 18", __LINE__);
    /* Offset 4 is the end of the 4-byte image, and even a 1-byte field no longer fits there. */
    EXPECT(quarlin_read_field(word, sizeof word, 4, 1, 0, &value, &error) != 0 && value == 1);
    expect_message(&error, "relocation outside section", __LINE__);
    /* Everything but the result pointer is in order here, so the error can come from nothing else. */
    EXPECT(quarlin_read_field(word, sizeof word, 0, 9, 0x4C000, NULL, &error) != 0);
    expect_message(&error, "null result pointer", __LINE__);
    /* The image is refused although type 0 would not read from it: a NULL image may only have size
       0. */
    EXPECT(quarlin_read_field(NULL, 4, 0, 0, 0, &value, &error) != 0);
    expect_message(&error, "null image with nonzero size", __LINE__);
}

static void reads_writes_and_aligns(void) {
    /* Read with the low byte first, the two halves give 0xFFF0F000 and 0x04030201. */
    uint8_t image[8] = {0x00, 0xF0, 0xF0, 0xFF, 1, 2, 3, 4};
    uint32_t word = 5;
    quarlin_error error = untouched_error();
    EXPECT(quarlin_read_u32(image, sizeof image, 0, &word, &error) == 0 && word == 0xFFF0F000u);
    EXPECT(quarlin_read_u32(image, sizeof image, 4, &word, &error) == 0 && word == 0x04030201u);
    EXPECT(is_untouched(&error));
    word = 5;
    /* Bytes 5 to 8 would be needed and the last one is 7. The old value of 5 must survive. */
    EXPECT(quarlin_read_u32(image, sizeof image, 5, &word, &error) != 0 && word == 5);
    expect_message(&error, "relocation outside section", __LINE__);

    const uint8_t bytes[3] = {0xA1, 0xA2, 0xA3};
    error = untouched_error();
    /* The write ends exactly at the end of the image, 5 + 3 = 8, and leaves byte 4 alone. */
    EXPECT(quarlin_write(image, sizeof image, 5, bytes, 3, &error) == 0);
    EXPECT(image[4] == 1 && image[5] == 0xA1 && image[7] == 0xA3);
    EXPECT(is_untouched(&error));
    EXPECT(quarlin_write(image, sizeof image, 6, bytes, 3, &error) != 0);
    expect_message(&error, "relocation outside section", __LINE__);
    /* A write from offset 6 would have put A1 and A2 here. The earlier A2 and A3 remain, so the
       part that would have fitted was not written either. */
    EXPECT(image[6] == 0xA2 && image[7] == 0xA3);
    /* An empty write at the very end is allowed, with NULL bytes and without an error. */
    EXPECT(quarlin_write(image, sizeof image, 8, NULL, 0, NULL) == 0);

    /* UINT64_MAX with alignment 1 is already aligned, so no overflow arises, while
       0xFFFFFFFFFFFFFFF1 would round up to 2^64. UINT64_MAX with alignment 3 is refused for the
       alignment, although it is a multiple of 3. */
    static const struct {
        uint64_t value, alignment, aligned;
        const char* message;
    } aligns[] = {
        {17, 16, 32, NULL},
        {UINT64_MAX, 1, UINT64_MAX, NULL},
        {0xFFFFFFFFFFFFFFF1u, 16, 0, "alignment overflow"},
        {UINT64_MAX, 3, 0, "non-power-of-two section alignment"},
        {0, 0, 0, "non-power-of-two section alignment"},
    };
    for (size_t i = 0; i < sizeof aligns / sizeof aligns[0]; ++i) {
        /* 9 is the result of no row, so it shows that a failure leaves the output alone. */
        uint64_t aligned = 9;
        error = untouched_error();
        const int status = quarlin_align(aligns[i].value, aligns[i].alignment, &aligned, &error);
        if (aligns[i].message == NULL) {
            EXPECT(status == 0 && aligned == aligns[i].aligned && is_untouched(&error));
        } else {
            EXPECT(status != 0 && aligned == 9);
            expect_message(&error, aligns[i].message, __LINE__);
        }
    }

    /* Addresses have 32 bits but alignments have 64: address 0 is a multiple even of 2^63.
       Rounding 0xFFFFFFF1 up to 16 gives 2^32, which fits in 64 bits but not in an address, hence
       a message of its own. */
    static const struct {
        uint32_t address;
        uint64_t alignment;
        uint32_t aligned;
        const char* message;
    } addresses[] = {
        {311516, 16, 311520, NULL},
        {0, (uint64_t)1 << 63, 0, NULL},
        {0xFFFFFFF1u, 16, 0, "aligned address overflow"},
        {1, 12, 0, "non-power-of-two section alignment"},
    };
    for (size_t i = 0; i < sizeof addresses / sizeof addresses[0]; ++i) {
        uint32_t aligned = 9;
        error = untouched_error();
        const int status =
            quarlin_align_address(addresses[i].address, addresses[i].alignment, &aligned, &error);
        if (addresses[i].message == NULL) {
            EXPECT(status == 0 && aligned == addresses[i].aligned && is_untouched(&error));
        } else {
            EXPECT(status != 0 && aligned == 9);
            expect_message(&error, addresses[i].message, __LINE__);
        }
    }
}

/* NULL with a size of 0 is an empty buffer; NULL where there must be something is an error. */
static void null_pointers(void) {
    quarlin_error error = untouched_error();
    /* Type 0 touches no bytes, so an empty image is enough for it. Type 4 in the next call needs 4
       bytes and fails as an ordinary bounds error, not as a NULL error. */
    EXPECT(quarlin_apply_relocation(NULL, 0, 0, 0, 0, 0, &error) == 0);
    EXPECT(quarlin_apply_relocation(NULL, 0, 0, 4, 0, 0, &error) != 0);
    expect_message(&error, "relocation outside section", __LINE__);
    EXPECT(quarlin_apply_relocation(NULL, 4, 0, 4, 0, 0, &error) != 0);
    expect_message(&error, "null image with nonzero size", __LINE__);

    size_t failed_index = 77;
    error = untouched_error();
    /* An empty list over an empty image is a success that leaves both outputs alone, even with two
       NULL pointers. */
    EXPECT(quarlin_apply_relocations(NULL, 0, NULL, 0, 0, &failed_index, &error) == 0);
    EXPECT(is_untouched(&error));
    uint8_t image[4] = {0};
    EXPECT(quarlin_apply_relocations(image, 4, NULL, 2, 0, &failed_index, &error) != 0);
    expect_message(&error, "null list with nonzero count", __LINE__);
    /* An entry of type 0 would succeed on its own, so the refusal below is due to the image
       pointer. */
    const quarlin_relocation none = {0, 0, 0};
    EXPECT(quarlin_apply_relocations(NULL, 4, &none, 1, 0, &failed_index, &error) != 0);
    expect_message(&error, "null image with nonzero size", __LINE__);
    /* A refused argument is not the fault of an entry, so the index still has its first value
       after all three calls. */
    EXPECT(failed_index == 77);

    EXPECT(quarlin_write(image, 4, 0, NULL, 1, &error) != 0);
    expect_message(&error, "null bytes with nonzero count", __LINE__);
    /* Writing 0 bytes does not excuse the image: NULL with size 1 is refused before the empty
       count matters. */
    EXPECT(quarlin_write(NULL, 1, 0, image, 0, &error) != 0);
    expect_message(&error, "null image with nonzero size", __LINE__);

    EXPECT(quarlin_read_u32(image, 4, 0, NULL, &error) != 0);
    expect_message(&error, "null result pointer", __LINE__);
    EXPECT(quarlin_align(1, 1, NULL, &error) != 0);
    expect_message(&error, "null result pointer", __LINE__);
    EXPECT(quarlin_align_address(1, 1, NULL, &error) != 0);
    expect_message(&error, "null result pointer", __LINE__);
}

/* Every failing entry, as a loop of single calls finds them, without an image. */
static void checks_lists_without_an_image(void) {
    /* Against 8 bytes, entries 0 and 4 succeed. Entry 1 would end at 10, entry 2 has an unknown
       type, entry 3 needs a 21st bit and entry 5 a ninth, so the expected indices are 1, 2, 3 and
       5. */
    const quarlin_relocation list[] = {
        {0, 4, 1}, {6, 4, 2}, {0, 12, 0}, {4, 3, 0x100000}, {0, 0, 0}, {7, 1, 0x100},
    };
    const size_t count = sizeof list / sizeof list[0];
    size_t expected[6];
    size_t expected_count = 0;
    quarlin_error first = untouched_error();
    /* Finds the expected failures by applying each entry to a fresh image. The list check further
       down must then agree with these single calls in its indices, its count and its first
       message. */
    for (size_t i = 0; i < count; ++i) {
        uint8_t image[8] = {0};
        /* Left uninitialized, because it is read only after a failed call, which fills it; a
           success goes on to the next entry. */
        quarlin_error error;
        quarlin_error single = untouched_error();
        if (quarlin_apply_relocation(image, sizeof image, list[i].offset, list[i].type,
                                     list[i].value, 0, &error) == 0)
            continue;
        /* The check without an image has to give the same message as the call that had one to
           write to. */
        EXPECT(quarlin_check_relocation(sizeof image, list[i].offset, list[i].type, list[i].value,
                                        0, &single) != 0);
        expect_message(&single, error.message, __LINE__);
        if (expected_count == 0) first = error;
        expected[expected_count++] = i;
    }
    EXPECT(expected_count == 4);
    expect_message(&first, "relocation outside section", __LINE__);
    /* The capacities go from none to one more than the 4 failures, and the array has 6 elements,
       so at least one lies past the capacity each time. */
    for (size_t capacity = 0; capacity <= 5; ++capacity) {
        size_t failed[6] = {77, 77, 77, 77, 77, 77};
        size_t failed_count = 77;
        quarlin_error error = untouched_error();
        EXPECT(quarlin_check_relocations(8, list, count, 0, capacity == 0 ? NULL : failed, capacity,
                                         &failed_count, &error) != 0);
        EXPECT(failed_count == expected_count);
        /* At capacity 2 the array holds 1, 2 and then four times 77, while the count is still 4. */
        for (size_t i = 0; i < 6; ++i)
            EXPECT(failed[i] == (i < capacity && i < expected_count ? expected[i] : 77));
        expect_message(&error, first.message, __LINE__);
    }
    size_t failed_count = 77;
    quarlin_error error = untouched_error();
    /* The count of entries limits the check: the first two include failing entry 1, and the first
       one alone is fine and sets the failed count to 0. */
    EXPECT(quarlin_check_relocations(8, list, 2, 0, NULL, 0, &failed_count, &error) != 0);
    EXPECT(quarlin_check_relocations(8, list, 1, 0, NULL, 0, &failed_count, &error) == 0);
    EXPECT(failed_count == 0);
    EXPECT(quarlin_check_relocation(8, 0, 4, 1, 0, &error) == 0);
}

/* The types' names and fields, and the library's version, as a C caller reads them. */
static void describes_the_types(void) {
    struct quarlin_relocation_info info;
    EXPECT(quarlin_relocation_info(9, &info) == 0);
    EXPECT(info.type == 9 && strcmp(info.name, "Run") == 0 && info.width == 4);
    /* The numbers hang together: the mask has 16 bits set, so the largest stored number is 0xFFFF,
       and times the scale of 4 this is 0x3FFFC. As the type is relative to the image, this limit
       is a distance from the base. */
    EXPECT(info.mask == 0x000F0FFFu && info.scale == 4 && info.image_relative == 1);
    EXPECT(info.max_value == 0x3FFFCu);
    /* An unknown type must not change the struct, so it still describes type 9. */
    EXPECT(quarlin_relocation_info(12, &info) != 0 && info.type == 9);
    EXPECT(quarlin_relocation_info(5, NULL) != 0);
    uint32_t type = 77;
    /* Names have to match exactly, including case: "field21" in a later call is refused and leaves
       the type at 77. */
    EXPECT(quarlin_relocation_kind("Field21", &type) == 0 && type == 17);
    type = 77;
    EXPECT(quarlin_relocation_kind("field21", &type) != 0 && type == 77);
    EXPECT(quarlin_relocation_kind(NULL, &type) != 0 && type == 77);
    EXPECT(quarlin_relocation_kind("", &type) != 0 && type == 77);
    EXPECT(quarlin_relocation_kind("Run", NULL) != 0);
    /* quarlin.h alone gives the version macros, and they agree with one another. */
    char version[32];
    /* The three numbers are joined and compared with the string macro, so a version change that
       misses one of them is caught. */
    snprintf(version, sizeof version, "%d.%d.%d", QUARLIN_VERSION_MAJOR, QUARLIN_VERSION_MINOR,
             QUARLIN_VERSION_PATCH);
    EXPECT(strcmp(version, QUARLIN_VERSION_STRING) == 0);
    /* Compares the header this test was compiled with to the library it runs against. */
    EXPECT(strcmp(quarlin_version(), QUARLIN_VERSION_STRING) == 0);
}

/* Sizes no buffer can have are refused before a byte is read or written. The image lies 64 bytes
   into a real buffer and the list is 2 entries long, so a call that went on past the sizes would
   read or write outside them; a "high" buffer starts 64 bytes below the top of the address space.
   A size at the limit passes on to the call's own tests. */
enum call {
    APPLY,
    APPLY_LIST,
    CHECK_LIST,
    READ_FIELD,
    READ_U8,
    READ_U16,
    READ_U32,
    READ_U64,
    WRITE
};

/* Gives the functions under test one signature, so that impossible_sizes can drive them from a
   table. Results of other widths go to local variables first and are passed on through *value or
   *failed_index if they changed. */
static int call_with(enum call call, uint8_t* image, size_t size, size_t offset,
                     const quarlin_relocation* list, const uint8_t* bytes, size_t count,
                     size_t* failed_index, uint64_t* value, quarlin_error* error) {
    uint8_t byte = 0;
    uint16_t half = 0;
    uint32_t word = 0;
    size_t failed[2] = {77, 77};
    size_t failed_count = 77;
    /* The answer when `call` matches no case; the cases of the switch set or return their own. */
    int status = 1;
    switch (call) {
        case APPLY:
            /* Type 5 writes 8 bytes, and the value 1 differs from the caller's 0x5A pattern, so a
               write into the buffer is noticed. */
            return quarlin_apply_relocation(image, size, offset, 5, 1, 0, error);
        case APPLY_LIST:
            return quarlin_apply_relocations(image, size, list, count, 0, failed_index, error);
        case CHECK_LIST:
            /* A refusal counts no failure: *failed_count is 0. */
            status =
                quarlin_check_relocations(size, list, count, 0, failed, 2, &failed_count, error);
            if (failed_count != 0) *failed_index = failed_count;
            /* An index stored in failed[0] replaces the caller's 77, which makes it visible there. */
            if (failed[0] != 77 || failed[1] != 77) *value = failed[0];
            return status;
        case READ_FIELD:
            return quarlin_read_field(image, size, offset, 5, 0, value, error);
        case READ_U8:
            status = quarlin_read_u8(image, size, offset, &byte, error);
            /* The local variables start at 0 and the caller's buffer holds 0x5A, so a byte that
               was read from it after all is passed on as 0x5A and breaks the caller's check. */
            if (byte != 0) *value = byte;
            return status;
        case READ_U16:
            status = quarlin_read_u16(image, size, offset, &half, error);
            if (half != 0) *value = half;
            return status;
        case READ_U32:
            status = quarlin_read_u32(image, size, offset, &word, error);
            if (word != 0) *value = word;
            return status;
        case READ_U64:
            return quarlin_read_u64(image, size, offset, value, error);
        case WRITE:
            return quarlin_write(image, size, offset, bytes, count, error);
    }
    return status;
}

static void impossible_sizes(void) {
    /* The cast comes first: PTRDIFF_MAX + 1 would overflow in signed arithmetic, but it is an
       ordinary size_t. */
    const size_t above = (size_t)PTRDIFF_MAX + 1;
    /* SIZE_MAX / entry is the largest count whose bytes still fit in a size_t, and one more makes
       the product wrap. The rows on both sides of that limit expect different messages. */
    const size_t entry = sizeof(quarlin_relocation);
    const char* const image_above = "image size above PTRDIFF_MAX";
    const char* const image_past = "image ends past the end of the address space";
    const char* const list_wraps = "list count too large: its bytes overflow size_t";
    const char* const list_above = "list bytes above PTRDIFF_MAX";
    const char* const outside = "relocation outside section";
    /* In the "refused first" row both the size and the count are impossible, and the image's
       message must win. The rows at a limit are accepted as sizes and then fail the bounds test,
       for example 63 bytes at the top with an 8-byte field at offset 56. */
    const struct {
        const char* what;
        enum call call;
        int high_image, high_list;
        size_t size, offset, count;
        const char* message;
    } cases[] = {
        {"an image size past the address space", APPLY, 0, 0, SIZE_MAX, SIZE_MAX - 63, 0,
         image_above},
        {"an image size of PTRDIFF_MAX + 1", APPLY, 0, 0, above, SIZE_MAX - 63, 0, image_above},
        {"an image size of PTRDIFF_MAX", APPLY, 0, 0, PTRDIFF_MAX, SIZE_MAX - 63, 0, outside},
        {"an image whose end wraps", APPLY, 1, 0, 64, 0, 0, image_past},
        {"an image that ends at the top", APPLY, 1, 0, 63, 56, 0, outside},
        {"a list count whose bytes wrap", APPLY_LIST, 0, 0, 8, 0, SIZE_MAX, list_wraps},
        {"the least count whose bytes wrap", APPLY_LIST, 0, 0, 8, 0, SIZE_MAX / entry + 1,
         list_wraps},
        {"the largest count whose bytes fit", APPLY_LIST, 0, 0, 8, 0, SIZE_MAX / entry, list_above},
        {"a list of PTRDIFF_MAX + 1 bytes", APPLY_LIST, 0, 0, 8, 0, above / entry + 1, list_above},
        {"a list whose end wraps", APPLY_LIST, 0, 1, 8, 0, 3,
         "list ends past the end of the address space"},
        {"the image is refused first", APPLY_LIST, 0, 0, SIZE_MAX, 0, SIZE_MAX, image_above},
        {"check_relocations, a count whose bytes wrap", CHECK_LIST, 0, 0, 8, 0,
         SIZE_MAX / entry + 1, list_wraps},
        {"check_relocations, a list of PTRDIFF_MAX + 1 bytes", CHECK_LIST, 0, 0, 8, 0,
         above / entry + 1, list_above},
        {"check_relocations, a list whose end wraps", CHECK_LIST, 0, 1, 8, 0, 3,
         "list ends past the end of the address space"},
        {"read_u8", READ_U8, 0, 0, SIZE_MAX, SIZE_MAX - 63, 0, image_above},
        {"read_u16 at the top", READ_U16, 1, 0, 64, 0, 0, image_past},
        {"read_u64", READ_U64, 0, 0, above, SIZE_MAX - 63, 0, image_above},
        {"read_field", READ_FIELD, 0, 0, SIZE_MAX, SIZE_MAX - 63, 0, image_above},
        {"read_field at the top", READ_FIELD, 1, 0, 64, 0, 0, image_past},
        {"read_u32", READ_U32, 0, 0, above, SIZE_MAX - 63, 0, image_above},
        {"write, the image", WRITE, 0, 0, SIZE_MAX, SIZE_MAX - 63, 4, image_above},
        {"write, the bytes", WRITE, 0, 0, 8, 0, above, "bytes count above PTRDIFF_MAX"},
        {"write, bytes whose end wraps", WRITE, 0, 1, 8, 0, 65,
         "bytes end past the end of the address space"},
    };
    /* These addresses are made up and must never be dereferenced. From here 63 bytes end exactly
       at UINTPTR_MAX, while the end of 64 wraps around to 0. */
    uint8_t* const high_image = (uint8_t*)(UINTPTR_MAX - 63);
    const quarlin_relocation* const high_list = (const quarlin_relocation*)(UINTPTR_MAX - 63);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        uint8_t buffer[72];
        memset(buffer, 0x5A, sizeof buffer);
        const quarlin_relocation list[2] = {{0, 4, 1}, {4, 4, 2}};
        size_t failed_index = 77;
        uint64_t value = 77;
        quarlin_error error = untouched_error();
        /* The offset SIZE_MAX - 63 equals -64 once pointer arithmetic wraps, so image + offset
           would be the start of `buffer`. A call that accepted the size would therefore hit bytes
           that are compared below. */
        uint8_t* const image = cases[i].high_image ? high_image : buffer + 64;
        const quarlin_relocation* const entries = cases[i].high_list ? high_list : list;
        /* For the write rows the high_list flag moves the source bytes, since those calls take no
           list. */
        const uint8_t* const bytes = cases[i].high_list ? (const uint8_t*)high_list : buffer;
        const int status = call_with(cases[i].call, image, cases[i].size, cases[i].offset, entries,
                                     bytes, cases[i].count, &failed_index, &value, &error);
        /* Collects all traces a call could leave: both outputs and the 72 bytes of the buffer. */
        int unchanged = failed_index == 77 && value == 77;
        for (size_t b = 0; b < sizeof buffer; ++b) unchanged = unchanged && buffer[b] == 0x5A;
        /* The expectations below report the same line for each row, so the name of the case is
           printed first to tell the rows apart. */
        if (status == 0 || !unchanged) fprintf(stderr, "case: %s\n", cases[i].what);
        EXPECT(status != 0);
        EXPECT(unchanged);
        expect_message(&error, cases[i].message, __LINE__);
    }
}

/* Counts the calls and keeps the last message. */
struct seen {
    size_t calls;
    size_t last_index;
    /* A copy of the text and not a pointer to the error, so it can be compared after the walk has
       ended; snprintf cuts off what does not fit. */
    char last[128];
};
static int count_failure(void* context, size_t index, const quarlin_error* error) {
    struct seen* seen = context;
    ++seen->calls;
    seen->last_index = index;
    snprintf(seen->last, sizeof seen->last, "%s", error->message);
    /* 0 means go on, so the walk reaches the end of the list and the count covers all failures. */
    return 0;
}

/* A REL list and the reasons for its failures, as a C linker prints them. */
static void rel_lists_and_reasons(void) {
    /* The addends are in the image: 0x10 in the first word and all ones in the last 8 bytes. Entry
       0 gives 0x100 + 0x10 = 0x110. Entry 1 adds 1 to 2^64 - 1, which overflows even the 8-byte
       field. */
    uint8_t image[16] = {0x10, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const quarlin_relocation list[] = {{0, 4, 0x100}, {8, 5, 1}};
    const char* const overflow = "relocation value 0x1 plus addend 0xffffffffffffffff overflows";
    size_t failed_index = 99;
    quarlin_error error = untouched_error();
    EXPECT(quarlin_apply_rel_relocations(image, 16, list, 2, 0, &failed_index, &error) != 0);
    /* Entry 0 alone would have set byte 1 to 0x01. It is still 0, so the failure of entry 1 kept
       the whole list from being applied. */
    EXPECT(failed_index == 1 && image[0] == 0x10 && image[1] == 0);
    expect_message(&error, overflow, __LINE__);
    /* With a count of 1 the failing entry is left out, and the word becomes 0x110, stored as 10
       01. From here on the first addend is 0x110, and entry 0 still fits in the checks below. */
    EXPECT(quarlin_apply_rel_relocations(image, 16, list, 1, 0, NULL, NULL) == 0);
    EXPECT(image[0] == 0x10 && image[1] == 0x01);

    size_t failed[2] = {7, 7}, failed_count = 0;
    EXPECT(quarlin_check_rel_relocations(image, 16, list, 2, 0, failed, 2, &failed_count, NULL) !=
           0);
    /* One index is stored, and the second element keeps its 7 because there was no second failure. */
    EXPECT(failed_count == 1 && failed[0] == 1 && failed[1] == 7);

    struct seen seen = {0, 0, ""};
    EXPECT(quarlin_each_rel_failure(image, 16, list, 2, 0, count_failure, &seen, NULL) == 0);
    EXPECT(seen.calls == 1 && seen.last_index == 1 && strcmp(seen.last, overflow) == 0);

    struct quarlin_relocation_failure why = {0, 0, 0, 0};
    /* 0x100000 is above the largest value of type 7, 0xFFFFC, and the struct carries the limits
       that the message further down prints. The 1 means that a reason was found, unlike the 0 of a
       successful apply. */
    EXPECT(quarlin_diagnose_relocation(64, 16, 7, 0x100000, 0, &why) == 1);
    EXPECT(why.reason == QUARLIN_FAILURE_OUT_OF_RANGE && why.min_value == 0);
    EXPECT(why.max_value == 0xFFFFCu && why.alignment == 4);
    /* This relocation is valid, as 0x100 is in range and a multiple of 4, so the -1 is due to the
       missing struct. */
    EXPECT(quarlin_diagnose_relocation(64, 16, 7, 0x100, 0, NULL) == -1);
    char line[100];
    const char* const range =
        "Field18Scaled4 at offset 0x10: value 0x100000 is not in [0x0, 0xffffc]";
    /* The return value is the length without the NUL, as with snprintf, and so it equals strlen of
       the expected line. */
    EXPECT(quarlin_describe_relocation_failure(64, 16, 7, 0x100000, 0, line, sizeof line) ==
           (int)strlen(range));
    EXPECT(strcmp(line, range) == 0);
    /* A buffer of 0 bytes learns only the length. */
    const char* const rel_line =
        "Abs64 at offset 0x8: value 0x1 plus addend 0xffffffffffffffff overflows";
    EXPECT(quarlin_describe_rel_relocation_failure(image, 16, 8, 5, 1, 0, NULL, 0) ==
           (int)strlen(rel_line));
    EXPECT(quarlin_describe_rel_relocation_failure(image, 16, 8, 5, 1, 0, line, sizeof line) ==
           (int)strlen(rel_line));
    EXPECT(strcmp(line, rel_line) == 0);
}

int main(void) {
    /* The order is free: each test builds its own buffers, and they share nothing but the count of
       failures. */
    applies_single_relocations();
    applies_a_list_or_nothing();
    reads_fields_back();
    reads_writes_and_aligns();
    null_pointers();
    impossible_sizes();
    checks_lists_without_an_image();
    describes_the_types();
    rel_lists_and_reasons();
    /* A nonzero exit status is how a test runner learns of failures, so the "ok" line is printed
       only when there were none. */
    if (failures != 0) {
        fprintf(stderr, "%d expectation(s) failed\n", failures);
        return 1;
    }
    puts("c_api_test: ok");
    return 0;
}
