#include "tests/support/vectors.h"

#include <gtest/gtest.h>

#include <fstream>

namespace ovk::test {

namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

const std::string& vec_case::get(const std::string& key) const {
  static const std::string none;
  auto it = values.find(key);
  if (it == values.end()) {
    ADD_FAILURE() << "case at line " << line << " has no " << key;
    return none;
  }
  return it->second;
}

std::vector<vec_case> read_vec_file(const std::string& path) {
  std::vector<vec_case> cases;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return cases;
  }
  std::string section, raw;
  vec_case current;
  int lineno = 0;
  auto finish = [&] {
    if (!current.values.empty()) cases.push_back(current);
    current = vec_case{};
  };
  while (std::getline(in, raw)) {
    lineno++;
    std::string line = trim(raw);
    if (line.empty()) {
      finish();
      continue;
    }
    if (line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      finish();
      section = line.substr(1, line.size() - 2);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      ADD_FAILURE() << path << ":" << lineno << ": no '=' in line";
      continue;
    }
    if (current.values.empty()) {
      current.section = section;
      current.line = lineno;
    }
    current.values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  finish();
  return cases;
}

}  // namespace ovk::test
