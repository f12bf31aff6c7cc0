// The limb layer under the integers of crypto/mpi/mpiutil.h: bare arrays of
// unsigned 32-bit limbs, least significant first, with explicit sizes and
// no sign. The caller owns every array and makes results large enough;
// nothing here grows an array. Only the multiplication routines allocate,
// for their own scratch space: from the secure pool when an operand lies in
// it, else from the plain heap.
//
// Sizes are limb counts. The seven primitives need size >= 1 and are exact
// modulo 2^(32*size), returning the overflow limb. Overlap: the add, sub,
// multiply-by-limb loops and limb_rshift run upwards, so res may equal an
// input (and for limb_rshift lie below it); limb_lshift runs downwards, so
// res may equal a or lie above it.
//
// CT: the primitives run in time that depends only on the sizes; division
// and the multiplications branch on limb values (zero and one multipliers,
// quotient corrections, Karatsuba signs).
#pragma once

#include <cstdint>

namespace ovk {

using mpi_limb_t = uint32_t;
using mpi_dlimb_t = uint64_t;

inline constexpr int BITS_PER_LIMB = 32;
inline constexpr int BYTES_PER_LIMB = 4;

// Operands of this many limbs and more are multiplied by Karatsuba's method;
// below it the schoolbook method is faster.
inline constexpr int KARATSUBA_THRESHOLD = 16;

mpi_limb_t limb_add_n(mpi_limb_t* res, const mpi_limb_t* a, const mpi_limb_t* b, int size);
mpi_limb_t limb_sub_n(mpi_limb_t* res, const mpi_limb_t* a, const mpi_limb_t* b, int size);
// 1 <= count <= 31; return the bits shifted out, in the low (lshift) or high
// (rshift) bits of the result.
mpi_limb_t limb_lshift(mpi_limb_t* res, const mpi_limb_t* a, int size, unsigned count);
mpi_limb_t limb_rshift(mpi_limb_t* res, const mpi_limb_t* a, int size, unsigned count);
// res = a * v; res += a * v; res -= a * v. Return the high or carry limb.
mpi_limb_t limb_mul_1(mpi_limb_t* res, const mpi_limb_t* a, int size, mpi_limb_t v);
mpi_limb_t limb_addmul_1(mpi_limb_t* res, const mpi_limb_t* a, int size, mpi_limb_t v);
mpi_limb_t limb_submul_1(mpi_limb_t* res, const mpi_limb_t* a, int size, mpi_limb_t v);

// res = a + v and res = a - v for a single limb v, the carry or borrow
// running through all `size` limbs (size may be 0: v itself is returned).
inline mpi_limb_t limb_add_1(mpi_limb_t* res, const mpi_limb_t* a, int size, mpi_limb_t v) {
  for (int i = 0; i < size; i++) {
    mpi_limb_t x = a[i] + v;
    v = x < v;
    res[i] = x;
  }
  return v;
}
inline mpi_limb_t limb_sub_1(mpi_limb_t* res, const mpi_limb_t* a, int size, mpi_limb_t v) {
  for (int i = 0; i < size; i++) {
    mpi_limb_t x = a[i];
    res[i] = x - v;
    v = x < v;
  }
  return v;
}

// 1 when a > b, -1 when a < b, 0 when equal (size 0 gives 0).
int limb_cmp(const mpi_limb_t* a, const mpi_limb_t* b, int size);

// Number of leading zero bits of a nonzero limb.
inline unsigned limb_clz(mpi_limb_t x) { return static_cast<unsigned>(__builtin_clz(x)); }

// a mod d for a limb d != 0 (size 0 gives 0). limb_divmod_1 also writes the
// quotient (size limbs; its top limb is 0 when a's top limb is below d).
mpi_limb_t limb_mod_1(const mpi_limb_t* a, int size, mpi_limb_t d);
mpi_limb_t limb_divmod_1(mpi_limb_t* q, const mpi_limb_t* a, int size, mpi_limb_t d);

// Long division of the nsize-limb n by the dsize-limb d, whose top bit must
// be set (nsize >= dsize >= 1). Writes nsize - dsize quotient limbs to q,
// preceded (below them) by `extra` fraction limbs developed from appended
// zero limbs, and leaves the remainder in the low dsize limbs of n. Returns
// the most significant quotient limb, 0 or 1. q may be n + dsize (the
// quotient then overwrites the consumed top of the dividend); with extra > 0
// and nsize == dsize, n needs room for one more limb.
mpi_limb_t limb_divrem(mpi_limb_t* q, int extra, mpi_limb_t* n, int nsize, const mpi_limb_t* d,
                       int dsize);

// Scratch for products of unequal sizes, reused across the blocks of one
// product. Starts all zero; give it back with karatsuba_ctx_release.
struct karatsuba_ctx {
  karatsuba_ctx* next;
  mpi_limb_t* tspace;
  int tspace_nlimbs;
  mpi_limb_t* tp;
  int tp_nlimbs;
};

// res (2*size limbs) = a^2.
void limb_sqr_basecase(mpi_limb_t* res, const mpi_limb_t* a, int size);
// res = a^2 and res = a*b with scratch of 2*size limbs.
void limb_sqr_karatsuba(mpi_limb_t* res, const mpi_limb_t* a, int size, mpi_limb_t* scratch);
void limb_mul_karatsuba(mpi_limb_t* res, const mpi_limb_t* a, const mpi_limb_t* b, int size,
                        mpi_limb_t* scratch);
// res (usize + vsize limbs) = u * v for usize >= vsize, with the context's
// scratch.
void limb_mul_karatsuba_case(mpi_limb_t* res, const mpi_limb_t* u, int usize, const mpi_limb_t* v,
                             int vsize, karatsuba_ctx* ctx);
// res (usize + vsize limbs) = u * v for usize >= vsize; returns the top limb
// of the product. vsize 0 writes nothing and returns 0.
mpi_limb_t limb_mul(mpi_limb_t* res, const mpi_limb_t* u, int usize, const mpi_limb_t* v,
                    int vsize);
// res (2*size limbs) = a * b, squaring when a and b are the same array.
void limb_mul_n(mpi_limb_t* res, const mpi_limb_t* a, const mpi_limb_t* b, int size);
void karatsuba_ctx_release(karatsuba_ctx* ctx);

// Test hooks: how often long division has had to add the divisor back
// after a quotient limb came out one too large (a rare step that random
// inputs almost never reach), how many long divisions have run, and how
// many products took the Karatsuba path.
uint32_t limb_test_addback_count();
uint32_t limb_test_divrem_count();
uint32_t limb_test_karatsuba_count();

}  // namespace ovk
