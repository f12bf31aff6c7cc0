/*
 * Parses known-answer vector text into cases and converts between hex and bytes. The reader loads
 * the whole file at once, then gathers key and value lines into one pending case, which a blank
 * line, a section header or the end of input closes. Malformed lines and bad hex are recorded as
 * non-fatal gtest failures, so the caller still gets whatever was read.
 */
#include "tests/support/vec_file.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/capture.h"

// Interim: kept apart from tests/support/vectors.h until the two readers are one.
namespace ovk::test {
inline namespace vec_file {

namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::vector<vec_case> read_vec_file(const std::string& name) {
  std::istringstream in(read_file(data_path(name)));
  std::vector<vec_case> cases;
  std::string section, line;
  vec_case cur;
  int lineno = 0;
  // A case is stored only if it has a key, so repeated blank lines add no empty cases.
  auto flush = [&] {
    if (!cur.kv.empty()) cases.push_back(cur);
    cur = vec_case{};
  };
  while (std::getline(in, line)) {
    lineno++;
    line = trim(line);
    if (!line.empty() && line[0] == '#') continue;
    if (line.empty()) {
      flush();
      continue;
    }
    if (line.front() == '[' && line.back() == ']') {
      flush();
      section = line.substr(1, line.size() - 2);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      ADD_FAILURE() << name << ":" << lineno << ": no '=' in line";
      continue;
    }
    if (cur.kv.empty()) {
      cur.section = section;
      cur.line = lineno;
    }
    // Splits at the first '=', so a value may itself contain '='; a key repeated within a case
    // keeps its last value.
    cur.kv[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  flush();
  return cases;
}

std::string hex_bytes(const std::string& hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  // For "ABC" the failure is recorded and the loop still returns the one byte AB.
  if (hex.size() % 2) ADD_FAILURE() << "odd hex length: " << hex.substr(0, 40);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      ADD_FAILURE() << "bad hex: " << hex.substr(i, 2);
      break;
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string to_hex(const void* bytes, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

}  // namespace vec_file
}  // namespace ovk::test
