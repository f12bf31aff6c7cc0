// Comparison of integers with each other and with small values.
#include "crypto/mpi/mpi-internal.h"

namespace ovk {

int mpi_cmp(mpi* u, mpi* v) {
  mpi_normalize(u);
  mpi_normalize(v);
  int usize = u->nlimbs;
  int vsize = v->nlimbs;
  // A zero is neither negative nor positive, whatever its sign flag says.
  int usign = usize ? !!u->sign : 0;
  int vsign = vsize ? !!v->sign : 0;
  if (usign != vsign) return usign ? -1 : 1;
  if (usize != vsize) return usign ? vsize - usize : usize - vsize;
  if (!usize) return 0;
  int c = limb_cmp(u->d, v->d, usize);
  if (!c) return 0;
  return (c > 0) != (usign != 0) ? 1 : -1;
}

int mpi_cmp_ui(mpi* u, mpi_limb_t s) {
  mpi_normalize(u);
  if (!u->nlimbs && !s) return 0;
  if (u->sign) return -1;
  if (u->nlimbs > 1) return 1;
  if (!u->nlimbs) return -1;
  if (u->d[0] == s) return 0;
  return u->d[0] > s ? 1 : -1;
}

}  // namespace ovk
