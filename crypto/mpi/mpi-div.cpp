// Division: truncating and floor rules, small divisors.
#include "crypto/mpi/mpi-internal.h"
#include "runtime/logger.h"

namespace ovk {

namespace {

[[noreturn]] void division_by_zero() { log_bug("mpi division by zero\n"); }

// A copy of a divisor that the result would overwrite, released with it.
struct divisor_copy {
  mpi* copy = nullptr;
  const mpi* use;
  divisor_copy(const mpi* divisor, const mpi* r1, const mpi* r2) : use(divisor) {
    if (divisor == r1 || divisor == r2) use = copy = mpi_copy(divisor);
  }
  ~divisor_copy() { mpi_free(copy); }
};

}  // namespace

void mpi_divmod_trunc(mpi* quot, mpi* rem, const mpi* num, const mpi* den) {
  if (quot == rem) log_bug_here("quot != rem");
  int dsize = mpi_limb_size(den);
  if (!dsize) division_by_zero();
  int nsize = mpi_limb_size(num);
  int rsign = !!num->sign;
  int qsign = rsign ^ !!den->sign;
  bool secure = mpi_is_secure(num) || mpi_is_secure(den) || mpi_is_secure(rem) ||
                (quot && mpi_is_secure(quot));
  int qsize = nsize - dsize + 1;

  mpi_resize(rem, static_cast<unsigned>(nsize + 1));
  if (qsize <= 0) {
    if (num != rem) mpi_copy_limbs(rem->d, num->d, nsize);
    rem->nlimbs = nsize;
    rem->sign = rsign;
    if (quot) {
      quot->nlimbs = 0;
      quot->sign = 0;
    }
    return;
  }
  if (quot) mpi_resize(quot, static_cast<unsigned>(qsize));
  // Every resize is done: the limb pointers stay valid from here on.
  const mpi_limb_t* np = num->d;
  const mpi_limb_t* dp = den->d;
  mpi_limb_t* rp = rem->d;
  mpi_limb_t* qp = quot ? quot->d : nullptr;

  if (dsize == 1) {
    mpi_limb_t r;
    if (quot) {
      r = limb_divmod_1(qp, np, nsize, dp[0]);
      quot->nlimbs = nsize - (qp[nsize - 1] == 0);
      quot->sign = qsign;
    } else {
      r = limb_mod_1(np, nsize, dp[0]);
    }
    rp[0] = r;
    rem->nlimbs = r ? 1 : 0;
    rem->sign = rsign;
    return;
  }

  limb_space num_copy, den_copy;
  if (qp && qp == np) {
    num_copy.p = mpi_alloc_limb_space(static_cast<unsigned>(nsize), secure);
    mpi_copy_limbs(num_copy.p, np, nsize);
    np = num_copy.p;
  }
  unsigned shift = limb_clz(dp[dsize - 1]);
  int rsize = nsize;
  if (shift) {
    // Normalise the divisor so that its top bit is set; the numerator
    // moves with it and the remainder is shifted back at the end.
    den_copy.p = mpi_alloc_limb_space(static_cast<unsigned>(dsize), secure);
    limb_lshift(den_copy.p, dp, dsize, shift);
    dp = den_copy.p;
    mpi_limb_t carry = limb_lshift(rp, np, nsize, shift);
    if (carry) rp[rsize++] = carry;
  } else {
    if (dp == rp || dp == qp) {
      den_copy.p = mpi_alloc_limb_space(static_cast<unsigned>(dsize), secure);
      mpi_copy_limbs(den_copy.p, dp, dsize);
      dp = den_copy.p;
    }
    if (rp != np) mpi_copy_limbs(rp, np, nsize);
  }

  // Without a quotient record its limbs go to the consumed top of the
  // remainder's space.
  mpi_limb_t top = limb_divrem(qp ? qp : rp + dsize, 0, rp, rsize, dp, dsize);
  if (quot) {
    int n = rsize - dsize;
    if (top) qp[n++] = top;
    while (n > 0 && qp[n - 1] == 0) n--;
    quot->nlimbs = n;
    quot->sign = qsign;
  }
  rsize = dsize;
  while (rsize > 0 && rp[rsize - 1] == 0) rsize--;
  if (shift && rsize) {
    limb_rshift(rp, rp, rsize, shift);
    if (rp[rsize - 1] == 0) rsize--;
  }
  rem->nlimbs = rsize;
  rem->sign = rsign;
}

void mpi_rem_trunc(mpi* rem, const mpi* num, const mpi* den) {
  mpi_divmod_trunc(nullptr, rem, num, den);
}

void mpi_mod(mpi* rem, const mpi* dividend, const mpi* divisor) {
  int dsign = !!divisor->sign;
  divisor_copy div(divisor, rem, nullptr);
  mpi_divmod_trunc(nullptr, rem, dividend, div.use);
  // A nonzero truncating remainder has the dividend's sign.
  if (rem->nlimbs && !!rem->sign != dsign) mpi_add(rem, rem, div.use);
}

// The signs are taken before dividing: the quotient may be the dividend
// record, whose sign the division replaces.
void mpi_div_floor(mpi* quot, const mpi* dividend, const mpi* divisor) {
  int differ = !!dividend->sign != !!divisor->sign;
  bool secure = mpi_is_secure(dividend) || mpi_is_secure(divisor) || mpi_is_secure(quot);
  unsigned n = static_cast<unsigned>(quot->nlimbs);
  mpi_ptr rem(secure ? mpi_alloc_secure(n) : mpi_alloc(n));
  divisor_copy div(divisor, quot, nullptr);
  mpi_divmod_trunc(quot, rem.get(), dividend, div.use);
  if (differ && rem->nlimbs) mpi_sub_ui(quot, quot, 1);
}

void mpi_divmod_floor(mpi* quot, mpi* rem, const mpi* dividend, const mpi* divisor) {
  int differ = !!dividend->sign != !!divisor->sign;
  divisor_copy div(divisor, quot, rem);
  mpi_divmod_trunc(quot, rem, dividend, div.use);
  if (differ && rem->nlimbs) {
    mpi_sub_ui(quot, quot, 1);
    mpi_add(rem, rem, div.use);
  }
}

mpi_limb_t mpi_mod_ui(mpi* rem, const mpi* dividend, mpi_limb_t s) {
  if (!s) division_by_zero();
  mpi_limb_t r = limb_mod_1(dividend->d, dividend->nlimbs, s);
  if (r && dividend->sign) r = s - r;
  if (rem) {
    mpi_resize(rem, 1);
    rem->d[0] = r;
    rem->nlimbs = r ? 1 : 0;
  }
  return r;
}

bool mpi_divisible_ui(const mpi* a, mpi_limb_t s) {
  if (!s) division_by_zero();
  return limb_mod_1(a->d, a->nlimbs, s) == 0;
}

}  // namespace ovk
