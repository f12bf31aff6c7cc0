// Reader for the published test-vector files under tests/data (one format:
// "[NAME]" starts a section, "Key = value" lines, a blank line ends a case,
// "#" starts a comment).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ovk::test {

struct vec_case {
  std::string section;
  std::map<std::string, std::string> fields;
  int line;  // where the case starts, for failure messages
};

// Every case of a file; fails the test when the file cannot be read.
std::vector<vec_case> read_vec_file(const std::string& path);

// Hexadecimal text (either case) as bytes.
std::vector<unsigned char> hex_bytes(const std::string& hex);
std::string to_hex(const unsigned char* bytes, size_t n);

}  // namespace ovk::test
