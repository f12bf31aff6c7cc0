// Integers in tests: made from decimal or hexadecimal text, shown as
// canonical hexadecimal, independently of the library's own hex parser and
// printer (which have tests of their own).
#pragma once

#include <string>

#include "crypto/mpi/mpiutil.h"
#include "tests/support/vectors.h"

namespace ovk::test {

// "[-]digits" (decimal) or "[-]0x hexdigits"; secure memory on request.
// Malformed text fails the test and gives zero.
mpi_ptr mpi_from_text(const std::string& text, bool secure = false);
// "0x..." in upper case with "-" for negative values; "0x0" for zero,
// whatever its sign flag.
std::string mpi_to_text(const mpi* a);
inline std::string mpi_to_text(const mpi_ptr& a) { return mpi_to_text(a.get()); }

// The text of `key` in a vector case; a missing key fails the test and
// gives "".
const std::string& vec_field(const vec_case& c, const std::string& key);
// The value of `key` in a vector case.
inline mpi_ptr mpi_from_vec(const vec_case& c, const char* key) {
  return mpi_from_text(vec_field(c, key));
}
// A new plain zero without limbs.
inline mpi_ptr mpi_fresh() { return mpi_ptr(mpi_alloc(0)); }

}  // namespace ovk::test
