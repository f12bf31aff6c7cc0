// Prime generation for the key generators: random primes of an exact size
// (public ones in plain memory, secret ones in the secure pool with their two
// top bits set, so that the product of two has exactly twice the bits), and
// primes p whose p - 1 is a product of known primes (Lim-Lee), which Elgamal
// needs for its generator and DSA for its subgroup.
//
// Candidates pass a sieve over the odd primes below 5000, a Fermat test to
// base 2 and five Rabin-Miller trials. Every returned MPI and factor list
// belongs to the caller (mpi_free each entry, xfree the list). The callers
// choose the sizes: one that cannot be met is their bug (an internal error,
// log_bug); the searches themselves never fail, they run until they succeed.
//
// Progress is reported one character at a time: "+" a Rabin-Miller trial
// passed, "." candidates failed, ":" a fresh random start, "!" a new factor
// pool, ">" / "<" a longer / shorter q, "^" a generator candidate, "\n" the end
// of a prime. It goes to the installed hook, or to standard error without one.
#pragma once

#include <cstddef>

#include "crypto/mpi/mpiutil.h"

namespace ovk {

// The progress hook of prime generation, DSA and Elgamal: (opaque word, c).
using progress_callback = void (*)(void* opaque, int c);

// One installed progress hook; without a callback the character goes to
// standard error.
struct progress_hook {
  progress_callback cb = nullptr;
  void* opaque = nullptr;
  void emit(int c) const;
};

void primegen_set_progress_handler(progress_callback cb, void* opaque);

// 1 when n passes five Rabin-Miller trials (the first to base 2, the others
// to random bases), else 0; `count` grows by one per trial started. Values
// below 5 and even values are answered directly (2 and 3 are prime).
[[nodiscard]] int is_prime(mpi* n, int* count);

// true when n is at least 3 and 2^(n-1) mod n is 1: every odd prime passes,
// few composites do. For public values (it works in plain memory).
bool fermat_base2(mpi* n);

// A prime of exactly nbits bits (at least 16; a smaller size is an internal
// error), drawn at random level `level`, in the secure pool with the two top
// bits set when `secret` is nonzero.
mpi* gen_prime(unsigned nbits, int secret, int level);
mpi* generate_public_prime(unsigned nbits);
mpi* generate_secret_prime(unsigned nbits);

// A prime p of pbits bits with p - 1 = 2 q f1 ... fn (mode 0, every factor
// of at least qbits bits) or p - 1 = 2 q q0 f1 ... fn (mode 1, q0 of exactly
// qbits bits). `g`, when given (mode 0 only), receives a generator of the
// whole group. `factors`, when given, receives a new NULL-terminated list of
// copies: f1 ... fn in mode 0, q0 f1 ... fn in mode 1. Size combinations
// that allow no factor (or only one in mode 1) are an internal error:
// callers check them with elg_prime_sizes_possible first.
mpi* generate_elg_prime(int mode, unsigned pbits, unsigned qbits, mpi* g, mpi*** factors);
// true when generate_elg_prime can meet pbits and qbits in `mode`: p - 1
// has room for at least one pool factor of qbits bits (two in mode 1).
bool elg_prime_sizes_possible(int mode, unsigned pbits, unsigned qbits);

// Advances a selection of `ones` set flags out of `length` to the next
// combination; from the first `ones` flags set, C(length, ones) calls visit
// every selection once and come back. Exposed for its tests.
void m_out_of_n(char* flags, int ones, int length);

}  // namespace ovk
