/*
 * Turns text into MPIs digit by digit and back, reporting bad input as a test failure instead of
 * throwing.
 */
#include "tests/support/mpi_values.h"

#include <gtest/gtest.h>

namespace ovk::test {

const std::string& vec_field(const vec_case& c, const std::string& key) {
  // Static, because the function returns a reference that must outlive the call.
  static const std::string none;
  auto it = c.fields.find(key);
  if (it == c.fields.end()) {
    ADD_FAILURE() << "case at line " << c.line << " has no " << key;
    return none;
  }
  return it->second;
}

mpi_ptr mpi_from_text(const std::string& text, bool secure) {
  mpi_ptr a(secure ? mpi_alloc_secure(1) : mpi_alloc(1));
  mpi_set_ui(a.get(), 0);
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    i++;
  }
  // Looked for after the sign: "-0x1F" skips three characters, then gives 1 and 1 * 16 + 15 = 31,
  // negated at the end.
  bool hex = text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0;
  if (hex) i += 2;
  if (i >= text.size()) ADD_FAILURE() << "no digits in \"" << text << "\"";
  for (; i < text.size(); i++) {
    char c = text[i];
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else {
      ADD_FAILURE() << "bad digit in \"" << text << "\"";
      // Drops the digits read so far, so the result is zero and not a partial value.
      mpi_set_ui(a.get(), 0);
      return a;
    }
    mpi_mul_ui(a.get(), a.get(), hex ? 16 : 10);
    mpi_add_ui(a.get(), a.get(), static_cast<mpi_limb_t>(v));
  }
  // Zero has no limbs, so "-0" comes out without a sign.
  a->sign = negative && a->nlimbs > 0;
  return a;
}

std::string mpi_to_text(const mpi* a) {
  static const char digits[] = "0123456789ABCDEF";
  int n = a->nlimbs;
  while (n > 0 && a->d[n - 1] == 0) n--;
  if (!n) return "0x0";
  std::string s;
  for (int i = n - 1; i >= 0; i--)
    for (int shift = 28; shift >= 0; shift -= 4) s += digits[(a->d[i] >> shift) & 15];
  // Each limb gave eight digits, so 0x1F reads "0000001F" until the zeros go.
  s.erase(0, s.find_first_not_of('0'));
  return (a->sign ? "-0x" : "0x") + s;
}

}  // namespace ovk::test
