// Shared internals of crypto/mpi/: helpers of the arithmetic files and the
// entries that tests call to compare the two exponentiation methods.
#pragma once

#include <cstring>

#include "crypto/mpi/mont.h"
#include "crypto/mpi/mpiutil.h"

namespace ovk {

// The limb count of a without zero top limbs, without changing the record.
inline int mpi_limb_size(const mpi* a) {
  int n = a->nlimbs;
  while (n > 0 && a->d[n - 1] == 0) n--;
  return n;
}

// mpi_bit_length without normalising the record.
inline unsigned mpi_bit_length_of(const mpi* a) {
  int n = mpi_limb_size(a);
  return n ? static_cast<unsigned>(BITS_PER_LIMB * n) - limb_clz(a->d[n - 1]) : 0;
}

inline bool mpi_is_secure(const mpi* a) { return (a->flags & MPI_FLAG_SECURE) != 0; }

inline void mpi_copy_limbs(mpi_limb_t* dst, const mpi_limb_t* src, int n) {
  if (n > 0) std::memmove(dst, src, static_cast<size_t>(n) * sizeof(mpi_limb_t));
}
inline void mpi_zero_limbs(mpi_limb_t* dst, int n) {
  if (n > 0) std::memset(dst, 0, static_cast<size_t>(n) * sizeof(mpi_limb_t));
}

// A limb block of the library's own that is released (and, in the secure
// pool, wiped) when it goes out of scope.
struct limb_space {
  mpi_limb_t* p = nullptr;
  limb_space() = default;
  limb_space(unsigned n, bool secure) : p(mpi_alloc_limb_space(n, secure)) {}
  ~limb_space() { mpi_free_limb_space(p); }
  limb_space(const limb_space&) = delete;
  limb_space& operator=(const limb_space&) = delete;
  mpi_limb_t* take() {
    mpi_limb_t* q = p;
    p = nullptr;
    return q;
  }
};

// Temporaries of the library: a zero with room for nlimbs limbs, and a copy
// of a's value (without zero top limbs, one spare limb), both in the secure
// pool when `secure` is set.
mpi* mpi_temp(unsigned nlimbs, bool secure);
mpi* mpi_temp_copy(const mpi* a, bool secure);
// w = u's value (limbs, count, sign), w keeping its own memory kind and
// flags; for results computed in temporaries.
void mpi_set_value(mpi* w, const mpi* u);

// A workspace of 64-bit words for one computation: for secret work from the
// secure scratch stack (or from the secure pool when the stack has no room),
// else from the heap; released, and wiped when secure, at the end of its
// scope. Workspaces nest, so scratch blocks come back in order.
class mpi_workspace {
 public:
  mpi_workspace(size_t words, bool secure);
  ~mpi_workspace();
  mpi_workspace(const mpi_workspace&) = delete;
  mpi_workspace& operator=(const mpi_workspace&) = delete;
  uint64_t* get() const { return p_; }

 private:
  uint64_t* p_;
};

// The left-to-right binary method (one square per exponent bit, one product
// per set bit, a long division after each): the reference that the
// Montgomery path is checked against. Same contract as mpi_pow_mod.
[[nodiscard]] int mpi_pow_mod_binary(mpi* res, const mpi* base, const mpi* exp, const mpi* mod);
// The Montgomery method for an odd modulus with the fastest engine this CPU
// runs for the modulus's size.
[[nodiscard]] int mpi_pow_mod_mont(mpi* res, const mpi* base, const mpi* exp, const mpi* mod);
const mont_engine* mont_best_engine(unsigned mbits);

// The engines this CPU runs (portable first, then bmi2/adx and avx512 ifma
// when present; only the portable one under platform_force_portable), into
// a list of room for three; returns their count.
int mont_engines_available(const mont_engine** list);
// The Montgomery path with a given engine (one that cannot serve the size
// hands over to the best 64-bit one), for the differential tests: odd
// moduli only (mpi_pow_mod_engine, the pair falls back to two mpi_pow_mod
// calls otherwise). With a null engine mpi_multi_pow_mod_engine takes the
// reference method (one square and one long-division product per bit).
[[nodiscard]] int mpi_pow_mod_engine(const mont_engine* eng, mpi* res, const mpi* base,
                                     const mpi* exp, const mpi* mod);
[[nodiscard]] int mpi_pow_mod_pair_engine(const mont_engine* eng, mpi* res1, const mpi* base1,
                                          const mpi* exp1, const mpi* mod1, mpi* res2,
                                          const mpi* base2, const mpi* exp2, const mpi* mod2);
[[nodiscard]] int mpi_multi_pow_mod_engine(const mont_engine* eng, mpi* res, mpi* const* bases,
                                           mpi* const* exps, const mpi* mod);
// The Montgomery body of mpi_multi_pow_mod for k bases, the longest
// exponent of t bits, an odd positive modulus.
void mpi_multi_pow_mod_mont(const mont_engine* eng, mpi* res, mpi* const* bases,
                            mpi* const* exps, const mpi* mod, int k, unsigned t);

// Shared steps of both methods: the zero-modulus error (res = 0), the
// power 0 (1, or 0 modulo 1), and storing the r of rsize limbs (room for the
// modulus's limb count) in res, as mod - r when `negate` is set and r != 0.
int mpi_pow_result_zero_modulus(mpi* res);
void mpi_pow_result_one(mpi* res, const mpi* mod);
void mpi_pow_finish(mpi* res, mpi_limb_t* r, int rsize, const mpi* mod, bool negate);

}  // namespace ovk
