// MPI arrays as the public-key functions take them (keys, signatures,
// encrypted values, factor lists), owning their entries.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "crypto/mpi/mpiutil.h"

namespace ovk::test {

class mpi_array {
 public:
  // n entries, all NULL, plus a NULL end.
  explicit mpi_array(size_t n = 6) : v_(n + 1, nullptr) {}
  // Copies of the given values.
  mpi_array(std::initializer_list<const mpi*> values);
  ~mpi_array() { clear(); }
  mpi_array(const mpi_array&) = delete;
  mpi_array& operator=(const mpi_array&) = delete;

  mpi** get() { return v_.data(); }
  mpi*& operator[](size_t i) { return v_[i]; }
  size_t size() const { return v_.size() - 1; }
  // Replaces entry i by `value` (owned from now on; NULL leaves it missing).
  void reset(size_t i, mpi* value);
  void clear();

 private:
  std::vector<mpi*> v_;
};

// A plain MPI of the big-endian bytes.
mpi_ptr mpi_from_bytes(const std::vector<unsigned char>& bytes);
// The value as exactly `len` big-endian bytes (more when it does not fit).
std::vector<unsigned char> mpi_bytes(const mpi* a, size_t len);

// Frees a NULL-terminated factor list and its entries.
void free_factor_list(mpi** list);
// The number of entries before the NULL end.
size_t factor_count(mpi** list);

}  // namespace ovk::test
