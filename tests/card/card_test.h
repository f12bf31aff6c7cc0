// The fixture of the card layer tests: a fresh secure pool, no reader slot
// in use and no driver library loaded, a fresh log, and the card options
// back at their defaults around each test.
#pragma once

#include <gtest/gtest.h>

#include "card/reader.h"
#include "frontend/services.h"
#include "runtime/logger.h"
#include "tests/support/secure_pool.h"

namespace ovk::test {

// Back to no reader slot in use, no driver library and the card options'
// defaults.
inline void card_layers_reset() {
  reader_test_reset();
  opt.debug = 0;
  opt.verbose = 0;
  opt.ctapi_driver = nullptr;
  opt.pcsc_driver = "libpcsclite.so.1";
}

class card_test : public secure_pool_test {
 protected:
  void SetUp() override {
    secure_pool_test::SetUp();
    card_layers_reset();
    log_test_reset();
  }
  void TearDown() override {
    card_layers_reset();
    secure_pool_test::TearDown();
  }
};

}  // namespace ovk::test
