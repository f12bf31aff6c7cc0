#!/usr/bin/env python3
"""Independent check of an Elgamal key and ciphertext made by ovk.

Reads "name = hex" lines (p, g, y, x, m, a, b and factor lines f) from the
file named on the command line and checks, with Python's own integers:
p and every factor prime, p - 1 = 2 * q * f1 * ... * fn with q prime, g a
generator of the whole group, y = g^x, and b / a^x = m. Then encrypts a
value of its own with a random k and prints "m2 a2 b2" in hex for ovk to
decrypt. Exits with status 1 and a message on the first failed check.
"""
import random
import sys

SMALL_PRIMES = [n for n in range(3, 2000, 2) if all(n % d for d in range(3, int(n**0.5) + 1, 2))]


def is_probable_prime(n, rounds=40):
    if n < 2:
        return False
    if n in (2, 3):
        return True
    if n % 2 == 0:
        return False
    for s in SMALL_PRIMES:
        if n == s:
            return True
        if n % s == 0:
            return False
    d, r = n - 1, 0
    while d % 2 == 0:
        d //= 2
        r += 1
    for _ in range(rounds):
        a = random.randrange(2, n - 1)
        y = pow(a, d, n)
        if y in (1, n - 1):
            continue
        for _ in range(r - 1):
            y = y * y % n
            if y == n - 1:
                break
        else:
            return False
    return True


def fail(text):
    print(text, file=sys.stderr)
    sys.exit(1)


def main():
    values, factors = {}, []
    with open(sys.argv[1]) as f:
        for line in f:
            name, _, value = line.partition("=")
            name, value = name.strip(), int(value.strip(), 16)
            if name == "f":
                factors.append(value)
            else:
                values[name] = value
    p, g, y, x = values["p"], values["g"], values["y"], values["x"]

    if not is_probable_prime(p):
        fail("p is not prime")
    rest = (p - 1) // 2
    if (p - 1) % 2:
        fail("p - 1 is odd")
    for f in factors:
        if not is_probable_prime(f):
            fail("a factor is not prime")
        if rest % f:
            fail("a factor does not divide p - 1")
        rest //= f
    q = rest
    if not is_probable_prime(q):
        fail("the remaining factor q is not prime")
    for f in factors + [q, 2]:
        if pow(g, (p - 1) // f, p) == 1:
            fail("g does not generate the group")
    if pow(g, x, p) != y:
        fail("y is not g^x")
    a, b, m = values["a"], values["b"], values["m"]
    if b * pow(a, p - 1 - x, p) % p != m:
        fail("the ciphertext does not decrypt to m")

    m2 = random.randrange(2, p - 1)
    k = random.randrange(2, p - 1)
    print("%x %x %x" % (m2, pow(g, k, p), pow(y, k, p) * m2 % p))


if __name__ == "__main__":
    main()
