#!/usr/bin/env python3
"""Writes the trust database fixtures byte by byte with struct, apart from
the program's own encoder:

  small.tdb         a new database after the steps of the record test
                    (four trust records, three sharing one index slot, one
                    valid record)
  v2.tdb            a version-2 file with two owner-trust entries that have
                    their key record, one whose key record is missing and
                    one with owner trust 0
  v2-converted.tdb  what converting v2.tdb gives

The creation time of the version records (bytes 12-15) is written as 0;
the tests mask it. Run from this directory: python3 make_tdbio_fixtures.py
"""
import struct

REC = 40


def record(fields):
    b = bytearray(REC)
    for off, fmt, val in fields:
        if not isinstance(val, tuple):
            val = (val,)
        struct.pack_into(fmt, b, off, *val)
    return bytes(b)


def version(hash_table, next_check=0, first_free=0, m=3, c=1, d=5, tm=1):
    return record([(0, ">B3sBBBBB", (1, b"ovk", 3, m, c, d, tm)),
                   (12, ">II", (0, next_check)), (28, ">I", first_free),
                   (36, ">I", hash_table)])


def htbl(slots):
    assert len(slots) == 9
    return record([(0, ">B", 10), (2, ">9I", tuple(slots))])


def hlst(nxt, slots):
    slots = list(slots) + [0] * (6 - len(slots))
    return record([(0, ">B", 11), (2, ">I", nxt), (6, ">6I", tuple(slots))])


def trust(fpr, ot, depth=0, min_ot=0, validlist=0):
    return record([(0, ">B", 12), (2, "20s", fpr), (22, ">BBB", (ot, depth, min_ot)),
                   (26, ">I", validlist)])


def valid(namehash, validity, nxt, full, marginal):
    return record([(0, ">B", 13), (2, "20s", namehash), (22, ">BI", (validity, nxt)),
                   (27, ">BB", (full, marginal))])


def table(first, entries):
    """29 hash table records from `first`: {fingerprint byte: record}."""
    slots = [[0] * 9 for _ in range(29)]
    for byte, rec in entries.items():
        slots[byte // 9][byte % 9] = rec
    return [htbl(s) for s in slots]


FPR_A = bytes([0x11]) + bytes(range(1, 20))
FPR_B = bytes([0x11]) + bytes(range(0xB1, 0xB1 + 19))
FPR_C = bytes([0x11]) + bytes(range(0xC1, 0xC1 + 19))
FPR_D = bytes([0xFF]) + bytes(range(0xD1, 0xD1 + 19))
NAMEHASH = bytes(range(100, 120))
FPR_F = bytes([0x20]) + bytes(range(0x41, 0x41 + 19))
FPR_G = bytes([0x21]) + bytes(range(0x61, 0x61 + 19))


def small():
    # 0 version, 1 A, 2-30 table, 31 B, 32 list of A B C, 33 C, 34 valid of
    # C, 35 D.
    recs = [version(hash_table=2), trust(FPR_A, 6)]
    recs += table(2, {0x11: 32, 0xFF: 35})
    recs += [trust(FPR_B, 4), hlst(0, [1, 31, 33]), trust(FPR_C, 5, validlist=34),
             valid(NAMEHASH, 5, 0, 2, 1), trust(FPR_D, 3)]
    return b"".join(recs)


def v2():
    old = record
    recs = [old([(0, ">B3sB", (1, b"ovk", 2))]),
            old([(0, ">B", 3), (20, "20s", FPR_F)]),
            old([(0, ">B", 2), (6, ">I", 1), (18, ">B", 5)]),
            old([(0, ">B", 2), (6, ">I", 9), (18, ">B", 6)]),
            old([(0, ">B", 2), (6, ">I", 1), (18, ">B", 0)]),
            old([(0, ">B", 3), (20, "20s", FPR_G)]),
            old([(0, ">B", 2), (6, ">I", 5), (18, ">B", 4)])]
    return b"".join(recs)


def v2_converted():
    # 0 version (due at once), 1-29 table, 30 F, 31 G.
    recs = [version(hash_table=1, next_check=1)]
    recs += table(1, {0x20: 30, 0x21: 31})
    recs += [trust(FPR_F, 5), trust(FPR_G, 4)]
    return b"".join(recs)


for name, data in (("small.tdb", small()), ("v2.tdb", v2()),
                   ("v2-converted.tdb", v2_converted())):
    with open(name, "wb") as f:
        f.write(data)
