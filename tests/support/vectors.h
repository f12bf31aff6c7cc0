// Reader of the test-vector files under tests/data (the ".vec" format):
// "[NAME]" starts a section, "Key = value" lines make up a case, a blank
// line ends it, "#" starts a comment line.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ovk::test {

struct vec_case {
  std::string section;
  std::map<std::string, std::string> values;  // a repeated key keeps its last value
  int line = 0;                               // where the case starts, for messages

  bool has(const std::string& key) const { return values.count(key) != 0; }
  // The value of `key`; a missing key fails the test and gives "".
  const std::string& get(const std::string& key) const;
};

// Every case of the file, in order. An unreadable file fails the test.
std::vector<vec_case> read_vec_file(const std::string& path);

}  // namespace ovk::test
