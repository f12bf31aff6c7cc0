// Products of several powers at once (simultaneous exponentiation).
#include "crypto/mpi/mpi-internal.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

// The Montgomery path serves up to this many bases (a table of 2^k
// residues); the program's only caller, DSA verification, passes two.
constexpr int MONT_MAX_BASES = 4;

// One square per exponent bit and one product by the precomputed product of
// the bases whose exponents have that bit set, each reduced by a division.
// The running value is a temporary, so res may be one of the inputs.
void multi_pow_reference(mpi* res, mpi* const* bases, mpi* const* exps, const mpi* mod, int k,
                         unsigned t) {
  bool secure = mpi_is_secure(res) || mpi_is_secure(mod);
  for (int j = 0; j < k; j++)
    secure = secure || mpi_is_secure(bases[j]) || mpi_is_secure(exps[j]);

  int entries = 1 << k;
  mpi** table = xcalloc_array<mpi*>(static_cast<size_t>(entries));
  unsigned size = static_cast<unsigned>(mpi_limb_size(mod) + 1);
  mpi_ptr tmp(mpi_temp(size, secure)), acc(mpi_temp(size, secure));
  mpi_set_ui(acc.get(), 1);
  for (unsigned bit = t; bit-- > 0;) {
    mpi_mul_mod(tmp.get(), acc.get(), acc.get(), mod);
    int idx = 0;
    for (int j = 0; j < k; j++) idx |= mpi_test_bit(exps[j], bit) << j;
    if (idx < 0 || idx >= (1 << k)) log_bug_here("idx >= 0 && idx < (1 << k)");
    if (!table[idx]) {
      if (!idx) {
        table[0] = mpi_temp(1, secure);
        mpi_set_ui(table[0], 1);
      } else {
        for (int j = 0; j < k; j++) {
          if (!(idx & (1 << j))) continue;
          if (!table[idx])
            table[idx] = mpi_temp_copy(bases[j], secure);
          else
            mpi_mul_mod(table[idx], table[idx], bases[j], mod);
        }
      }
    }
    mpi_mul_mod(acc.get(), tmp.get(), table[idx], mod);
  }
  mpi_set_value(res, acc.get());
  for (int j = 0; j < entries; j++) mpi_free(table[j]);
  xfree(table);
}

// The preconditions; k and the longest exponent's bit length t. Returns
// true when the call is settled (a zero modulus: res = 0, *rc the error).
bool multi_pow_check(mpi* res, mpi* const* bases, mpi* const* exps, const mpi* mod, int* kp,
                     unsigned* tp, int* rc) {
  int k = 0;
  while (bases[k]) k++;
  if (!k) log_bug_here("k");
  int i = 0;
  while (exps[i]) i++;
  if (i != k) log_bug_here("i == k");
  if (k >= 10) log_bug_here("k < 10");
  *kp = k;
  if (!mpi_limb_size(mod)) {
    *rc = mpi_pow_result_zero_modulus(res);
    return true;
  }
  unsigned t = 0;
  for (int j = 0; j < k; j++) {
    unsigned bits = mpi_bit_length_of(exps[j]);
    if (bits > t) t = bits;
  }
  if (!t) log_bug_here("t");
  *tp = t;
  *rc = 0;
  return false;
}

bool mont_serves(const mpi* mod, int k) { return k <= MONT_MAX_BASES && !mod->sign && (mod->d[0] & 1); }

}  // namespace

int mpi_multi_pow_mod_engine(const mont_engine* eng, mpi* res, mpi* const* bases,
                             mpi* const* exps, const mpi* mod) {
  int k, rc;
  unsigned t;
  if (multi_pow_check(res, bases, exps, mod, &k, &t, &rc)) return rc;
  if (eng && mont_serves(mod, k))
    mpi_multi_pow_mod_mont(eng, res, bases, exps, mod, k, t);
  else
    multi_pow_reference(res, bases, exps, mod, k, t);
  return 0;
}

int mpi_multi_pow_mod(mpi* res, mpi* const* bases, mpi* const* exps, const mpi* mod) {
  return mpi_multi_pow_mod_engine(mont_best_engine(mpi_bit_length_of(mod)), res, bases, exps, mod);
}

}  // namespace ovk
