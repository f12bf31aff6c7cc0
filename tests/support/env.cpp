/*
 * Saves, unsets and later restores environment variables around a test.
 */
#include "tests/support/env.h"

#include <cstdlib>

namespace ovk::test {

env_guard::env_guard(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    // nullopt keeps an unset variable apart from an empty one, which matters on restore.
    saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  clear();
}

env_guard::~env_guard() {
  for (const auto& [name, value] : saved_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

void env_guard::clear() {
  for (const auto& entry : saved_) unsetenv(entry.first.c_str());
}

}  // namespace ovk::test
