// Products of several powers at once (simultaneous exponentiation).
#include "crypto/mpi/mpi-internal.h"
#include "runtime/memory.h"

namespace ovk {

// One square per exponent bit and one product by the precomputed product of
// the bases whose exponents have that bit set. The running value is a
// temporary, so res may be one of the inputs.
int mpi_multi_pow_mod(mpi* res, mpi* const* bases, mpi* const* exps, const mpi* mod) {
  int k = 0;
  while (bases[k]) k++;
  MPI_ASSERT(k);
  int i = 0;
  while (exps[i]) i++;
  MPI_ASSERT(i == k);
  MPI_ASSERT(k < 10);
  if (!mpi_limb_size(mod)) return mpi_pow_result_zero_modulus(res);

  unsigned t = 0;
  bool secure = mpi_is_secure(res) || mpi_is_secure(mod);
  for (int j = 0; j < k; j++) {
    unsigned bits = mpi_bit_length_of(exps[j]);
    if (bits > t) t = bits;
    secure = secure || mpi_is_secure(bases[j]) || mpi_is_secure(exps[j]);
  }
  MPI_ASSERT(t);

  int entries = 1 << k;
  mpi** table = xcalloc_array<mpi*>(static_cast<size_t>(entries));
  unsigned size = static_cast<unsigned>(mpi_limb_size(mod) + 1);
  mpi_ptr tmp(mpi_temp(size, secure)), acc(mpi_temp(size, secure));
  mpi_set_ui(acc.get(), 1);
  for (unsigned bit = t; bit-- > 0;) {
    mpi_mul_mod(tmp.get(), acc.get(), acc.get(), mod);
    int idx = 0;
    for (int j = 0; j < k; j++) idx |= mpi_test_bit(exps[j], bit) << j;
    MPI_ASSERT(idx >= 0 && idx < (1 << k));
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
  return 0;
}

}  // namespace ovk
