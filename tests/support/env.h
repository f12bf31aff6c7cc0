// Environment variables for one test: saved and unset on construction,
// restored on destruction.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovk::test {

class env_guard {
 public:
  explicit env_guard(std::initializer_list<const char*> names);
  ~env_guard();
  env_guard(const env_guard&) = delete;
  env_guard& operator=(const env_guard&) = delete;
  // Unsets every guarded variable again.
  void clear();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace ovk::test
