// Bit access, shifts, normalisation and bit counts.
#include "crypto/mpi/mpi-internal.h"
#include "runtime/logger.h"

namespace ovk {

namespace {

// Grows a to reach limb `limb`, clearing the limbs it adds.
void extend_to(mpi* a, unsigned limb) {
  unsigned old = static_cast<unsigned>(a->nlimbs);
  if (limb < old) return;
  mpi_resize(a, limb + 1);
  // Limbs above the old count may hold leftovers, since other routines here shorten a number by
  // lowering nlimbs alone.
  mpi_zero_limbs(a->d + old, static_cast<int>(limb + 1 - old));
  a->nlimbs = static_cast<int>(limb + 1);
}

}  // namespace

int mpi_test_bit(const mpi* a, unsigned n) {
  unsigned limb = n / BITS_PER_LIMB;
  // Bits beyond the stored limbs read as 0.
  if (limb >= static_cast<unsigned>(a->nlimbs)) return 0;
  return (a->d[limb] >> (n % BITS_PER_LIMB)) & 1;
}

void mpi_set_bit(mpi* a, unsigned n) {
  unsigned limb = n / BITS_PER_LIMB;
  extend_to(a, limb);
  a->d[limb] |= mpi_limb_t(1) << (n % BITS_PER_LIMB);
}

// Makes bit n the highest one: for n = 35 it sets bit 3 of limb 1, masks that limb with 15 and
// drops all limbs above it. Lower bits keep their values.
void mpi_set_top_bit(mpi* a, unsigned n) {
  unsigned limb = n / BITS_PER_LIMB;
  unsigned bit = n % BITS_PER_LIMB;
  extend_to(a, limb);
  a->d[limb] |= mpi_limb_t(1) << bit;
  if (bit < BITS_PER_LIMB - 1) a->d[limb] &= (mpi_limb_t(2) << bit) - 1;
  a->nlimbs = static_cast<int>(limb + 1);
}

void mpi_clear_bit(mpi* a, unsigned n) {
  unsigned limb = n / BITS_PER_LIMB;
  if (limb >= static_cast<unsigned>(a->nlimbs)) return;
  a->d[limb] &= ~(mpi_limb_t(1) << (n % BITS_PER_LIMB));
}

// Keeps bits 0 to n-1. The limb holding bit n stays counted even if it becomes 0, as limb 1 does
// for n = 32, so the result may need mpi_normalize.
void mpi_clear_bits_from(mpi* a, unsigned n) {
  unsigned limb = n / BITS_PER_LIMB;
  if (limb >= static_cast<unsigned>(a->nlimbs)) return;
  a->d[limb] &= (mpi_limb_t(1) << (n % BITS_PER_LIMB)) - 1;
  a->nlimbs = static_cast<int>(limb + 1);
}

void mpi_shift_right(mpi* x, const mpi* a, unsigned n) {
  if (n >= BITS_PER_LIMB) log_bug_here("n < BITS_PER_LIMB");
  int size = a->nlimbs;
  int sign = a->sign;
  mpi_resize(x, static_cast<unsigned>(size));
  if (size > 0) {
    // limb_rshift does not accept a count of 0, so that case is a plain copy.
    if (n)
      limb_rshift(x->d, a->d, size, n);
    else
      mpi_copy_limbs(x->d, a->d, size);
  }
  x->nlimbs = size;
  x->sign = sign;
  mpi_normalize(x);
}

void mpi_div_2exp(mpi* w, const mpi* u, unsigned n) {
  int usize = u->nlimbs;
  unsigned limbs = n / BITS_PER_LIMB;
  unsigned bits = n % BITS_PER_LIMB;
  if (limbs >= static_cast<unsigned>(usize)) {
    w->nlimbs = 0;
    return;
  }
  int wsize = usize - static_cast<int>(limbs);
  mpi_resize(w, static_cast<unsigned>(wsize));
  // Taken after the resize, so that it points into the current array when w is u.
  const mpi_limb_t* up = u->d + limbs;
  if (bits) {
    limb_rshift(w->d, up, wsize, bits);
    // A shift of under 32 bits can empty only the top limb of a normalized number, so one test is
    // enough.
    if (w->d[wsize - 1] == 0) wsize--;
  } else {
    mpi_copy_limbs(w->d, up, wsize);
  }
  w->nlimbs = wsize;
}

// Splits n into whole limbs and remaining bits: n = 35 moves up one limb and shifts by 3. The
// extra limb reserved takes the bits shifted out of the top.
void mpi_mul_2exp(mpi* w, const mpi* u, unsigned n) {
  int usize = u->nlimbs;
  if (!usize) {
    w->nlimbs = 0;
    w->sign = 0;
    return;
  }
  int limbs = static_cast<int>(n / BITS_PER_LIMB);
  unsigned bits = n % BITS_PER_LIMB;
  int sign = u->sign;
  mpi_resize(w, static_cast<unsigned>(usize + limbs + 1));
  mpi_limb_t* wp = w->d;
  int wsize = usize + limbs;
  if (bits) {
    mpi_limb_t out = limb_lshift(wp + limbs, u->d, usize, bits);
    wp[wsize] = out;
    if (out) wsize++;
  } else {
    mpi_copy_limbs(wp + limbs, u->d, usize);
  }
  // Zeroed last, because when w is u these low limbs still hold source data until the shift or
  // copy is done.
  mpi_zero_limbs(wp, limbs);
  w->nlimbs = wsize;
  w->sign = sign;
}

void mpi_shift_right_limbs(mpi* a, unsigned count) {
  unsigned n = static_cast<unsigned>(a->nlimbs);
  // Shifting out every limb leaves zero, stored as no limbs.
  if (count >= n) {
    a->nlimbs = 0;
    return;
  }
  mpi_copy_limbs(a->d, a->d + count, static_cast<int>(n - count));
  a->d[n - count] = 0;
  a->nlimbs = static_cast<int>(n - count);
}

void mpi_shift_left_limbs(mpi* a, unsigned count) {
  int n = a->nlimbs;
  if (!n || !count) return;
  mpi_resize(a, static_cast<unsigned>(n) + count);
  mpi_copy_limbs(a->d + count, a->d, n);
  // Must follow the copy, which still reads these limbs.
  mpi_zero_limbs(a->d, static_cast<int>(count));
  a->nlimbs = n + static_cast<int>(count);
}

void mpi_normalize(mpi* a) {
  if (a->flags & MPI_FLAG_OPAQUE) return;
  a->nlimbs = mpi_limb_size(a);
}

// Trims leading zero limbs from a itself before counting, hence the non-const argument. An opaque
// record gives 0.
unsigned mpi_bit_length(mpi* a) {
  if (a->flags & MPI_FLAG_OPAQUE) return 0;
  mpi_normalize(a);
  return mpi_bit_length_of(a);
}

// For limbs {0, 8} the result is 32 + 3 = 35. A zero value gives the full width of its stored
// limbs, so 0 when there are none.
unsigned mpi_trailing_zeros(const mpi* a) {
  for (int i = 0; i < a->nlimbs; i++) {
    if (a->d[i])
      return static_cast<unsigned>(BITS_PER_LIMB * i + __builtin_ctz(a->d[i]));
  }
  return static_cast<unsigned>(BITS_PER_LIMB * a->nlimbs);
}

// Writes the higher limb first: {5, 7} gives out = {7, 5} and returns 5. Absent limbs count as 0,
// the sign is ignored, and out may be null when only the low limb is wanted.
mpi_limb_t mpi_get_low64(const mpi* a, uint32_t out[2]) {
  mpi_limb_t low = a->nlimbs >= 1 ? a->d[0] : 0;
  if (out) {
    out[0] = a->nlimbs >= 2 ? a->d[1] : 0;
    out[1] = low;
  }
  return low;
}

}  // namespace ovk
