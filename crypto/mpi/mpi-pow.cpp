// Modular exponentiation: the dispatcher and the left-to-right binary
// method on limb arrays.
#include <utility>

#include "crypto/mpi/mpi-internal.h"
#include "runtime/errors.h"

namespace ovk {

namespace {

bool any_secure(const mpi* a, const mpi* b, const mpi* c, const mpi* d) {
  return mpi_is_secure(a) || mpi_is_secure(b) || mpi_is_secure(c) || mpi_is_secure(d);
}

void set_result(mpi* res, const mpi_limb_t* p, int n, int sign) {
  mpi_resize(res, static_cast<unsigned>(n));
  mpi_copy_limbs(res->d, p, n);
  res->nlimbs = n;
  res->sign = n ? sign : 0;
}

}  // namespace

int mpi_pow_result_zero_modulus(mpi* res) {
  mpi_set_ui(res, 0);
  return ERR_BAD_MPI;
}

// x^0 = 1, reduced: 0 modulo 1.
void mpi_pow_result_one(mpi* res, const mpi* mod) {
  int msize = mpi_limb_size(mod);
  mpi_set_ui(res, msize == 1 && mod->d[0] == 1 ? 0 : 1);
}

void mpi_pow_finish(mpi* res, mpi_limb_t* r, int rsize, const mpi* mod, bool negate) {
  int msize = mpi_limb_size(mod);
  while (rsize > 0 && r[rsize - 1] == 0) rsize--;
  if (negate && rsize) {
    // A negative base to an odd power: the residue of -|b|^e is m - r.
    mpi_limb_t borrow = limb_sub_n(r, mod->d, r, rsize);
    limb_sub_1(r + rsize, mod->d + rsize, msize - rsize, borrow);
    rsize = msize;
    while (rsize > 0 && r[rsize - 1] == 0) rsize--;
    set_result(res, r, rsize, mod->sign);
    return;
  }
  set_result(res, r, rsize, 0);
}

int mpi_pow_mod(mpi* res, const mpi* base, const mpi* exp, const mpi* mod) {
  int msize = mpi_limb_size(mod);
  if (!msize) return mpi_pow_result_zero_modulus(res);
  if (mod->d[0] & 1) return mpi_pow_mod_mont(res, base, exp, mod);
  return mpi_pow_mod_binary(res, base, exp, mod);
}

// Every reduction divides by the modulus shifted left until its top bit is
// set (m' = m * 2^s); residues modulo m' are residues modulo m, and only the
// final value is brought back: (r * 2^s mod m') / 2^s = r mod m.
int mpi_pow_mod_binary(mpi* res, const mpi* base, const mpi* exp, const mpi* mod) {
  int msize = mpi_limb_size(mod);
  if (!msize) return mpi_pow_result_zero_modulus(res);
  int esize = mpi_limb_size(exp);
  int bsize = mpi_limb_size(base);
  bool secure = any_secure(res, base, exp, mod);
  if (!esize) {
    mpi_pow_result_one(res, mod);
    return 0;
  }
  bool negate = (exp->d[0] & 1) && base->sign;

  limb_space mp(static_cast<unsigned>(msize), secure);
  unsigned shift = limb_clz(mod->d[msize - 1]);
  if (shift)
    limb_lshift(mp.p, mod->d, msize, shift);
  else
    mpi_copy_limbs(mp.p, mod->d, msize);

  // The base, reduced when it is longer than the modulus; the quotient of
  // each reduction overwrites the consumed top of the dividend.
  limb_space base_copy;
  const mpi_limb_t* bp = base->d;
  if (bsize > msize) {
    base_copy.p = mpi_alloc_limb_space(static_cast<unsigned>(bsize + 1), secure);
    mpi_copy_limbs(base_copy.p, bp, bsize);
    limb_divrem(base_copy.p + msize, 0, base_copy.p, bsize, mp.p, msize);
    bsize = msize;
    while (bsize > 0 && base_copy.p[bsize - 1] == 0) bsize--;
    bp = base_copy.p;
  }
  if (!bsize) {
    mpi_set_ui(res, 0);
    return 0;
  }

  unsigned space = static_cast<unsigned>(2 * (msize + 1));
  limb_space rspace(space, secure), xspace(space, secure), sqr_scratch;
  int sqr_scratch_size = 0;
  mpi_limb_t* rp = rspace.p;
  mpi_limb_t* xp = xspace.p;
  mpi_copy_limbs(rp, bp, bsize);
  int rsize = bsize;
  karatsuba_ctx ctx{};

  auto reduce = [&](int xsize) {
    if (xsize > msize) {
      limb_divrem(xp + msize, 0, xp, xsize, mp.p, msize);
      xsize = msize;
    }
    std::swap(rp, xp);
    rsize = xsize;
  };

  // The copy of the base stands for the top set bit of the exponent.
  int i = esize - 1;
  mpi_limb_t e = exp->d[i];
  unsigned top = limb_clz(e);
  e <<= top;
  e <<= 1;
  int c = BITS_PER_LIMB - 1 - static_cast<int>(top);
  for (;;) {
    for (; c > 0; c--, e <<= 1) {
      if (rsize < KARATSUBA_THRESHOLD) {
        limb_sqr_basecase(xp, rp, rsize);
      } else {
        if (sqr_scratch_size < 2 * rsize) {
          // Secret squares leave their partial sums here: secure, and
          // wiped when released.
          mpi_free_limb_space(sqr_scratch.p);
          sqr_scratch_size = 2 * rsize;
          sqr_scratch.p = mpi_alloc_limb_space(static_cast<unsigned>(sqr_scratch_size), secure);
        }
        limb_sqr_karatsuba(xp, rp, rsize, sqr_scratch.p);
      }
      reduce(2 * rsize);
      if (e & 0x80000000u) {
        if (bsize < KARATSUBA_THRESHOLD)
          limb_mul(xp, rp, rsize, bp, bsize);
        else
          limb_mul_karatsuba_case(xp, rp, rsize, bp, bsize, &ctx);
        reduce(rsize + bsize);
      }
    }
    if (--i < 0) break;
    e = exp->d[i];
    c = BITS_PER_LIMB;
  }
  karatsuba_ctx_release(&ctx);

  if (shift) {
    mpi_limb_t carry = limb_lshift(rp, rp, rsize, shift);
    if (carry) rp[rsize++] = carry;
  }
  if (rsize >= msize) {
    limb_divrem(rp + msize, 0, rp, rsize, mp.p, msize);
    rsize = msize;
  }
  if (shift) limb_rshift(rp, rp, rsize, shift);
  mpi_pow_finish(res, rp, rsize, mod, negate);
  return 0;
}

}  // namespace ovk
