// Tests that compute with secrets: a fresh secure pool of the program's
// size (32768 bytes) before each test, released after it.
#pragma once

#include <gtest/gtest.h>

#include "runtime/secmem.h"

namespace ovk::test {

inline void fresh_secure_pool() {
  secmem_test_reset();
  secmem_init(32768);
}

class secure_pool_test : public ::testing::Test {
 protected:
  void SetUp() override { fresh_secure_pool(); }
  void TearDown() override { secmem_test_reset(); }
};

}  // namespace ovk::test
