// Shared internals of crypto/mpi/: helpers of the arithmetic files and the
// entries that tests call to compare the two exponentiation methods.
#pragma once

#include <cstring>
#include <source_location>

#include "crypto/mpi/mpiutil.h"

namespace ovk {

// A failed precondition of the library: logs the expression and aborts.
[[noreturn]] void mpi_assert_failed(const char* expr,
                                    std::source_location loc = std::source_location::current());
#define MPI_ASSERT(expr) ((expr) ? (void)0 : ::ovk::mpi_assert_failed(#expr))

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

// The left-to-right binary method (one square per exponent bit, one product
// per set bit, a long division after each): the reference that the
// Montgomery path is checked against. Same contract as mpi_pow_mod.
[[nodiscard]] int mpi_pow_mod_binary(mpi* res, const mpi* base, const mpi* exp, const mpi* mod);
// The Montgomery sliding-window method for an odd modulus; the BMI2/ADX
// build of its inner loops is chosen through platform_cpu().
[[nodiscard]] int mpi_pow_mod_mont(mpi* res, const mpi* base, const mpi* exp, const mpi* mod);

// The engine of the Montgomery path in its two builds (mont-engine.h):
// acc = bm^e out of Montgomery form, for the n-word odd modulus m with
// minv = -m^-1 mod 2^64, 2n words of scratch and a window table of
// 2^(window-1) + 1 residues.
void mont_pow_portable(uint64_t* acc, const uint64_t* bm, const mpi_limb_t* e, int ebits,
                       const uint64_t* m, int n, uint64_t minv, uint64_t* scratch,
                       uint64_t* table, int window);
void mont_pow_adx(uint64_t* acc, const uint64_t* bm, const mpi_limb_t* e, int ebits,
                  const uint64_t* m, int n, uint64_t minv, uint64_t* scratch, uint64_t* table,
                  int window);

// Shared steps of both methods: the zero-modulus error (res = 0), the
// power 0 (1, or 0 modulo 1), and storing the r of rsize limbs (room for the
// modulus's limb count) in res, as mod - r when `negate` is set and r != 0.
int mpi_pow_result_zero_modulus(mpi* res);
void mpi_pow_result_one(mpi* res, const mpi* mod);
void mpi_pow_finish(mpi* res, mpi_limb_t* r, int rsize, const mpi* mod, bool negate);

}  // namespace ovk
