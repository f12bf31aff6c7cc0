/*
 * Turns the vector file at a given path into cases, and converts hex to bytes and back. The reader
 * holds a pending case and the latest section name, and stores the case at a blank line, a section
 * header or the end of the file. A file that cannot be opened records a test failure and gives an
 * empty list.
 */
#include "tests/support/vectors.h"

#include <gtest/gtest.h>

#include <fstream>

namespace ovk::test {

namespace {

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

}  // namespace

std::vector<vec_case> read_vec_file(const std::string& path) {
  std::vector<vec_case> cases;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::string section, line;
  vec_case current;
  int number = 0;
  auto flush = [&] {
    if (!current.fields.empty()) cases.push_back(current);
    current = vec_case{};
  };
  while (std::getline(in, line)) {
    number++;
    std::string t = trim(line);
    if (t.empty()) {
      flush();
      continue;
    }
    // A comment between two fields does not end their case, unlike a blank line.
    if (t[0] == '#') continue;
    if (t.front() == '[' && t.back() == ']') {
      flush();
      section = t.substr(1, t.size() - 2);
      continue;
    }
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    if (current.fields.empty()) {
      current.section = section;
      current.line = number;
    }
    current.fields[trim(t.substr(0, eq))] = trim(t.substr(eq + 1));
  }
  // The last case may have no blank line after it.
  flush();
  return cases;
}

std::vector<unsigned char> hex_bytes(const std::string& hex) {
  std::vector<unsigned char> out;
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    ADD_FAILURE() << "not a hex digit: " << c;
    return 0;
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

std::string to_hex(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    // Unsigned bytes keep both indexes within 0 to 15: 0xAF gives 10 and 15, hence "AF".
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

}  // namespace ovk::test
