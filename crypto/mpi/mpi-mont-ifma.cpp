// The Montgomery engine on AVX-512 IFMA: 52-bit digits, eight to a 512-bit
// register, multiplied by vpmadd52luq/vpmadd52huq (the low and the high 52
// bits of 52 x 52-bit products, added to 64-bit lanes). Only this file is
// compiled for AVX-512, and the driver calls it only when the CPU and the
// operating system support it; everything here but the engine record has
// internal linkage, so no AVX-512 code can stand in for a function of
// another file at link time.
//
// A product a * b / R runs digit by digit over b (almost Montgomery
// multiplication): the accumulator's lanes hold the columns i .. i+8Z-1 of
// a * b[0..i] + m * y[0..i] in 64-bit lanes without carries between them;
// each step adds a * b[i] and m * y[i], where y[i] makes column i divisible
// by 2^52, and moves the lanes down by one. Every column takes at most 4n
// values below 2^52, so the lanes cannot overflow for any n below 1024.
// With a, b < 2m and R > 4m the result is below 2m. Column i itself is
// carried in a scalar register, so that the next y does not wait for the
// vector unit. Carries between lanes are settled once at the end.
//
// CT: the products run in time that depends only on n, and select reads
// every table entry alike.
#if defined(__x86_64__)
// GCC 12's AVX-512 headers make their "undefined" vectors by initialising a
// variable from itself, which the uninitialised-use warnings then report
// wherever such an intrinsic is inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#endif

#include <cstdint>

#include "crypto/mpi/mont.h"

namespace ovk {

#if defined(__x86_64__)
namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

constexpr u64 DIGIT_MASK = (u64{1} << 52) - 1;
constexpr int MAX_REGS = 10;  // 80 digits: moduli up to 4158 bits
constexpr int MAX_PAIR_REGS = 5;

#define IFMA_UNROLL _Pragma("GCC unroll 16")
#define IFMA_INLINE inline __attribute__((always_inline))

// One product in flight. The steps are separate so that two products can
// be interleaved instruction group by instruction group.
template <int Z>
struct amm_state {
  __m512i acc[Z], a[Z], m[Z], bv, yv;
  u64 a0, m0, m1, k0, t0, y, e1, bi;
  const u64* b;

  IFMA_INLINE void init(const u64* a_in, const u64* b_in, const mont_ctx& c) {
    IFMA_UNROLL for (int z = 0; z < Z; z++) {
      acc[z] = _mm512_setzero_si512();
      a[z] = _mm512_loadu_si512(a_in + 8 * z);
      m[z] = _mm512_loadu_si512(c.m + 8 * z);
    }
    a0 = a_in[0];
    m0 = c.m[0];
    m1 = c.m[1];
    k0 = c.minv;
    t0 = 0;
    b = b_in;
  }

  // Column i gets the low half of a[0] * b[i]; that fixes y. e1 is column
  // i+1 before the terms of y.
  IFMA_INLINE void step_b(int i) {
    bi = b[i];
    bv = _mm512_set1_epi64(static_cast<long long>(bi));
    IFMA_UNROLL for (int z = 0; z < Z; z++) acc[z] = _mm512_madd52lo_epu64(acc[z], a[z], bv);
    t0 += (a0 * bi) & DIGIT_MASK;
    y = (t0 * k0) & DIGIT_MASK;
    e1 = static_cast<u64>(_mm_extract_epi64(_mm512_castsi512_si128(acc[0]), 1));
    yv = _mm512_set1_epi64(static_cast<long long>(y));
  }

  IFMA_INLINE void step_y() {
    IFMA_UNROLL for (int z = 0; z < Z; z++) acc[z] = _mm512_madd52lo_epu64(acc[z], m[z], yv);
  }

  // Down by one lane: column i is done (its low 52 bits are zero).
  IFMA_INLINE void step_shift() {
    const __m512i zero = _mm512_setzero_si512();
    IFMA_UNROLL for (int z = 0; z < Z - 1; z++) acc[z] = _mm512_alignr_epi64(acc[z + 1], acc[z], 1);
    acc[Z - 1] = _mm512_alignr_epi64(zero, acc[Z - 1], 1);
  }

  // The high halves belong one column up, which is where the lanes now
  // stand. Column i+1 in the scalar: e1, the terms of y, column i's carry.
  IFMA_INLINE void step_high() {
    IFMA_UNROLL for (int z = 0; z < Z; z++) acc[z] = _mm512_madd52hi_epu64(acc[z], a[z], bv);
    IFMA_UNROLL for (int z = 0; z < Z; z++) acc[z] = _mm512_madd52hi_epu64(acc[z], m[z], yv);
    u128 p = static_cast<u128>(a0) * bi;
    u128 q0 = static_cast<u128>(m0) * y, q1 = static_cast<u128>(m1) * y;
    u64 carry = (t0 + (static_cast<u64>(q0) & DIGIT_MASK)) >> 52;
    t0 = e1 + (static_cast<u64>(q1) & DIGIT_MASK) + static_cast<u64>(q0 >> 52) +
         static_cast<u64>(p >> 52) + carry;
  }

  // Settles the carries and stores 52-bit digits. After one round of
  // moving every lane's carry up, a lane carries at most one; which lanes
  // receive one follows from the lanes that overflow (g) and those that
  // pass a carry on (p, all ones) as in a binary addition: ((g << 1) + p) ^ p.
  IFMA_INLINE void finish(u64* r) {
    acc[0] = _mm512_mask_set1_epi64(acc[0], 1, static_cast<long long>(t0));
    const __m512i mask = _mm512_set1_epi64(static_cast<long long>(DIGIT_MASK));
    const __m512i zero = _mm512_setzero_si512(), one = _mm512_set1_epi64(1);
    __m512i carry[Z];
    IFMA_UNROLL for (int z = 0; z < Z; z++) {
      carry[z] = _mm512_srli_epi64(acc[z], 52);
      acc[z] = _mm512_and_si512(acc[z], mask);
    }
    IFMA_UNROLL for (int z = Z - 1; z > 0; z--)
      carry[z] = _mm512_alignr_epi64(carry[z], carry[z - 1], 7);
    carry[0] = _mm512_alignr_epi64(carry[0], zero, 7);
    u128 g = 0, p = 0;
    IFMA_UNROLL for (int z = 0; z < Z; z++) {
      acc[z] = _mm512_add_epi64(acc[z], carry[z]);
      g |= static_cast<u128>(_mm512_cmpgt_epu64_mask(acc[z], mask)) << (8 * z);
      p |= static_cast<u128>(_mm512_cmpeq_epu64_mask(acc[z], mask)) << (8 * z);
    }
    u128 in = ((g << 1) + p) ^ p;
    IFMA_UNROLL for (int z = 0; z < Z; z++) {
      __mmask8 k = static_cast<__mmask8>(in >> (8 * z));
      __m512i v = _mm512_mask_add_epi64(acc[z], k, acc[z], one);
      _mm512_storeu_si512(r + 8 * z, _mm512_and_si512(v, mask));
    }
  }
};

template <int Z>
void amm(u64* r, const u64* a, const u64* b, const mont_ctx& c) {
  amm_state<Z> s;
  s.init(a, b, c);
  for (int i = 0; i < c.n; i++) {
    s.step_b(i);
    s.step_y();
    s.step_shift();
    s.step_high();
  }
  s.finish(r);
}

// Two products at once: each alone waits on its own chain of y digits;
// interleaved, the one fills the other's waits.
template <int Z>
void amm2(u64* r1, const u64* a1, const u64* b1, const mont_ctx& c1, u64* r2, const u64* a2,
          const u64* b2, const mont_ctx& c2) {
  amm_state<Z> s, t;
  s.init(a1, b1, c1);
  t.init(a2, b2, c2);
  for (int i = 0; i < c1.n; i++) {
    s.step_b(i);
    t.step_b(i);
    s.step_y();
    t.step_y();
    s.step_shift();
    t.step_shift();
    s.step_high();
    t.step_high();
  }
  s.finish(r1);
  t.finish(r2);
}

using amm_fn = void (*)(u64*, const u64*, const u64*, const mont_ctx&);
using amm2_fn = void (*)(u64*, const u64*, const u64*, const mont_ctx&, u64*, const u64*,
                         const u64*, const mont_ctx&);

constexpr amm_fn amm_by_regs[MAX_REGS + 1] = {nullptr, amm<1>, amm<2>, amm<3>, amm<4>, amm<5>,
                                              amm<6>,  amm<7>, amm<8>, amm<9>, amm<10>};
constexpr amm2_fn amm2_by_regs[MAX_PAIR_REGS + 1] = {nullptr, amm2<1>, amm2<2>,
                                                     amm2<3>, amm2<4>, amm2<5>};

void ifma_mul(u64* r, const u64* a, const u64* b, const mont_ctx& c) {
  amm_by_regs[c.stride / 8](r, a, b, c);
}

void ifma_sqr(u64* r, const u64* a, const mont_ctx& c) { amm_by_regs[c.stride / 8](r, a, a, c); }

void ifma_mul2(u64* r1, const u64* a1, const u64* b1, const mont_ctx& c1, u64* r2, const u64* a2,
               const u64* b2, const mont_ctx& c2) {
  int regs = c1.stride / 8;
  if (regs <= MAX_PAIR_REGS) {
    amm2_by_regs[regs](r1, a1, b1, c1, r2, a2, b2, c2);
  } else {
    amm_by_regs[regs](r1, a1, b1, c1);
    amm_by_regs[regs](r2, a2, b2, c2);
  }
}

void ifma_select(u64* r, const u64* table, int count, int stride, unsigned index) {
  const __m512i want = _mm512_set1_epi64(static_cast<long long>(index));
  for (int z = 0; z < stride / 8; z++) {
    __m512i v = _mm512_setzero_si512();
    for (int e = 0; e < count; e++) {
      __mmask8 k = _mm512_cmpeq_epi64_mask(_mm512_set1_epi64(e), want);
      v = _mm512_mask_mov_epi64(v, k, _mm512_loadu_si512(table + static_cast<long>(e) * stride + 8 * z));
    }
    _mm512_storeu_si512(r + 8 * z, v);
  }
}

}  // namespace

const mont_engine mont_engine_ifma = {"avx512 ifma", 52, 2, 8, 8 * MAX_REGS,
                                      ifma_mul, ifma_sqr, ifma_mul2, ifma_select};
#else
const mont_engine mont_engine_ifma = {"avx512 ifma", 52, 2, 8, 0, nullptr, nullptr, nullptr, nullptr};
#endif

}  // namespace ovk
