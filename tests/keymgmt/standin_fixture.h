// The helper stand-in of tests/support/ovkkeys_standin.py in a scratch
// directory: copies of it under the names a test runs, its reply table,
// and what each call of it received.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture.h"

namespace ovk::test {

// A JSON string literal of any bytes (the stand-in reads them back as
// Latin-1, so every byte survives).
inline std::string json_string(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

class standin_dir {
 public:
  const std::string& path() const { return dir_.path(); }
  // A copy of the stand-in named `name`; its path.
  std::string install(const std::string& name) {
    std::string to = dir_.file(name);
    std::ofstream(to, std::ios::binary) << read_file(data_path("../support/ovkkeys_standin.py"));
    chmod(to.c_str(), 0755);
    return to;
  }
  // The reply table: a JSON object keyed by COMMAND word or "*".
  void table(const std::string& json) { std::ofstream(dir_.file("standin.json")) << json; }
  bool called(int n) const { return !access(file(n, "argv").c_str(), F_OK); }
  int calls() const {
    int n = 0;
    while (called(n)) n++;
    return n;
  }
  // The program path and arguments of call n.
  std::vector<std::string> argv(int n) const {
    std::vector<std::string> out;
    std::string all = read_file(file(n, "argv"));
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\0', at);
      out.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  std::string request(int n) const { return read_file(file(n, "request")); }
  std::string fds(int n) const { return read_file(file(n, "fds")); }

 private:
  std::string file(int n, const char* what) const {
    return dir_.file("call-" + std::to_string(n) + "." + what);
  }
  temp_dir dir_;
};

}  // namespace ovk::test
