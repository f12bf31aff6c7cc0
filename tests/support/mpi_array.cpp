/*
 * Manages the owned entries of NULL-ended MPI arrays and converts MPIs to and from big-endian
 * bytes.
 */
#include "tests/support/mpi_array.h"

#include "crypto/mpi/mpicoder.h"
#include "runtime/memory.h"

namespace ovk::test {

// The extra slot stays NULL as the end mark.
mpi_array::mpi_array(std::initializer_list<const mpi*> values) : v_(values.size() + 1, nullptr) {
  size_t i = 0;
  for (const mpi* a : values) v_[i++] = mpi_copy(a);
}

void mpi_array::reset(size_t i, mpi* value) {
  mpi_free(v_[i]);
  v_[i] = value;
}

void mpi_array::clear() {
  for (mpi*& a : v_) {
    mpi_free(a);
    // Cleared so that the destructor's own clear() does not free the entry twice.
    a = nullptr;
  }
}

mpi_ptr mpi_from_bytes(const std::vector<unsigned char>& bytes) {
  mpi_ptr a(mpi_alloc(0));
  mpi_set_from_bytes(a.get(), bytes.data(), static_cast<unsigned>(bytes.size()), 0);
  return a;
}

std::vector<unsigned char> mpi_bytes(const mpi* a, size_t len) {
  unsigned n = 0;
  unsigned char* p = mpi_get_bytes(a, &n, nullptr, 0);
  // An 18-byte value with len 20 gets two leading zeros; a 21-byte one gets none and stays whole.
  std::vector<unsigned char> out(len > n ? len - n : 0, 0);
  out.insert(out.end(), p, p + n);
  xfree(p);
  return out;
}

void free_factor_list(mpi** list) {
  if (!list) return;
  for (mpi** f = list; *f; f++) mpi_free(*f);
  xfree(list);
}

size_t factor_count(mpi** list) {
  size_t n = 0;
  while (list && list[n]) n++;
  return n;
}

}  // namespace ovk::test
