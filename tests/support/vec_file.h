// Reader of the known-answer vector files under tests/data/ (one format for
// every family): "[NAME]" starts a section, "Key = value" lines make up a
// case, a blank line ends it, "#" starts a comment.
#pragma once

#include <map>
#include <string>
#include <vector>

// Interim: kept apart from tests/support/vectors.h until the two readers are one.
namespace ovk::test {
inline namespace vec_file {

struct vec_case {
  std::string section;                     // the [NAME] the case stands under
  int line;                                // where the case starts, for messages
  std::map<std::string, std::string> kv;   // Key -> value as written
};

// Every case of a file under tests/data; fails the test when unreadable.
std::vector<vec_case> read_vec_file(const std::string& name);

// Bytes of a hexadecimal value (either case); fails the test on bad hex.
std::string hex_bytes(const std::string& hex);
// Upper-case hex of bytes.
std::string to_hex(const void* bytes, size_t n);

}  // namespace vec_file
}  // namespace ovk::test
