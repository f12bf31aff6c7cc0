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

class card_test : public secure_pool_test {
 protected:
  void SetUp() override {
    secure_pool_test::SetUp();
    reset();
    log_test_reset();
  }
  void TearDown() override {
    reset();
    secure_pool_test::TearDown();
  }

 private:
  static void reset() {
    reader_test_reset();
    opt.debug = 0;
    opt.verbose = 0;
    opt.ctapi_driver = nullptr;
    opt.pcsc_driver = "libpcsclite.so.1";
  }
};

}  // namespace ovk::test
