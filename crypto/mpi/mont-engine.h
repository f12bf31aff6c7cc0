// The Montgomery engine on 64-bit words (two limbs each; crypto/mpi/mont.h).
// Included by exactly two files, each with its own MONT_NAMESPACE, engine
// record MONT_ENGINE and name MONT_NAME: the portable build (mpi-mont.cpp)
// and the x86-64 build (mpi-mont-adx.cpp, only run when the CPU has BMI2 and
// ADX). MONT_USE_ADX selects the two inner loops. Everything but the engine
// record lives in that namespace, so the two builds never mix at link time.
//
// Values are n-word residues below the odd modulus m, in Montgomery form
// x*R mod m with R = 2^(64n); minv = -m^-1 mod 2^64. A product is formed
// whole (2n words; a square from the products below the diagonal, doubled,
// plus the squares on it) and then reduced word by word.
//
// CT: products and reductions run in time that depends only on n (the
// final subtraction is a masked select), and so does select.

#include <cstdint>
#include <cstring>

#include "crypto/mpi/limb.h"
#include "crypto/mpi/mont.h"

namespace ovk::MONT_NAMESPACE {

using u64 = uint64_t;
using u128 = unsigned __int128;

#if MONT_USE_ADX
// The two loops with mulx and the two carry chains of adcx (carry flag) and
// adox (overflow flag), counted down in rcx with jrcxz and lea, which leave
// both flags alone. Written out because the compiler keeps the operands of
// _addcarryx_u64 in memory and saves and restores the flags between the
// two chains, which makes the loops twice as slow.

// r[0..n) += a[0..n) * b for n >= 1; returns the carry word. The n % 4
// words first one at a time, then four per round with the high words
// alternating between two registers, so that a round is four multiplies
// with their two additions and a store, and the loop control is paid once.
inline u64 addmul_row(u64* r, const u64* a, int n, u64 b) {
  u64 carry, lo, hi;
  long count = n & 3;
  long rounds = n >> 2;
  __asm__ volatile(
      "xor %k[c], %k[c]\n\t"  // carry = 0, CF = OF = 0
      "jrcxz 3f\n\t"
      "1:\n\t"
      "mulx (%[a]), %[lo], %[hi]\n\t"
      "adcx %[c], %[lo]\n\t"    // + the high word before, CF chain
      "adox (%[r]), %[lo]\n\t"  // + r[j], OF chain
      "mov %[lo], (%[r])\n\t"
      "mov %[hi], %[c]\n\t"
      "lea 8(%[a]), %[a]\n\t"
      "lea 8(%[r]), %[r]\n\t"
      "lea -1(%[n]), %[n]\n\t"
      "jrcxz 3f\n\t"
      "jmp 1b\n"
      "3:\n\t"
      "mov %[q], %[n]\n\t"
      "jrcxz 5f\n\t"
      "4:\n\t"
      "mulx (%[a]), %[lo], %[hi]\n\t"
      "adcx %[c], %[lo]\n\t"
      "adox (%[r]), %[lo]\n\t"
      "mov %[lo], (%[r])\n\t"
      "mulx 8(%[a]), %[lo], %[c]\n\t"
      "adcx %[hi], %[lo]\n\t"
      "adox 8(%[r]), %[lo]\n\t"
      "mov %[lo], 8(%[r])\n\t"
      "mulx 16(%[a]), %[lo], %[hi]\n\t"
      "adcx %[c], %[lo]\n\t"
      "adox 16(%[r]), %[lo]\n\t"
      "mov %[lo], 16(%[r])\n\t"
      "mulx 24(%[a]), %[lo], %[c]\n\t"
      "adcx %[hi], %[lo]\n\t"
      "adox 24(%[r]), %[lo]\n\t"
      "mov %[lo], 24(%[r])\n\t"
      "lea 32(%[a]), %[a]\n\t"
      "lea 32(%[r]), %[r]\n\t"
      "lea -1(%[n]), %[n]\n\t"
      "jrcxz 5f\n\t"
      "jmp 4b\n"
      "5:\n\t"
      "mov $0, %k[lo]\n\t"
      "adcx %[lo], %[c]\n\t"
      "adox %[lo], %[c]\n\t"
      : [c] "=&r"(carry), [lo] "=&r"(lo), [hi] "=&r"(hi), [a] "+r"(a), [r] "+r"(r),
        [n] "+c"(count)
      : "d"(b), [q] "r"(rounds)
      : "cc", "memory");
  return carry;
}

// t[0..2n) = 2 * t + the squares a[i]^2 at words 2i, 2i+1 (n >= 1; the
// result fits). Doubling is t + t + OF on the overflow chain, the squares
// go in on the carry chain.
inline void double_add_squares(u64* t, const u64* a, int n) {
  u64 lo, hi, x0, x1;
  long count = n;
  __asm__ volatile(
      "xor %k[lo], %k[lo]\n\t"  // CF = OF = 0
      "1:\n\t"
      "mov (%[a]), %%rdx\n\t"
      "mulx %%rdx, %[lo], %[hi]\n\t"
      "mov (%[t]), %[x0]\n\t"
      "mov 8(%[t]), %[x1]\n\t"
      "adox %[x0], %[x0]\n\t"
      "adox %[x1], %[x1]\n\t"
      "adcx %[lo], %[x0]\n\t"
      "adcx %[hi], %[x1]\n\t"
      "mov %[x0], (%[t])\n\t"
      "mov %[x1], 8(%[t])\n\t"
      "lea 8(%[a]), %[a]\n\t"
      "lea 16(%[t]), %[t]\n\t"
      "lea -1(%[n]), %[n]\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n"
      "2:\n\t"
      : [lo] "=&r"(lo), [hi] "=&r"(hi), [x0] "=&r"(x0), [x1] "=&r"(x1), [a] "+r"(a),
        [t] "+r"(t), [n] "+c"(count)
      :
      : "rdx", "cc", "memory");
}
#else
inline u64 addmul_row(u64* r, const u64* a, int n, u64 b) {
  u64 c = 0;
  for (int j = 0; j < n; j++) {
    u128 p = static_cast<u128>(a[j]) * b + r[j] + c;
    r[j] = static_cast<u64>(p);
    c = static_cast<u64>(p >> 64);
  }
  return c;
}

inline void double_add_squares(u64* t, const u64* a, int n) {
  u64 top = 0, c = 0;
  for (int i = 0; i < n; i++) {
    u64 x0 = t[2 * i], x1 = t[2 * i + 1];
    u64 d0 = (x0 << 1) | top;
    u64 d1 = (x1 << 1) | (x0 >> 63);
    top = x1 >> 63;
    u128 sq = static_cast<u128>(a[i]) * a[i];
    u128 s0 = static_cast<u128>(d0) + static_cast<u64>(sq) + c;
    u128 s1 = static_cast<u128>(d1) + static_cast<u64>(sq >> 64) + static_cast<u64>(s0 >> 64);
    t[2 * i] = static_cast<u64>(s0);
    t[2 * i + 1] = static_cast<u64>(s1);
    c = static_cast<u64>(s1 >> 64);
  }
}
#endif

// r = t * R^-1 mod m for t < m*R (t has 2n words and is overwritten);
// r < m. r may be any n words outside t.
inline void redc(u64* r, const mont_ctx& c) {
  const int n = c.n;
  u64* t = c.scratch;
  u64 top = 0;
  for (int i = 0; i < n; i++) {
    u64 carry = addmul_row(t + i, c.m, n, t[i] * c.minv);
    u128 s = static_cast<u128>(t[i + n]) + carry + top;
    t[i + n] = static_cast<u64>(s);
    top = static_cast<u64>(s >> 64);
  }
  // t[n..2n) + top * R is below 2m: subtract m once unless it is below m;
  // the difference goes to the free low half of t.
  u64 borrow = 0;
  for (int j = 0; j < n; j++) {
    u128 d = static_cast<u128>(t[n + j]) - c.m[j] - borrow;
    t[j] = static_cast<u64>(d);
    borrow = static_cast<u64>(d >> 64) & 1;
  }
  u64 keep = 0 - (top | (borrow ^ 1));
  for (int j = 0; j < n; j++) r[j] = (t[j] & keep) | (t[n + j] & ~keep);
}

// r = a * b * R^-1 mod m for a, b < m; r may be a or b.
inline void mont_mul(u64* r, const u64* a, const u64* b, const mont_ctx& c) {
  const int n = c.n;
  u64* t = c.scratch;
  std::memset(t, 0, static_cast<size_t>(n) * sizeof(u64));
  for (int i = 0; i < n; i++) t[n + i] = addmul_row(t + i, a, n, b[i]);
  redc(r, c);
}

// r = a^2 * R^-1 mod m; r may be a.
inline void mont_sqr(u64* r, const u64* a, const mont_ctx& c) {
  const int n = c.n;
  u64* t = c.scratch;
  std::memset(t, 0, 2 * static_cast<size_t>(n) * sizeof(u64));
  for (int i = 0; i < n - 1; i++)
    t[n + i] = addmul_row(t + 2 * i + 1, a + i + 1, n - 1 - i, a[i]);
  double_add_squares(t, a, n);
  redc(r, c);
}

void engine_mul(u64* r, const u64* a, const u64* b, const mont_ctx& c) { mont_mul(r, a, b, c); }

void engine_sqr(u64* r, const u64* a, const mont_ctx& c) { mont_sqr(r, a, c); }

void engine_mul2(u64* r1, const u64* a1, const u64* b1, const mont_ctx& c1, u64* r2,
                 const u64* a2, const u64* b2, const mont_ctx& c2) {
  mont_mul(r1, a1, b1, c1);
  mont_mul(r2, a2, b2, c2);
}

void engine_select(u64* r, const u64* table, int count, int stride, unsigned index) {
  for (int j = 0; j < stride; j++) r[j] = 0;
  for (int e = 0; e < count; e++) {
    // All ones for the wanted entry, else zero, without a branch.
    u64 diff = static_cast<u64>(static_cast<unsigned>(e) ^ index);
    u64 keep = ((diff | (0 - diff)) >> 63) - 1;
    const u64* entry = table + static_cast<size_t>(e) * stride;
    for (int j = 0; j < stride; j++) r[j] |= entry[j] & keep;
  }
}

}  // namespace ovk::MONT_NAMESPACE

namespace ovk {

const mont_engine MONT_ENGINE = {MONT_NAME,
                                 64,
                                 0,
                                 1,
                                 0,
                                 MONT_NAMESPACE::engine_mul,
                                 MONT_NAMESPACE::engine_sqr,
                                 MONT_NAMESPACE::engine_mul2,
                                 MONT_NAMESPACE::engine_select};

}  // namespace ovk
