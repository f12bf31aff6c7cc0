// The inner loops of the integer library and division on limb arrays.
#include "crypto/mpi/limb.h"

namespace ovk {

namespace {

// Works on bare arrays of 32-bit limbs by forming each step in a 64-bit value, storing its low
// half and passing the high half on to the next limb. Long division builds on the simpler loops:
// it takes the divisor off the top once if it fits, then estimates each quotient limb, subtracts
// that multiple of the divisor and adds the divisor back when the estimate was one too large. The
// two counters are plain globals without synchronisation, written only by limb_divrem.
uint32_t addback_count = 0;
uint32_t divrem_count = 0;

inline mpi_limb_t lo(mpi_dlimb_t x) { return static_cast<mpi_limb_t>(x); }
inline mpi_limb_t hi(mpi_dlimb_t x) { return static_cast<mpi_limb_t>(x >> 32); }
inline mpi_dlimb_t join(mpi_limb_t h, mpi_limb_t l) {
  // The high limb is widened first, because shifting a 32-bit value by 32 is undefined.
  return (static_cast<mpi_dlimb_t>(h) << 32) | l;
}

}  // namespace

uint32_t limb_test_addback_count() { return addback_count; }
uint32_t limb_test_divrem_count() { return divrem_count; }

// The carry and borrow are carried in a 64-bit sum, so the loops have no
// data-dependent branch.
mpi_limb_t limb_add_n(mpi_limb_t* res, const mpi_limb_t* a, const mpi_limb_t* b, int size) {
  mpi_dlimb_t c = 0;
  for (int i = 0; i < size; i++) {
    c += static_cast<mpi_dlimb_t>(a[i]) + b[i];
    res[i] = lo(c);
    c >>= 32;
  }
  return lo(c);
}

mpi_limb_t limb_sub_n(mpi_limb_t* res, const mpi_limb_t* a, const mpi_limb_t* b, int size) {
  mpi_dlimb_t borrow = 0;
  for (int i = 0; i < size; i++) {
    mpi_dlimb_t d = static_cast<mpi_dlimb_t>(a[i]) - b[i] - borrow;
    res[i] = lo(d);
    // A negative difference wraps modulo 2^64 and sets bit 63, while a non-negative one is below
    // 2^32. For 0 - 1 the limb stored is 0xFFFFFFFF and the borrow is 1.
    borrow = d >> 63;
  }
  return lo(borrow);
}

mpi_limb_t limb_lshift(mpi_limb_t* res, const mpi_limb_t* a, int size, unsigned count) {
  // A count of 0 would make this a shift by 32, which is undefined on a limb.
  unsigned back = 32 - count;
  mpi_limb_t high = a[size - 1];
  mpi_limb_t out = high >> back;
  for (int i = size - 1; i > 0; i--) {
    // Each source limb is read before its slot can be overwritten, which is what allows shifting
    // in place.
    mpi_limb_t low = a[i - 1];
    res[i] = (high << count) | (low >> back);
    high = low;
  }
  res[0] = high << count;
  return out;
}

mpi_limb_t limb_rshift(mpi_limb_t* res, const mpi_limb_t* a, int size, unsigned count) {
  unsigned back = 32 - count;
  mpi_limb_t low = a[0];
  mpi_limb_t out = low << back;
  for (int i = 0; i < size - 1; i++) {
    mpi_limb_t high = a[i + 1];
    res[i] = (low >> count) | (high << back);
    low = high;
  }
  res[size - 1] = low >> count;
  return out;
}

mpi_limb_t limb_mul_1(mpi_limb_t* res, const mpi_limb_t* a, int size, mpi_limb_t v) {
  mpi_dlimb_t c = 0;
  for (int i = 0; i < size; i++) {
    // The sum is at most (2^32-1)^2 + (2^32-1) = 2^64 - 2^32, so it cannot overflow.
    c += static_cast<mpi_dlimb_t>(a[i]) * v;
    res[i] = lo(c);
    c >>= 32;
  }
  return lo(c);
}

mpi_limb_t limb_addmul_1(mpi_limb_t* res, const mpi_limb_t* a, int size, mpi_limb_t v) {
  // a*v + res + carry is at most (2^32-1)^2 + 2*(2^32-1) = 2^64-1.
  mpi_dlimb_t c = 0;
  for (int i = 0; i < size; i++) {
    c += static_cast<mpi_dlimb_t>(a[i]) * v + res[i];
    res[i] = lo(c);
    c >>= 32;
  }
  return lo(c);
}

mpi_limb_t limb_submul_1(mpi_limb_t* res, const mpi_limb_t* a, int size, mpi_limb_t v) {
  mpi_limb_t borrow = 0;
  for (int i = 0; i < size; i++) {
    mpi_dlimb_t p = static_cast<mpi_dlimb_t>(a[i]) * v + borrow;
    mpi_limb_t x = res[i];
    mpi_limb_t pl = lo(p);
    res[i] = x - pl;
    // The sum fits a limb: hi(p) can reach 2^32-1 only when the low half of p is 0, and then x <
    // pl is false.
    borrow = hi(p) + (x < pl);
  }
  return borrow;
}

int limb_cmp(const mpi_limb_t* a, const mpi_limb_t* b, int size) {
  for (int i = size - 1; i >= 0; i--) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

mpi_limb_t limb_mod_1(const mpi_limb_t* a, int size, mpi_limb_t d) {
  if (size <= 0) return 0;
  mpi_limb_t r = 0;
  int i = size - 1;
  // A top limb below d is already the remainder so far, which saves one division.
  if (a[i] < d) r = a[i--];
  for (; i >= 0; i--) r = static_cast<mpi_limb_t>(join(r, a[i]) % d);
  return r;
}

mpi_limb_t limb_divmod_1(mpi_limb_t* q, const mpi_limb_t* a, int size, mpi_limb_t d) {
  if (size <= 0) return 0;
  mpi_limb_t r = 0;
  int i = size - 1;
  if (a[i] < d) {
    r = a[i];
    q[i--] = 0;
  }
  // r < d holds on entry to each step, so the quotient fits one limb. For a = {0, 1} and d = 2, x
  // is 2^32, giving q[0] = 0x80000000 and r = 0. Reading a[i] before writing q[i] lets q be a.
  for (; i >= 0; i--) {
    mpi_dlimb_t x = join(r, a[i]);
    q[i] = static_cast<mpi_limb_t>(x / d);
    r = static_cast<mpi_limb_t>(x % d);
  }
  return r;
}

// Knuth, TAOCP vol. 2, 4.3.1, Algorithm D. Fraction limbs are developed by
// shifting the running remainder up one limb and bringing in a zero.
mpi_limb_t limb_divrem(mpi_limb_t* q, int extra, mpi_limb_t* n, int nsize, const mpi_limb_t* d,
                       int dsize) {
  divrem_count++;
  mpi_limb_t most_sig = 0;
  if (dsize == 1) {
    mpi_limb_t dv = d[0];
    mpi_limb_t r = n[nsize - 1];
    // With its top bit set, dv is at least 2^31, so one subtraction brings any limb below it.
    if (r >= dv) {
      r -= dv;
      most_sig = 1;
    }
    for (int i = nsize - 2; i >= 0; i--) {
      mpi_dlimb_t x = join(r, n[i]);
      q[extra + i] = static_cast<mpi_limb_t>(x / dv);
      r = static_cast<mpi_limb_t>(x % dv);
    }
    // These limbs continue the quotient below the point: with dv = 0x80000000 and r = 0x40000000
    // the first is 0x80000000, one half.
    for (int i = extra - 1; i >= 0; i--) {
      mpi_dlimb_t x = join(r, 0);
      q[i] = static_cast<mpi_limb_t>(x / dv);
      r = static_cast<mpi_limb_t>(x % dv);
    }
    n[0] = r;
    return most_sig;
  }

  if (dsize == 2) {
    mpi_dlimb_t dd = join(d[1], d[0]);
    mpi_dlimb_t r = join(n[nsize - 1], n[nsize - 2]);
    // From here on r < dd, which keeps each later quotient limb within 32 bits.
    if (r >= dd) {
      r -= dd;
      most_sig = 1;
    }
    for (int i = nsize - 3 + extra; i >= 0; i--) {
      mpi_limb_t next = i >= extra ? n[i - extra] : 0;
      // The three-limb window r:next over the two-limb divisor: estimate
      // from the top limbs, then correct against the second divisor limb;
      // with two divisor limbs the corrected estimate is exact.
      mpi_limb_t r1 = hi(r);
      mpi_dlimb_t qhat, rhat;
      // Dividing here would give 2^32 or more, so the estimate is capped at the largest limb.
      if (r1 == d[1]) {
        qhat = 0xFFFFFFFFu;
        rhat = r - qhat * d[1];
      } else {
        qhat = r / d[1];
        rhat = r % d[1];
      }
      // Once rhat passes 32 bits the right side would exceed any product on the left, so the test
      // stops before lo(rhat) could truncate it. As d[1] is at least 2^31, this takes at most two
      // rounds.
      while (rhat <= 0xFFFFFFFFu && qhat * d[0] > join(lo(rhat), next)) {
        qhat--;
        rhat += d[1];
      }
      unsigned __int128 w = (static_cast<unsigned __int128>(r) << 32) | next;
      r = static_cast<mpi_dlimb_t>(w - static_cast<unsigned __int128>(qhat) * dd);
      q[i] = static_cast<mpi_limb_t>(qhat);
    }
    n[0] = lo(r);
    n[1] = hi(r);
    return most_sig;
  }

  // The window np[0..dsize] slides down one limb per quotient limb; its top
  // limb is at most the divisor's top limb.
  mpi_limb_t dx = d[dsize - 1];
  mpi_limb_t d1 = d[dsize - 2];
  mpi_limb_t* np = n + nsize - dsize;
  if (limb_cmp(np, d, dsize) >= 0) {
    limb_sub_n(np, np, d, dsize);
    most_sig = 1;
  }
  for (int i = nsize - dsize - 1 + extra; i >= 0; i--) {
    // While dividend limbs remain the window moves down over the next one. After that np stays at
    // n and the remainder itself is moved up, which is why n[dsize] must exist even when nsize
    // equals dsize.
    if (i >= extra) {
      np--;
    } else {
      for (int j = dsize; j > 0; j--) np[j] = np[j - 1];
      np[0] = 0;
    }
    mpi_limb_t top = np[dsize];
    mpi_limb_t u1 = np[dsize - 1];
    mpi_limb_t u2 = np[dsize - 2];
    mpi_dlimb_t qhat, rhat;
    if (top == dx) {
      qhat = 0xFFFFFFFFu;
      rhat = join(top, u1) - qhat * dx;
    } else {
      mpi_dlimb_t x = join(top, u1);
      qhat = x / dx;
      rhat = x % dx;
    }
    while (rhat <= 0xFFFFFFFFu && qhat * d1 > join(lo(rhat), u2)) {
      qhat--;
      rhat += dx;
    }
    mpi_limb_t borrow = limb_submul_1(np, d, dsize, static_cast<mpi_limb_t>(qhat));
    // limb_submul_1 leaves the window's top limb alone, so its borrow must equal top for an exact
    // estimate. After an overshoot, the carry out of limb_add_n cancels the excess borrow and is
    // dropped.
    if (borrow != top) {
      // The estimate from the top three limbs was one too large.
      limb_add_n(np, np, d, dsize);
      qhat--;
      addback_count++;
    }
    // Clear this before storing the quotient limb: when q is n + dsize and extra is 0, both are
    // the same slot.
    np[dsize] = 0;
    q[i] = static_cast<mpi_limb_t>(qhat);
  }
  return most_sig;
}

}  // namespace ovk
