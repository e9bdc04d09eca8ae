#!/usr/bin/env python3
"""Checks value_text_dump against Python's repr() of the widened reading.

Python's repr(float) is an independent implementation of the same rule:
shortest round-trip digits (nearest among equally short), fixed notation for
decimal exponents -4 <= x < 16 with at least one fraction digit, otherwise
scientific with a signed exponent of at least two digits, and "nan", "inf",
"-inf", "-0.0".

  value_text_oracle.py DUMP --random N [--seed S]   special classes + N random patterns
  value_text_oracle.py DUMP --exhaustive [--jobs J] all 2^32 patterns
"""

import argparse
import array
import multiprocessing
import random
import struct
import subprocess
import sys
import time

MAX_REPORTED = 10


def float_bits(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


def special_patterns():
    """Every class of 32-bit value, both signs, and the notation boundaries."""
    positive = set()
    positive.update([0x00000000, 0x00000001, 0x007FFFFF, 0x00800000, 0x7F7FFFFF])
    positive.update([0x7F800000])  # infinity
    positive.update([0x7F800001, 0x7FA5A5A5, 0x7FBFFFFF, 0x7FC00000, 0x7FC00001, 0x7FFFFFFF])
    # Subnormal powers of two and their neighbours.
    for shift in range(23):
        positive.update([(1 << shift) - 1, 1 << shift, (1 << shift) + 1])
    # Every binary exponent: its smallest and largest significand, and next to them.
    for exponent in range(1, 255):
        base = exponent << 23
        positive.update([base, base + 1, base + 0x3FFFFF, base + 0x400000, base + 0x7FFFFE,
                         base + 0x7FFFFF])
    # The float nearest each power of ten, with 16 neighbours on either side:
    # this covers both edges of fixed notation (1e-4 and 1e16).
    for power in range(-45, 39):
        nearest = float_bits(float(f"1e{power}"))
        positive.update(range(max(0, nearest - 16), min(0x7F800000, nearest + 17)))
    # Small integers and simple fractions, the everyday readings.
    for whole in range(0, 2001):
        for value in (whole, whole / 2, whole / 4, whole / 10, whole / 100):
            positive.add(float_bits(value))
    # Every combination of sign, exponent and the top 7 significand bits.
    positive.update(top << 16 for top in range(0x8000))
    patterns = sorted(positive)
    return patterns + [bits | 0x80000000 for bits in patterns]


def run_dump(dump, args, stdin_bytes=None):
    result = subprocess.run([dump, *args], input=stdin_bytes, stdout=subprocess.PIPE, check=True)
    return result.stdout


def expected_text(floats):
    """The oracle's lines for a sequence of widened readings."""
    return ("\n".join(map(repr, floats)) + "\n").encode("ascii") if floats else b""


def mismatches(patterns, floats, actual):
    """Up to MAX_REPORTED (pattern, expected, actual) triples, and the count."""
    actual_lines = actual.decode("ascii", "replace").split("\n")[:-1]
    found = []
    count = abs(len(actual_lines) - len(floats))
    for bits, value, line in zip(patterns, floats, actual_lines):
        if repr(value) != line:
            count += 1
            if len(found) < MAX_REPORTED:
                found.append((bits, repr(value), line))
    return found, count


def check(patterns, floats, actual):
    if expected_text(floats) == actual:
        return 0
    found, count = mismatches(patterns, floats, actual)
    for bits, want, got in found:
        print(f"0x{bits:08x}: expected {want!r}, got {got!r}", file=sys.stderr)
    return max(count, 1)


def check_random(dump, count, seed):
    rng = random.Random(seed)
    patterns = special_patterns() + [rng.getrandbits(32) for _ in range(count)]
    packed = struct.pack(f"<{len(patterns)}I", *patterns)
    floats = struct.unpack(f"<{len(patterns)}f", packed)
    bad = check(patterns, floats, run_dump(dump, [], packed))
    print(f"{len(patterns)} patterns ({len(patterns) - count} special, {count} random, "
          f"seed {seed}): {bad} mismatches")
    return bad


def check_range(job):
    dump, first, count = job
    patterns = array.array("I", range(first, first + count))
    floats = array.array("f", patterns.tobytes()).tolist()
    return first, check(patterns, floats, run_dump(dump, ["--range", str(first), str(count)]))


def check_exhaustive(dump, jobs, chunk_bits):
    assert array.array("I").itemsize == 4 and array.array("f").itemsize == 4
    chunk = 1 << chunk_bits
    work = [(dump, first, chunk) for first in range(0, 1 << 32, chunk)]
    started = time.monotonic()
    bad = 0
    with multiprocessing.Pool(jobs) as pool:
        for done, (first, chunk_bad) in enumerate(pool.imap_unordered(check_range, work), 1):
            bad += chunk_bad
            if done % 64 == 0 or chunk_bad:
                print(f"{done}/{len(work)} chunks, {bad} mismatches, "
                      f"{time.monotonic() - started:.0f} s", flush=True)
    print(f"all 2^32 patterns: {bad} mismatches in {time.monotonic() - started:.0f} s")
    return bad


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("dump", help="path of value_text_dump")
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--random", type=int, metavar="N", help="check N random patterns")
    mode.add_argument("--exhaustive", action="store_true", help="check all 2^32 patterns")
    parser.add_argument("--seed", type=int, default=20240611)
    parser.add_argument("--jobs", type=int, default=multiprocessing.cpu_count())
    parser.add_argument("--chunk-bits", type=int, default=22)
    args = parser.parse_args()
    if args.exhaustive:
        bad = check_exhaustive(args.dump, args.jobs, args.chunk_bits)
    else:
        bad = check_random(args.dump, args.random, args.seed)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
