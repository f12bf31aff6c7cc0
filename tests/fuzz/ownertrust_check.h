// The property the owner-trust harnesses check of an export, whatever the
// database held: comment lines, then one "40 hex digits:value:" line per
// key with a nonzero owner-trust byte below 256.
#pragma once

#include <cstdlib>
#include <string>

namespace ovk::fuzz {

inline void trap_unless(bool ok) {
  if (!ok) __builtin_trap();
}

inline void check_ownertrust_export(const std::string& text) {
  auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    trap_unless(end != std::string::npos);
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line[0] == '#') continue;
    trap_unless(line.size() > 42 && line[40] == ':' && line.back() == ':');
    for (int i = 0; i < 40; i++) trap_unless(is_hex(line[i]));
    int value = atoi(line.c_str() + 41);
    trap_unless(value > 0 && value < 256);
  }
}

}  // namespace ovk::fuzz
