// Multiplication of integers, with the memory rules for secret operands.
#include <utility>

#include "crypto/mpi/mpi-internal.h"

namespace ovk {

// Works on magnitudes with the longer operand first, then sets the sign. w may be u, v or both:
// the branches below choose a destination that limb_mul can write while it still reads the
// operands.
void mpi_mul(mpi* w, const mpi* u, const mpi* v) {
  int usize = mpi_limb_size(u);
  int vsize = mpi_limb_size(v);
  if (usize < vsize) {
    std::swap(u, v);
    std::swap(usize, vsize);
  }
  int sign = !!u->sign ^ !!v->sign;
  if (!vsize) {
    w->nlimbs = 0;
    w->sign = sign;
    return;
  }
  int wsize = usize + vsize;
  const mpi_limb_t* up = u->d;
  const mpi_limb_t* vp = v->d;
  limb_space product, u_copy, v_copy;
  mpi_limb_t* wp;
  bool secret_into_plain = !mpi_is_secure(w) && (mpi_is_secure(u) || mpi_is_secure(v));
  if (secret_into_plain) {
    // Partial products of secrets stay in the secure pool; only the final
    // product lands in the caller's plain record.
    product.p = mpi_alloc_limb_space(static_cast<unsigned>(wsize), 1);
    wp = product.p;
  } else if (w->alloced < wsize) {
    // Resizing w here could move the limbs that up or vp still point to, so the product gets its
    // own buffer, which w takes over after the multiplication.
    if (w->d == up || w->d == vp) {
      product.p = mpi_alloc_limb_space(static_cast<unsigned>(wsize), mpi_is_secure(w));
      wp = product.p;
    } else {
      mpi_resize(w, static_cast<unsigned>(wsize));
      wp = w->d;
    }
  } else {
    wp = w->d;
    if (wp == up) {
      u_copy.p = mpi_alloc_limb_space(static_cast<unsigned>(usize), mpi_is_secure(u));
      mpi_copy_limbs(u_copy.p, up, usize);
      // When squaring in place, both operands are the limbs about to be overwritten, so one copy
      // serves for both.
      if (up == vp) vp = u_copy.p;
      up = u_copy.p;
    } else if (wp == vp) {
      v_copy.p = mpi_alloc_limb_space(static_cast<unsigned>(vsize), mpi_is_secure(v));
      mpi_copy_limbs(v_copy.p, vp, vsize);
      vp = v_copy.p;
    }
  }

  mpi_limb_t top = limb_mul(wp, up, usize, vp, vsize);
  // A product fills wsize limbs or one fewer: with single limbs, 3 * 5 leaves top 0 and n = 1.
  int n = wsize - (top == 0);
  if (secret_into_plain) {
    mpi_limb_t* plain = mpi_alloc_limb_space(static_cast<unsigned>(wsize), 0);
    mpi_copy_limbs(plain, wp, n);
    mpi_assign_limb_space(w, plain, static_cast<unsigned>(wsize));
  } else if (product.p) {
    mpi_assign_limb_space(w, product.take(), static_cast<unsigned>(wsize));
  }
  w->nlimbs = n;
  w->sign = sign;
}

// Without secrets, w holds the whole product before m is read, so w may be u or v but not m.
void mpi_mul_mod(mpi* w, const mpi* u, const mpi* v, const mpi* m) {
  if (!mpi_is_secure(w) && (mpi_is_secure(u) || mpi_is_secure(v) || mpi_is_secure(m))) {
    // The unreduced product of secrets is an intermediate: keep it secure.
    mpi_ptr t(mpi_temp(0, true));
    mpi_mul(t.get(), u, v);
    mpi_mod(w, t.get(), m);
    return;
  }
  mpi_mul(w, u, v);
  mpi_mod(w, w, m);
}

void mpi_mul_ui(mpi* w, const mpi* u, mpi_limb_t s) {
  int usize = mpi_limb_size(u);
  if (!usize || !s) {
    w->nlimbs = 0;
    w->sign = 0;
    return;
  }
  int sign = u->sign;
  // u->d is read only after this resize, so w may be u even if its limbs move.
  mpi_resize(w, static_cast<unsigned>(usize + 1));
  mpi_limb_t carry = limb_mul_1(w->d, u->d, usize, s);
  w->d[usize] = carry;
  w->nlimbs = usize + (carry != 0);
  w->sign = sign;
}

}  // namespace ovk
