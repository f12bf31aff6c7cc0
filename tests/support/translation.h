// Tests that select message catalogues or character sets: both are back in
// their start-up state before and after each test.
#pragma once

#include <gtest/gtest.h>

#include "runtime/convert.h"
#include "runtime/i18n.h"

namespace ovk::test {

class translation_test : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

 private:
  static void reset() {
    i18n_test_reset();
    convert_test_reset();
  }
};

}  // namespace ovk::test
