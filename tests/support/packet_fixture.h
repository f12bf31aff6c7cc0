// A fixture for the tests of the packet layer: a fresh secure pool, the
// buffer module and the logger as at process start, and default options,
// before and after each test.
#pragma once

#include <gtest/gtest.h>

#include "frontend/services.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "tests/support/secure_pool.h"

namespace ovk::test {

class packet_layer_test : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_secure_pool();
    iobuf_test_reset();
    log_test_reset();
    opt = options();
  }
  void TearDown() override {
    opt = options();
    log_test_reset();
    secmem_test_reset();
  }
};

}  // namespace ovk::test
