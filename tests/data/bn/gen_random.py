#!/usr/bin/env python3
"""Writes random.vec: randomized cases for the integer tests, with every
expected value computed by Python's own integers.

    python3 gen_random.py > random.vec

The seed is fixed, so the output is reproducible. Sizes are chosen around
the limb boundaries (32-bit limbs) and the Karatsuba threshold (16 limbs),
with unequal and odd sizes, and with limb patterns (all ones, lone top bits)
that stress carries and quotient corrections.
"""

import math
import random

rng = random.Random(20240521)
LIMB = 32


def h(x):
    return ("-0x%X" % -x) if x < 0 else ("0x%X" % x)


def patterned(bits):
    """A value of exactly `bits` bits, random or built from stress limbs."""
    if bits == 0:
        return 0
    kind = rng.randrange(6)
    if kind == 0:
        x = (1 << bits) - 1
    elif kind == 1:
        x = (1 << (bits - 1)) | rng.getrandbits(max(bits - 33, 0))
    elif kind == 2:
        limbs = [rng.choice([0, 1, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF])
                 for _ in range((bits + LIMB - 1) // LIMB)]
        x = sum(l << (LIMB * i) for i, l in enumerate(limbs))
        x &= (1 << bits) - 1
        x |= 1 << (bits - 1)
    else:
        x = rng.getrandbits(bits) | (1 << (bits - 1))
    return x


def signed(bits):
    x = patterned(bits)
    return -x if rng.random() < 0.5 else x


def limb_sizes():
    """Limb counts on both sides of the Karatsuba threshold."""
    return [1, 2, 3, 7, 15, 16, 17, 24, 31, 32, 33, 47, 64, 65]


def tdiv(a, b):
    q = abs(a) // abs(b)
    if (a < 0) != (b < 0):
        q = -q
    return q, a - q * b


def section(name):
    print("[%s]" % name)


def case(**kv):
    for k, v in kv.items():
        print("%s = %s" % (k, h(v) if isinstance(v, int) else v))
    print()


section("Add")
for _ in range(60):
    a = signed(rng.randrange(0, 2200))
    b = signed(rng.randrange(0, 2200))
    case(A=a, B=b, Sum=a + b, Difference=a - b)

section("Mul")
sizes = limb_sizes()
for us in sizes:
    for vs in sizes:
        if vs > us or rng.random() < 0.6:
            continue
        a = signed(us * LIMB - rng.randrange(0, 8))
        b = signed(vs * LIMB - rng.randrange(0, 8))
        case(A=a, B=b, Product=a * b)
# Unequal sizes that leave remainder blocks below and above the threshold.
for us, vs in [(40, 16), (50, 16), (70, 17), (100, 33), (129, 64), (80, 20)]:
    a = signed(us * LIMB)
    b = signed(vs * LIMB)
    case(A=a, B=b, Product=a * b)

section("Sqr")
for n in sizes + [48, 96, 128]:
    a = signed(n * LIMB - rng.randrange(0, 5))
    case(A=a, Square=a * a)

section("Div")
for _ in range(150):
    db = rng.choice([1, 31, 32, 33, 63, 64, 65, 96, 97, 160, 512, 1024, 1500])
    nb = db + rng.choice([-40, -1, 0, 1, 31, 32, 33, 64, 200, 700, 1024])
    nb = max(nb, 0)
    a = signed(nb)
    b = signed(db)
    q, r = tdiv(a, b)
    fq, fr = a // b, a % b
    case(N=a, D=b, Q=q, R=r, FloorQ=fq, FloorR=fr)

# Divisors normalised as 0x80000000, 0, then ones: the top-two-limb estimate
# of the quotient is one too large and the divisor must be added back.
section("DivAddBack")
for extra in [0, 1, 5, 30]:
    lower = rng.getrandbits(LIMB * extra)
    d = (0x80000000 << (LIMB * (2 + extra))) | ((1 << LIMB) - 1) << (LIMB * extra) | lower
    n = (0x7FFFFFFF << (LIMB * (3 + extra)))
    q, r = tdiv(n, d)
    case(N=n, D=d, Q=q, R=r)

section("Shift")
for _ in range(60):
    a = signed(rng.randrange(0, 1500))
    s = rng.choice([0, 1, 5, 31, 32, 33, 63, 64, 65, 100, 1000, 2000])
    right = abs(a) >> s
    case(A=a, Bits="%d" % s, Left=a << s, Right=-right if a < 0 else right)

section("Gcd")
for _ in range(50):
    common = patterned(rng.randrange(1, 300))
    a = signed(rng.randrange(0, 1200)) * common
    b = signed(rng.randrange(0, 1200)) * common
    case(A=a, B=b, Gcd=math.gcd(a, b))

# Inverse = 0 means that there is none.
section("InvMod")
for _ in range(60):
    mb = rng.choice([2, 3, 32, 33, 64, 100, 521, 1024, 2048])
    m = patterned(mb)
    if m < 2:
        m = 2
    if rng.random() < 0.5:
        m |= 1
    a = patterned(rng.randrange(0, mb + 40))
    try:
        inv = pow(a, -1, m)
    except ValueError:
        inv = 0
    case(A=a, M=m, Inverse=inv)


def pow_case(bits, odd, ebits=None):
    m = patterned(bits) | (1 << (bits - 1))
    m = (m | 1) if odd else (m & ~1)
    b = signed(rng.randrange(1, bits + 70))
    e = patterned(ebits if ebits is not None else rng.randrange(1, bits + 1))
    r = pow(b, e, m)
    case(B=b, E=e, M=m, Result=r)


section("PowMod")
for bits, count in [(33, 6), (64, 6), (100, 6), (512, 6), (1024, 4), (1536, 3), (2048, 3),
                    (3072, 2), (4096, 2)]:
    for i in range(count):
        pow_case(bits, odd=(i % 3 != 2), ebits=bits if i == 0 else None)
# Short exponents (window sizes 1 to 4) and one-word moduli.
for ebits in [1, 2, 3, 7, 8, 23, 24, 79, 80, 239, 240]:
    pow_case(256, odd=True, ebits=ebits)
for _ in range(6):
    pow_case(rng.choice([2, 5, 31, 32]), odd=rng.random() < 0.7)

section("MultiPowMod")
for bits, k in [(64, 2), (512, 2), (1024, 2), (1024, 3), (200, 9), (2048, 2)]:
    m = patterned(bits) | 1
    bases = [patterned(rng.randrange(1, bits)) for _ in range(k)]
    exps = [patterned(rng.randrange(0, 256)) for _ in range(k)]
    if not any(exps):
        exps[0] = 5
    r = 1
    for b, e in zip(bases, exps):
        r = r * pow(b, e, m) % m
    case(Bases=" ".join(h(b) for b in bases), Exps=" ".join(h(e) for e in exps), M=m, Result=r)
