// Multi-precision integers: the `mpi` record, its life cycle, and the signed
// arithmetic and modular exponentiation that the public-key code, the prime
// generator and the packet code compute with. Conversions to bytes, the
// OpenPGP wire form and hexadecimal text are in crypto/mpi/mpicoder.h; the
// limb layer underneath is crypto/mpi/limb.h.
//
// Ownership: whoever allocates a record frees it with mpi_free (mpi_ptr owns
// one). A record owns its limb space `d`; the record itself is plain memory,
// the limbs follow the secure flag: an MPI flagged MPI_FLAG_SECURE keeps its
// limbs in the secure pool through every operation (growing, clearing,
// setting), and every temporary the library makes over a secret operand is
// taken from the secure pool and wiped when released.
//
// Results: the first argument is the result and may be the same record as
// an input unless a function says otherwise; results are grown as needed
// and normalised (no zero top limb) unless stated. Allocation failures end
// the program in the allocator. Division by a zero divisor is an internal
// error (log_bug); functions whose operands may come from outside data (a
// modulus from a key packet, a value to invert) return an error code
// instead.
//
// CT: most of this is not constant-time: comparisons, divisions and the
// binary method of mpi_pow_mod (even moduli) branch on the values. For an
// odd modulus and any operand flagged secure, mpi_pow_mod and
// mpi_pow_mod_pair run a fixed sequence of Montgomery products whatever the
// exponent's bits and read their whole window table at every window; the
// divisions that bring values into Montgomery form and back still branch
// on them.
#pragma once

#include <cstdint>
#include <memory>

#include "crypto/mpi/limb.h"

namespace ovk {

// Bit 0: the value is secret, its limbs live in the secure pool. Bit 2: `d`
// holds `nbits` bytes of opaque data. A flags value of 8 or more is invalid.
inline constexpr unsigned MPI_FLAG_SECURE = 1;
inline constexpr unsigned MPI_FLAG_OPAQUE = 4;

// The largest bit count read or written in wire form: a 16-bit count field
// could say 65535, but no key or signature of the program comes near 16384.
inline constexpr unsigned MPI_MAX_WIRE_BITS = 16384;

struct mpi {
  int alloced;     // limbs the limb space holds
  int nlimbs;      // limbs in use; 0 is the value zero
  unsigned nbits;  // wire bit count as read, or opaque byte length
  int sign;        // nonzero: negative
  unsigned flags;  // MPI_FLAG_*
  mpi_limb_t* d;   // limb space or opaque data; NULL when none
};

// When set (debug bit 0x20), allocation and release write debug lines.
extern int mpi_debug_flag;

struct mpi_deleter {
  void operator()(mpi* a) const;
};
using mpi_ptr = std::unique_ptr<mpi, mpi_deleter>;

// --- Allocation and release ---------------------------------------------

mpi* mpi_alloc(unsigned nlimbs);
mpi* mpi_alloc_secure(unsigned nlimbs);
mpi* mpi_alloc_set_ui(mpi_limb_t value);
// A new zero of the same kind and size (opaque: a copy of the data).
mpi* mpi_alloc_like(const mpi* a);
mpi* mpi_copy(const mpi* a);
void mpi_free(mpi* a);
mpi_limb_t* mpi_alloc_limb_space(unsigned nlimbs, int secure);
void mpi_free_limb_space(mpi_limb_t* limbs);
void mpi_assign_limb_space(mpi* a, mpi_limb_t* limbs, unsigned count);
void mpi_resize(mpi* a, unsigned nlimbs);
void mpi_move_to_secure(mpi* a);

// --- Setting and reading values -------------------------------------------

// w = u. w keeps its own secure flag and takes u's: a secret value copied
// into a plain record moves that record's limbs into the secure pool. An
// opaque u gives w a copy of its data.
void mpi_set(mpi* w, const mpi* u);
void mpi_set_ui(mpi* w, mpi_limb_t value);
void mpi_clear(mpi* a);
void mpi_swap(mpi* a, mpi* b);
// Makes `a` (a new record when NULL) own `length` bytes of opaque `data`.
mpi* mpi_set_opaque(mpi* a, void* data, unsigned length);
void* mpi_get_opaque(const mpi* a, unsigned* length);

inline int mpi_get_nlimbs(const mpi* a) { return a->nlimbs; }
inline int mpi_is_neg(const mpi* a) { return a->sign; }
inline unsigned mpi_get_flags(const mpi* a) { return a->flags; }
inline unsigned mpi_bytes_to_nlimbs(unsigned n) { return (n + BYTES_PER_LIMB - 1) / BYTES_PER_LIMB; }
inline unsigned mpi_bits_to_nlimbs(unsigned n) { return (n + BITS_PER_LIMB - 1) / BITS_PER_LIMB; }
void mpi_check(const mpi* a);

// --- Addition and subtraction ---------------------------------------------

void mpi_add(mpi* w, const mpi* u, const mpi* v);
void mpi_sub(mpi* w, const mpi* u, const mpi* v);
void mpi_add_ui(mpi* w, const mpi* u, mpi_limb_t s);
void mpi_sub_ui(mpi* w, const mpi* u, mpi_limb_t s);
void mpi_add_mod(mpi* w, const mpi* u, const mpi* v, const mpi* m);
void mpi_sub_mod(mpi* w, const mpi* u, const mpi* v, const mpi* m);

// --- Bits and shifts (bit 0 is the lowest bit of limb 0) ------------------

int mpi_test_bit(const mpi* a, unsigned n);
// Limbs added to reach bit n are cleared.
void mpi_set_bit(mpi* a, unsigned n);
// As mpi_set_bit, then n becomes the top bit.
void mpi_set_top_bit(mpi* a, unsigned n);
void mpi_clear_bit(mpi* a, unsigned n);
void mpi_clear_bits_from(mpi* a, unsigned n);
// x = a >> n for n < 32, with a's sign.
void mpi_shift_right(mpi* x, const mpi* a, unsigned n);
// w = |u| >> n (truncating); w's sign is left as it was.
void mpi_div_2exp(mpi* w, const mpi* u, unsigned n);
void mpi_mul_2exp(mpi* w, const mpi* u, unsigned n);
void mpi_shift_right_limbs(mpi* a, unsigned count);
void mpi_shift_left_limbs(mpi* a, unsigned count);
void mpi_normalize(mpi* a);
unsigned mpi_bit_length(mpi* a);
unsigned mpi_trailing_zeros(const mpi* a);
// Limb 0; with `out`, out[0] = limb 1 and out[1] = limb 0 (a key ID's words).
mpi_limb_t mpi_get_low64(const mpi* a, uint32_t out[2]);

// --- Comparison -------------------------------------------------------------

// Negative, 0 or positive as u <, =, > v; zero compares equal to zero
// whatever its sign flag. Both are normalised.
int mpi_cmp(mpi* u, mpi* v);
// -1, 0 or 1 comparing u with the small value s; u is normalised.
int mpi_cmp_ui(mpi* u, mpi_limb_t s);

// --- Division (a zero divisor is an internal error) -----------------------

// Truncating: quot (may be NULL) and rem must be different records.
void mpi_divmod_trunc(mpi* quot, mpi* rem, const mpi* num, const mpi* den);
void mpi_rem_trunc(mpi* rem, const mpi* num, const mpi* den);
// Floor remainder (the divisor's sign): 0 <= rem < divisor for divisor > 0.
void mpi_mod(mpi* rem, const mpi* dividend, const mpi* divisor);
void mpi_div_floor(mpi* quot, const mpi* dividend, const mpi* divisor);
void mpi_divmod_floor(mpi* quot, mpi* rem, const mpi* dividend, const mpi* divisor);
// |dividend| mod s, as s - r for a negative dividend; stored in rem when
// given (rem's sign is left alone).
mpi_limb_t mpi_mod_ui(mpi* rem, const mpi* dividend, mpi_limb_t s);
bool mpi_divisible_ui(const mpi* a, mpi_limb_t s);

// --- Greatest common divisor and inverse ----------------------------------

// g = gcd(|a|, |b|); 1 when that is 1, else 0.
int mpi_gcd(mpi* g, const mpi* a, const mpi* b);
// x = a^-1 mod n. 0 on success; ERR_BAD_MPI when there is no inverse (a is
// 0 mod n, a and n share a factor, or n < 2), x is then 0.
[[nodiscard]] int mpi_inv_mod(mpi* x, const mpi* a, const mpi* n);

// --- Multiplication -------------------------------------------------------

// w = u * v. A product of secret operands never touches plain memory
// except as the final result of a plain w.
void mpi_mul(mpi* w, const mpi* u, const mpi* v);
void mpi_mul_mod(mpi* w, const mpi* u, const mpi* v, const mpi* m);
void mpi_mul_ui(mpi* w, const mpi* u, mpi_limb_t s);

// --- Modular exponentiation -----------------------------------------------

// res = base^|exp| mod mod; a negative base with an odd exponent gives
// mod - |result|. res may be any of the inputs. 0 on success; ERR_BAD_MPI
// for a zero modulus (res is then 0). Odd moduli take the Montgomery path
// (fixed windows); even ones the left-to-right binary method.
[[nodiscard]] int mpi_pow_mod(mpi* res, const mpi* base, const mpi* exp, const mpi* mod);
// res1 = base1^|exp1| mod mod1 and res2 = base2^|exp2| mod mod2, as two
// mpi_pow_mod calls would give them, computed side by side where the CPU
// gains by it (the two halves of an RSA secret operation). Each result may
// be one of its own power's inputs, not one of the other's. 0, or the
// first error.
[[nodiscard]] int mpi_pow_mod_pair(mpi* res1, const mpi* base1, const mpi* exp1, const mpi* mod1,
                                   mpi* res2, const mpi* base2, const mpi* exp2, const mpi* mod2);
// res = product of bases[j]^exps[j] mod mod over the NULL-terminated arrays
// (1 to 9 entries, at least one nonzero exponent: internal assertions).
// 0, or ERR_BAD_MPI for a zero modulus.
[[nodiscard]] int mpi_multi_pow_mod(mpi* res, mpi* const* bases, mpi* const* exps, const mpi* mod);

}  // namespace ovk
