// Signed addition and subtraction.
#include <utility>

#include "crypto/mpi/mpi-internal.h"

namespace ovk {

namespace {

int normalized(const mpi_limb_t* p, int n) {
  while (n > 0 && p[n - 1] == 0) n--;
  return n;
}

// w = (usign u) + (vsign v) on magnitudes. Subtraction passes v's sign
// flipped instead of flipping it in the record, so u, v and w may all be
// the same record.
void add_signed(mpi* w, const mpi* u, int usign, const mpi* v, int vsign) {
  int usize = mpi_limb_size(u);
  int vsize = mpi_limb_size(v);
  if (usize < vsize) {
    std::swap(u, v);
    std::swap(usize, vsize);
    std::swap(usign, vsign);
  }
  mpi_resize(w, static_cast<unsigned>(usize + 1));
  mpi_limb_t* wp = w->d;
  const mpi_limb_t* up = u->d;
  const mpi_limb_t* vp = v->d;
  int wsize;
  int wsign = usign;
  if (!vsize) {
    mpi_copy_limbs(wp, up, usize);
    wsize = usize;
  } else if (usign != vsign) {
    if (usize != vsize) {
      mpi_limb_t borrow = limb_sub_n(wp, up, vp, vsize);
      limb_sub_1(wp + vsize, up + vsize, usize - vsize, borrow);
    } else if (limb_cmp(up, vp, usize) < 0) {
      limb_sub_n(wp, vp, up, usize);
      wsign = vsign;
    } else {
      // Equal magnitudes leave a zero with the first operand's sign flag.
      limb_sub_n(wp, up, vp, usize);
    }
    wsize = normalized(wp, usize);
  } else {
    mpi_limb_t carry = limb_add_n(wp, up, vp, vsize);
    carry = limb_add_1(wp + vsize, up + vsize, usize - vsize, carry);
    wp[usize] = carry;
    wsize = usize + static_cast<int>(carry);
  }
  w->nlimbs = wsize;
  w->sign = wsign;
}

// w = (usign |u|) + s for a small s.
void add_small(mpi* w, const mpi* u, int usign, mpi_limb_t s) {
  int usize = mpi_limb_size(u);
  mpi_resize(w, static_cast<unsigned>(usize + 1));
  mpi_limb_t* wp = w->d;
  const mpi_limb_t* up = u->d;
  if (!usize) {
    wp[0] = s;
    w->nlimbs = s ? 1 : 0;
    w->sign = 0;
  } else if (!usign) {
    mpi_limb_t carry = limb_add_1(wp, up, usize, s);
    wp[usize] = carry;
    w->nlimbs = usize + static_cast<int>(carry);
    w->sign = 0;
  } else if (usize == 1 && up[0] < s) {
    wp[0] = s - up[0];
    w->nlimbs = 1;
    w->sign = 0;
  } else {
    limb_sub_1(wp, up, usize, s);
    w->nlimbs = usize - (wp[usize - 1] == 0);
    w->sign = 1;
  }
}

}  // namespace

void mpi_add(mpi* w, const mpi* u, const mpi* v) { add_signed(w, u, !!u->sign, v, !!v->sign); }

void mpi_sub(mpi* w, const mpi* u, const mpi* v) { add_signed(w, u, !!u->sign, v, !v->sign); }

void mpi_add_ui(mpi* w, const mpi* u, mpi_limb_t s) { add_small(w, u, !!u->sign, s); }

// u - s = -((-u) + s).
void mpi_sub_ui(mpi* w, const mpi* u, mpi_limb_t s) {
  add_small(w, u, !u->sign, s);
  w->sign = !w->sign;
}

void mpi_add_mod(mpi* w, const mpi* u, const mpi* v, const mpi* m) {
  mpi_add(w, u, v);
  mpi_mod(w, w, m);
}

void mpi_sub_mod(mpi* w, const mpi* u, const mpi* v, const mpi* m) {
  mpi_sub(w, u, v);
  mpi_mod(w, w, m);
}

}  // namespace ovk
