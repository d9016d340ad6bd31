#!/usr/bin/env python3
"""The Python package's cost over the C API: apply_relocations on 1,000,000 valid entries of
mixed types over a 64 KiB image, packed 24-byte entries, through the package and through the C
function called straight from ctypes, by turns in one process on the same buffers; then a list
of Relocation tuples through the package and a Python loop of single calls, so that users see
what to pick. Prints ns per entry (the median of the rounds) and the ratios.

Usage: PYTHONPATH=<the package's directory> bench/python_bench.py [ROUNDS]
"""

import ctypes
import random
import statistics
import struct
import sys
import time

import quarlin

ENTRIES = 1_000_000
IMAGE = 64 * 1024
BASE = 0x4C000
# (type, the values it accepts here, field width)
TYPES = [(1, 0xFF, 1), (2, 0xFFFF, 2), (3, 2**20 - 1, 4), (4, 2**32 - 1, 4), (5, 2**64 - 1, 8),
         (17, 2**21 - 1, 4)]


def make_list(rng, count):
    entries = []
    for _ in range(count):
        kind, top, width = rng.choice(TYPES)
        entries.append(quarlin.Relocation(rng.randrange(0, IMAGE - width + 1), kind,
                                          rng.randrange(0, top + 1)))
    return entries


def timed(call, entries):
    start = time.perf_counter_ns()
    call()
    return (time.perf_counter_ns() - start) / entries


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    rng = random.Random(1)
    entries = make_list(rng, ENTRIES)
    packed = bytearray(b"".join(struct.pack("@NIQ", *e) for e in entries))
    image = bytearray(IMAGE)
    c_list = (quarlin._capi.Relocation * ENTRIES).from_buffer(packed)
    c_image = (ctypes.c_uint8 * IMAGE).from_buffer(image)
    failed, error = ctypes.c_size_t(), quarlin._capi.Error()

    def straight():
        status = quarlin._lib.quarlin_apply_relocations(c_image, IMAGE, c_list, ENTRIES, BASE,
                                                        ctypes.byref(failed), ctypes.byref(error))
        assert status == 0, error.message

    def package():
        quarlin.apply_relocations(image, packed, BASE)

    c_times, package_times = [], []
    for _ in range(rounds):
        c_times.append(timed(straight, ENTRIES))
        package_times.append(timed(package, ENTRIES))
    few = entries[:100_000]
    tuples = [timed(lambda: quarlin.apply_relocations(image, few, BASE), len(few))
              for _ in range(3)]

    def loop():
        for offset, kind, value in few:
            quarlin.apply_relocation(image, offset, kind, value, BASE)

    singles = [timed(loop, len(few)) for _ in range(3)]
    c, p = statistics.median(c_times), statistics.median(package_times)
    print(f"{ENTRIES} entries, mixed types, over {IMAGE // 1024} KiB; ns per entry, median of "
          f"{rounds} rounds taken by turns")
    print("| way | ns per entry | over the C call |")
    print("|---|---|---|")
    for name, ns in (("C function straight from ctypes, packed entries", c),
                     ("quarlin.apply_relocations, packed entries", p),
                     ("quarlin.apply_relocations, a list of Relocation",
                      statistics.median(tuples)),
                     ("a Python loop of quarlin.apply_relocation", statistics.median(singles))):
        print(f"| {name} | {ns:.2f} | {ns / c:.2f}x |")


if __name__ == "__main__":
    main()
