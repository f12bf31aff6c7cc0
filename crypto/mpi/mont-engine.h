// The Montgomery exponentiation engine on 64-bit words (two limbs each).
// Included by exactly two files, each with its own MONT_NAMESPACE and entry
// name MONT_ENTRY: the portable build (mpi-mont.cpp) and the BMI2/ADX build
// (mpi-mont-adx.cpp, compiled for those instructions and only run when the
// CPU has them). MONT_USE_ADX selects the row primitive. Everything but the
// entry lives in that namespace, so the two builds never mix at link time.
//
// Values are n-word residues below the odd modulus m, in Montgomery form
// x*R mod m with R = 2^(64n); minv = -m^-1 mod 2^64.
//
// CT: rows, products and reductions run in time that depends only on n (the
// final subtraction is a masked select); the window scan of mont_pow
// branches on exponent bits, as the classic sliding-window method does.

#include <cstdint>
#include <cstring>

#if MONT_USE_ADX
#include <immintrin.h>
#endif

#include "crypto/mpi/limb.h"

namespace ovk::MONT_NAMESPACE {

using u64 = uint64_t;
using u128 = unsigned __int128;

// r[0..n) += a[0..n) * b; returns the carry word.
#if MONT_USE_ADX
// Two carry chains: the low product word plus the previous high word, and
// that sum into r. mulx leaves the flags alone.
inline u64 addmul_row(u64* r, const u64* a, int n, u64 b) {
  unsigned char c1 = 0, c2 = 0;
  unsigned long long carry = 0;
  for (int j = 0; j < n; j++) {
    unsigned long long hi, s, x;
    unsigned long long lo = _mulx_u64(a[j], b, &hi);
    c1 = _addcarryx_u64(c1, lo, carry, &s);
    c2 = _addcarryx_u64(c2, r[j], s, &x);
    r[j] = x;
    carry = hi;
  }
  return carry + c1 + c2;
}
#else
inline u64 addmul_row(u64* r, const u64* a, int n, u64 b) {
  u64 c = 0;
  int j = 0;
  for (; j + 4 <= n; j += 4) {
    u128 p0 = static_cast<u128>(a[j]) * b + r[j] + c;
    r[j] = static_cast<u64>(p0);
    u128 p1 = static_cast<u128>(a[j + 1]) * b + r[j + 1] + static_cast<u64>(p0 >> 64);
    r[j + 1] = static_cast<u64>(p1);
    u128 p2 = static_cast<u128>(a[j + 2]) * b + r[j + 2] + static_cast<u64>(p1 >> 64);
    r[j + 2] = static_cast<u64>(p2);
    u128 p3 = static_cast<u128>(a[j + 3]) * b + r[j + 3] + static_cast<u64>(p2 >> 64);
    r[j + 3] = static_cast<u64>(p3);
    c = static_cast<u64>(p3 >> 64);
  }
  for (; j < n; j++) {
    u128 p = static_cast<u128>(a[j]) * b + r[j] + c;
    r[j] = static_cast<u64>(p);
    c = static_cast<u64>(p >> 64);
  }
  return c;
}
#endif

// t[0..2n) = a * b.
inline void mul_full(u64* t, const u64* a, const u64* b, int n) {
  std::memset(t, 0, static_cast<size_t>(n) * sizeof(u64));
  for (int i = 0; i < n; i++) t[n + i] = addmul_row(t + i, a, n, b[i]);
}

// t[0..2n) = a^2: the products below the diagonal once, doubled, plus the
// squares on it.
inline void sqr_full(u64* t, const u64* a, int n) {
  std::memset(t, 0, 2 * static_cast<size_t>(n) * sizeof(u64));
  for (int i = 0; i < n - 1; i++)
    t[n + i] = addmul_row(t + 2 * i + 1, a + i + 1, n - 1 - i, a[i]);
  u64 top = 0;
  for (int i = 0; i < 2 * n; i++) {
    u64 x = t[i];
    t[i] = (x << 1) | top;
    top = x >> 63;
  }
  u64 c = 0;
  for (int i = 0; i < n; i++) {
    u128 sq = static_cast<u128>(a[i]) * a[i];
    u128 s0 = static_cast<u128>(t[2 * i]) + static_cast<u64>(sq) + c;
    t[2 * i] = static_cast<u64>(s0);
    u128 s1 = static_cast<u128>(t[2 * i + 1]) + static_cast<u64>(sq >> 64) +
              static_cast<u64>(s0 >> 64);
    t[2 * i + 1] = static_cast<u64>(s1);
    c = static_cast<u64>(s1 >> 64);
  }
}

// r = t * R^-1 mod m for t < m*R (t has 2n words and is overwritten);
// r < m.
inline void redc(u64* r, u64* t, const u64* m, int n, u64 minv) {
  u64 top = 0;
  for (int i = 0; i < n; i++) {
    u64 q = t[i] * minv;
    u64 c = addmul_row(t + i, m, n, q);
    u128 s = static_cast<u128>(t[i + n]) + c + top;
    t[i + n] = static_cast<u64>(s);
    top = static_cast<u64>(s >> 64);
  }
  // t[n..2n) + top * R is below 2m: subtract m once when it is not below m.
  u64 borrow = 0;
  for (int j = 0; j < n; j++) {
    u128 d = static_cast<u128>(t[n + j]) - m[j] - borrow;
    r[j] = static_cast<u64>(d);
    borrow = static_cast<u64>(d >> 64) & 1;
  }
  u64 keep = 0 - (top | (borrow ^ 1));
  for (int j = 0; j < n; j++) r[j] = (r[j] & keep) | (t[n + j] & ~keep);
}

struct mont_ctx {
  const u64* m;
  int n;
  u64 minv;
  u64* t;  // 2n words of product space
};

inline void mont_mul(u64* r, const u64* a, const u64* b, const mont_ctx& c) {
  mul_full(c.t, a, b, c.n);
  redc(r, c.t, c.m, c.n, c.minv);
}

inline void mont_sqr(u64* r, const u64* a, const mont_ctx& c) {
  sqr_full(c.t, a, c.n);
  redc(r, c.t, c.m, c.n, c.minv);
}

inline unsigned exp_bit(const mpi_limb_t* e, int i) {
  return (e[i / BITS_PER_LIMB] >> (i % BITS_PER_LIMB)) & 1;
}

// acc = bm^e (Montgomery form in and out) for the exponent of ebits bits
// (top bit set), by left-to-right sliding windows of up to `window` bits
// over the odd powers bm, bm^3, ..., bm^(2^window - 1). `table` holds
// 2^(window-1) + 1 residues of n words.
inline void mont_pow_window(u64* acc, const u64* bm, const mpi_limb_t* e, int ebits,
                            const mont_ctx& c, u64* table, int window) {
  int n = c.n;
  std::memcpy(table, bm, static_cast<size_t>(n) * sizeof(u64));
  int entries = 1 << (window - 1);
  if (entries > 1) {
    u64* sq = table + static_cast<size_t>(entries) * n;
    mont_sqr(sq, bm, c);
    for (int k = 1; k < entries; k++)
      mont_mul(table + static_cast<size_t>(k) * n, table + static_cast<size_t>(k - 1) * n, sq, c);
  }
  bool first = true;
  int i = ebits - 1;
  while (i >= 0) {
    if (!exp_bit(e, i)) {
      mont_sqr(acc, acc, c);
      i--;
      continue;
    }
    int j = i - window + 1;
    if (j < 0) j = 0;
    while (!exp_bit(e, j)) j++;
    unsigned value = 0;
    for (int k = i; k >= j; k--) value = (value << 1) | exp_bit(e, k);
    const u64* power = table + static_cast<size_t>(value >> 1) * n;
    if (first) {
      std::memcpy(acc, power, static_cast<size_t>(n) * sizeof(u64));
      first = false;
    } else {
      for (int k = i; k >= j; k--) mont_sqr(acc, acc, c);
      mont_mul(acc, acc, power, c);
    }
    i = j - 1;
  }
}

// Out of Montgomery form: acc * R^-1 mod m.
inline void mont_from(u64* acc, const mont_ctx& c) {
  std::memcpy(c.t, acc, static_cast<size_t>(c.n) * sizeof(u64));
  std::memset(c.t + c.n, 0, static_cast<size_t>(c.n) * sizeof(u64));
  redc(acc, c.t, c.m, c.n, c.minv);
}

}  // namespace ovk::MONT_NAMESPACE

namespace ovk {

// The signature of mont_pow_portable and mont_pow_adx (crypto/mpi/mpi-internal.h).
void MONT_ENTRY(uint64_t* acc, const uint64_t* bm, const mpi_limb_t* e, int ebits,
                const uint64_t* m, int n, uint64_t minv, uint64_t* t, uint64_t* table, int window) {
  MONT_NAMESPACE::mont_ctx c{m, n, minv, t};
  MONT_NAMESPACE::mont_pow_window(acc, bm, e, ebits, c, table, window);
  MONT_NAMESPACE::mont_from(acc, c);
}

}  // namespace ovk
