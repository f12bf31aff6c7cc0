// Schoolbook and Karatsuba multiplication and squaring on limb arrays.
#include <cstring>

#include "crypto/mpi/limb.h"
#include "crypto/mpi/mpiutil.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"

namespace ovk {

namespace {

uint32_t karatsuba_count = 0;

void copy_limbs(mpi_limb_t* dst, const mpi_limb_t* src, int n) {
  if (n > 0) std::memmove(dst, src, static_cast<size_t>(n) * sizeof(mpi_limb_t));
}

// Scratch follows the operands: a product of secret limbs keeps its partial
// products in the secure pool.
mpi_limb_t* alloc_scratch(int nlimbs, const mpi_limb_t* a, const mpi_limb_t* b) {
  return mpi_alloc_limb_space(static_cast<unsigned>(nlimbs), secmem_contains(a) || secmem_contains(b));
}

// res (usize + vsize limbs) = u * v; returns the top limb.
mpi_limb_t mul_basecase(mpi_limb_t* res, const mpi_limb_t* u, int usize, const mpi_limb_t* v,
                        int vsize) {
  mpi_limb_t cy;
  if (v[0] <= 1) {
    if (v[0] == 1)
      copy_limbs(res, u, usize);
    else
      std::memset(res, 0, static_cast<size_t>(usize) * sizeof(mpi_limb_t));
    cy = 0;
  } else {
    cy = limb_mul_1(res, u, usize, v[0]);
  }
  res[usize] = cy;
  for (int i = 1; i < vsize; i++) {
    if (v[i] == 0)
      cy = 0;
    else if (v[i] == 1)
      cy = limb_add_n(res + i, res + i, u, usize);
    else
      cy = limb_addmul_1(res + i, u, usize, v[i]);
    res[usize + i] = cy;
  }
  return cy;
}

void mul_n(mpi_limb_t* res, const mpi_limb_t* u, const mpi_limb_t* v, int size, mpi_limb_t* scratch) {
  if (size < KARATSUBA_THRESHOLD)
    mul_basecase(res, u, size, v, size);
  else
    limb_mul_karatsuba(res, u, v, size, scratch);
}

void sqr_n(mpi_limb_t* res, const mpi_limb_t* u, int size, mpi_limb_t* scratch) {
  if (size < KARATSUBA_THRESHOLD)
    limb_sqr_basecase(res, u, size);
  else
    limb_sqr_karatsuba(res, u, size, scratch);
}

// |x - y| of two h-limb halves into res; 1 when x < y.
int abs_diff(mpi_limb_t* res, const mpi_limb_t* x, const mpi_limb_t* y, int h) {
  if (limb_cmp(x, y, h) >= 0) {
    limb_sub_n(res, x, y, h);
    return 0;
  }
  limb_sub_n(res, y, x, h);
  return 1;
}

// Adds a signed carry into the limbs at p.
void propagate(mpi_limb_t* p, int n, int carry) {
  if (carry > 0)
    limb_add_1(p, p, n, static_cast<mpi_limb_t>(carry));
  else if (carry < 0)
    limb_sub_1(p, p, n, static_cast<mpi_limb_t>(-carry));
}

// The common tail of the even-size Karatsuba product once H = U1*V1 lies in
// res[size..2*size) and M = |U1-U0|*|V0-V1| in scratch[0..size): combine
// into H*B^2 + (H + L +- M)*B + L with B = 2^(32*h). `low` computes L into
// scratch (with scratch + size as its own scratch).
template <typename LowProduct>
void karatsuba_combine(mpi_limb_t* res, int size, mpi_limb_t* scratch, bool subtract_m,
                       LowProduct low) {
  int h = size / 2;
  copy_limbs(res + h, res + size, h);
  int cy = static_cast<int>(limb_add_n(res + size, res + size, res + size + h, h));
  if (subtract_m)
    cy -= static_cast<int>(limb_sub_n(res + h, res + h, scratch, size));
  else
    cy += static_cast<int>(limb_add_n(res + h, res + h, scratch, size));
  low(scratch);
  cy += static_cast<int>(limb_add_n(res + h, res + h, scratch, size));
  propagate(res + h + size, h, cy);
  copy_limbs(res, scratch, h);
  mpi_limb_t c = limb_add_n(res + h, res + h, scratch + h, h);
  limb_add_1(res + size, res + size, size, c);
}

}  // namespace

uint32_t limb_test_karatsuba_count() { return karatsuba_count; }

void limb_sqr_basecase(mpi_limb_t* res, const mpi_limb_t* a, int size) {
  mul_basecase(res, a, size, a, size);
}

void limb_mul_karatsuba(mpi_limb_t* res, const mpi_limb_t* u, const mpi_limb_t* v, int size,
                        mpi_limb_t* scratch) {
  karatsuba_count++;
  if (size & 1) {
    // Peel the top limb off each operand: the rest is an even product, the
    // last column and row are added on.
    int e = size - 1;
    mul_n(res, u, v, e, scratch);
    res[2 * e] = limb_addmul_1(res + e, u, e, v[e]);
    res[e + size] = limb_addmul_1(res + e, v, size, u[e]);
    return;
  }
  int h = size / 2;
  mul_n(res + size, u + h, v + h, h, scratch + size);
  int neg = abs_diff(res, u + h, u, h);
  neg ^= abs_diff(res + h, v, v + h, h);
  mul_n(scratch, res, res + h, h, scratch + size);
  karatsuba_combine(res, size, scratch, neg != 0,
                    [&](mpi_limb_t* s) { mul_n(s, u, v, h, s + size); });
}

void limb_sqr_karatsuba(mpi_limb_t* res, const mpi_limb_t* u, int size, mpi_limb_t* scratch) {
  karatsuba_count++;
  if (size & 1) {
    int e = size - 1;
    sqr_n(res, u, e, scratch);
    res[2 * e] = limb_addmul_1(res + e, u, e, u[e]);
    res[e + size] = limb_addmul_1(res + e, u, size, u[e]);
    return;
  }
  int h = size / 2;
  sqr_n(res + size, u + h, h, scratch + size);
  abs_diff(res, u + h, u, h);
  sqr_n(scratch, res, h, scratch + size);
  // (U1 - U0)(U0 - U1) is never positive.
  karatsuba_combine(res, size, scratch, true, [&](mpi_limb_t* s) { sqr_n(s, u, h, s + size); });
}

namespace {

// Makes *space hold 2 * vsize limbs.
void ensure_scratch(mpi_limb_t** space, int* nlimbs, int vsize, const mpi_limb_t* u,
                    const mpi_limb_t* v) {
  if (*space && *nlimbs >= vsize) return;
  mpi_free_limb_space(*space);
  *space = alloc_scratch(2 * vsize, u, v);
  *nlimbs = vsize;
}

}  // namespace

void limb_mul_karatsuba_case(mpi_limb_t* res, const mpi_limb_t* u, int usize, const mpi_limb_t* v,
                             int vsize, karatsuba_ctx* ctx) {
  ensure_scratch(&ctx->tspace, &ctx->tspace_nlimbs, vsize, u, v);
  if (vsize < KARATSUBA_THRESHOLD)
    mul_basecase(res, u, vsize, v, vsize);
  else
    limb_mul_karatsuba(res, u, v, vsize, ctx->tspace);
  res += vsize;
  u += vsize;
  usize -= vsize;

  // Whole blocks: res[0..vsize) holds the high half of the previous block
  // product, the limbs above it are not yet written.
  if (usize >= vsize) {
    ensure_scratch(&ctx->tp, &ctx->tp_nlimbs, vsize, u, v);
    do {
      if (vsize < KARATSUBA_THRESHOLD)
        mul_basecase(ctx->tp, u, vsize, v, vsize);
      else
        limb_mul_karatsuba(ctx->tp, u, v, vsize, ctx->tspace);
      mpi_limb_t cy = limb_add_n(res, res, ctx->tp, vsize);
      limb_add_1(res + vsize, ctx->tp + vsize, vsize, cy);
      res += vsize;
      u += vsize;
      usize -= vsize;
    } while (usize >= vsize);
  }

  if (usize) {
    if (usize < KARATSUBA_THRESHOLD) {
      limb_mul(ctx->tspace, v, vsize, u, usize);
    } else {
      if (!ctx->next) ctx->next = static_cast<karatsuba_ctx*>(xmalloc_zeroed(sizeof(karatsuba_ctx)));
      limb_mul_karatsuba_case(ctx->tspace, v, vsize, u, usize, ctx->next);
    }
    mpi_limb_t cy = limb_add_n(res, res, ctx->tspace, vsize);
    limb_add_1(res + vsize, ctx->tspace + vsize, usize, cy);
  }
}

mpi_limb_t limb_mul(mpi_limb_t* res, const mpi_limb_t* u, int usize, const mpi_limb_t* v,
                    int vsize) {
  if (vsize == 0) return 0;
  if (vsize < KARATSUBA_THRESHOLD) return mul_basecase(res, u, usize, v, vsize);
  karatsuba_ctx ctx{};
  limb_mul_karatsuba_case(res, u, usize, v, vsize, &ctx);
  karatsuba_ctx_release(&ctx);
  return res[usize + vsize - 1];
}

void limb_mul_n(mpi_limb_t* res, const mpi_limb_t* a, const mpi_limb_t* b, int size) {
  mpi_limb_t* scratch = alloc_scratch(2 * size, a, b);
  if (a == b)
    sqr_n(res, a, size, scratch);
  else
    mul_n(res, a, b, size, scratch);
  mpi_free_limb_space(scratch);
}

void karatsuba_ctx_release(karatsuba_ctx* ctx) {
  mpi_free_limb_space(ctx->tp);
  mpi_free_limb_space(ctx->tspace);
  ctx->tp = ctx->tspace = nullptr;
  for (karatsuba_ctx* c = ctx->next; c;) {
    karatsuba_ctx* next = c->next;
    mpi_free_limb_space(c->tspace);
    mpi_free_limb_space(c->tp);
    xfree(c);
    c = next;
  }
  ctx->next = nullptr;
}

}  // namespace ovk
