// Greatest common divisor and modular inverse.
#include "crypto/mpi/mpi-internal.h"
#include "runtime/errors.h"

namespace ovk {

namespace {

bool is_odd(const mpi* a) { return a->nlimbs > 0 && (a->d[0] & 1); }
bool is_negative(const mpi* a) { return a->sign && mpi_limb_size(a) > 0; }
bool is_zero(const mpi* a) { return mpi_limb_size(a) == 0; }

}  // namespace

int mpi_gcd(mpi* g, const mpi* a, const mpi* b) {
  bool secure = mpi_is_secure(a) || mpi_is_secure(b) || mpi_is_secure(g);
  mpi_ptr x(mpi_temp_copy(a, secure)), y(mpi_temp_copy(b, secure)), r(mpi_temp(0, secure));
  x->sign = y->sign = 0;
  while (!is_zero(y.get())) {
    mpi_mod(r.get(), x.get(), y.get());
    x.swap(y);
    y.swap(r);
  }
  mpi_set_value(g, x.get());
  return mpi_cmp_ui(g, 1) == 0;
}

// The binary extended Euclidean algorithm (Knuth, TAOCP vol. 2, 4.5.2,
// exercise 39) on u = a mod n and v = n. With v odd the second Bezout
// column is not needed. Every intermediate is as secret as the operands.
int mpi_inv_mod(mpi* x, const mpi* a, const mpi* n) {
  bool secure = mpi_is_secure(a) || mpi_is_secure(n) || mpi_is_secure(x);
  if (is_negative(n) || mpi_limb_size(n) == 0 || (mpi_limb_size(n) == 1 && n->d[0] == 1)) {
    mpi_set_ui(x, 0);
    return ERR_BAD_MPI;
  }
  mpi_ptr u(mpi_temp(0, secure)), v(mpi_temp_copy(n, secure));
  mpi_mod(u.get(), a, v.get());
  // No inverse of 0, and none when both are even (a common factor 2); other
  // common factors show in the gcd left in u3 at the end.
  if (is_zero(u.get()) || (!is_odd(u.get()) && !is_odd(v.get()))) {
    mpi_set_ui(x, 0);
    return ERR_BAD_MPI;
  }
  bool odd = is_odd(v.get());
  mpi_ptr u1(mpi_temp(1, secure)), u2(mpi_temp(1, secure)), u3(mpi_temp_copy(u.get(), secure));
  mpi_ptr v1(mpi_temp_copy(v.get(), secure)), v2(mpi_temp(1, secure)), v3(mpi_temp_copy(v.get(), secure));
  mpi_ptr t1(mpi_temp(1, secure)), t2(mpi_temp(1, secure)), t3(mpi_temp(1, secure));
  mpi_set_ui(u1.get(), 1);
  mpi_set_ui(u2.get(), 0);
  if (!odd) {
    mpi_set_ui(v2.get(), 1);
    mpi_sub(v2.get(), v2.get(), u.get());
  }
  if (is_odd(u.get())) {
    mpi_set_ui(t1.get(), 0);
    if (!odd) {
      mpi_set_ui(t2.get(), 1);
      t2->sign = 1;
    }
    mpi_set_value(t3.get(), v.get());
    t3->sign = 1;
  } else {
    mpi_set_ui(t1.get(), 1);
    mpi_set_ui(t2.get(), 0);
    mpi_set_value(t3.get(), u.get());
  }
  for (;;) {
    while (!is_odd(t3.get())) {
      if (odd) {
        if (is_odd(t1.get())) mpi_add(t1.get(), t1.get(), v.get());
      } else if (is_odd(t1.get()) || is_odd(t2.get())) {
        mpi_add(t1.get(), t1.get(), v.get());
        mpi_sub(t2.get(), t2.get(), u.get());
      }
      mpi_shift_right(t1.get(), t1.get(), 1);
      if (!odd) mpi_shift_right(t2.get(), t2.get(), 1);
      mpi_shift_right(t3.get(), t3.get(), 1);
    }
    if (!is_negative(t3.get())) {
      mpi_set_value(u1.get(), t1.get());
      if (!odd) mpi_set_value(u2.get(), t2.get());
      mpi_set_value(u3.get(), t3.get());
    } else {
      mpi_sub(v1.get(), v.get(), t1.get());
      if (!odd) {
        mpi_set_value(v2.get(), u.get());
        v2->sign = 1;
        mpi_sub(v2.get(), v2.get(), t2.get());
      }
      mpi_set_value(v3.get(), t3.get());
      v3->sign = 0;
    }
    mpi_sub(t1.get(), u1.get(), v1.get());
    if (!odd) mpi_sub(t2.get(), u2.get(), v2.get());
    mpi_sub(t3.get(), u3.get(), v3.get());
    if (is_negative(t1.get())) {
      mpi_add(t1.get(), t1.get(), v.get());
      if (!odd) mpi_sub(t2.get(), t2.get(), u.get());
    }
    if (is_zero(t3.get())) break;
  }
  // u3 is now gcd(a, n): anything but 1 means there is no inverse.
  if (mpi_cmp_ui(u3.get(), 1) != 0) {
    mpi_set_ui(x, 0);
    return ERR_BAD_MPI;
  }
  mpi_set_value(x, u1.get());
  return 0;
}

}  // namespace ovk
