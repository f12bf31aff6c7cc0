// Modular exponentiation for odd moduli by Montgomery multiplication with
// sliding windows: the fast path of mpi_pow_mod.
#define MONT_NAMESPACE mont_portable
#define MONT_ENTRY mont_pow_portable
#define MONT_USE_ADX 0
#include "crypto/mpi/mont-engine.h"
#include "crypto/mpi/mpi-internal.h"
#include "platform/platform.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

// Window sizes by exponent length. Five bits at most: the table of a
// 4096-bit secret power (16 residues) must fit the secure pool beside the
// key itself.
int window_for(int ebits) {
  if (ebits > 239) return 5;
  if (ebits > 79) return 4;
  if (ebits > 23) return 3;
  if (ebits > 7) return 2;
  return 1;
}

// -m0^-1 mod 2^64 for odd m0 by Newton's iteration (each step doubles the
// correct low bits; 3*m0 ^ 2 is right in the low five).
uint64_t neg_inverse(uint64_t m0) {
  uint64_t x = (3 * m0) ^ 2;
  for (int i = 0; i < 4; i++) x *= 2 - m0 * x;
  return 0 - x;
}

// n words from the limbs of p (size limbs, zero beyond).
void to_words(uint64_t* w, int n, const mpi_limb_t* p, int size) {
  for (int j = 0; j < n; j++) {
    uint64_t lo = 2 * j < size ? p[2 * j] : 0;
    uint64_t hi = 2 * j + 1 < size ? p[2 * j + 1] : 0;
    w[j] = lo | (hi << 32);
  }
}

}  // namespace

int mpi_pow_mod_mont(mpi* res, const mpi* base, const mpi* exp, const mpi* mod) {
  int msize = mpi_limb_size(mod);
  if (!msize) return mpi_pow_result_zero_modulus(res);
  MPI_ASSERT(mod->d[0] & 1);
  int esize = mpi_limb_size(exp);
  if (!esize) {
    mpi_pow_result_one(res, mod);
    return 0;
  }
  bool secure = mpi_is_secure(res) || mpi_is_secure(base) || mpi_is_secure(exp) ||
                mpi_is_secure(mod);
  bool negate = (exp->d[0] & 1) && base->sign;
  int n = (msize + 1) / 2;

  // The base into Montgomery form: |base| * R mod m.
  mpi_ptr m(mpi_temp_copy(mod, secure));
  m->sign = 0;
  mpi_ptr b(mpi_temp_copy(base, secure));
  b->sign = 0;
  mpi_mul_2exp(b.get(), b.get(), static_cast<unsigned>(64 * n));
  mpi_mod(b.get(), b.get(), m.get());
  if (!b->nlimbs) {
    mpi_set_ui(res, 0);
    return 0;
  }

  int ebits = static_cast<int>(mpi_bit_length_of(exp));
  int window = window_for(ebits);
  size_t entries = (size_t(1) << (window - 1)) + 1;
  size_t words = static_cast<size_t>(n) * (3 + 2 + entries);
  size_t bytes = words * sizeof(uint64_t);
  xptr<uint64_t> work(static_cast<uint64_t*>(secure ? xmalloc_secure(bytes) : xmalloc(bytes)));
  uint64_t* mw = work.get();
  uint64_t* bm = mw + n;
  uint64_t* acc = bm + n;
  uint64_t* scratch = acc + n;
  uint64_t* table = scratch + 2 * n;
  to_words(mw, n, m->d, msize);
  to_words(bm, n, b->d, b->nlimbs);
  uint64_t minv = neg_inverse(mw[0]);

  // The mulx/adcx/adox build runs wherever the CPU has them.
  if (platform_cpu().bmi2 && platform_cpu().adx)
    mont_pow_adx(acc, bm, exp->d, ebits, mw, n, minv, scratch, table, window);
  else
    mont_pow_portable(acc, bm, exp->d, ebits, mw, n, minv, scratch, table, window);

  limb_space r(static_cast<unsigned>(2 * n), secure);
  for (int j = 0; j < n; j++) {
    r.p[2 * j] = static_cast<mpi_limb_t>(acc[j]);
    r.p[2 * j + 1] = static_cast<mpi_limb_t>(acc[j] >> 32);
  }
  mpi_pow_finish(res, r.p, msize, mod, negate);
  return 0;
}

}  // namespace ovk
