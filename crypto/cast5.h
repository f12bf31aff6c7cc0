// CAST5 (CAST-128, 16 rounds, 128-bit keys), cipher id 3. The module tests
// itself at its first key set-up; after a failure every set-up answers
// ERR_SELFTEST_FAILED.
#pragma once

#include "crypto/cipher-module.h"

namespace ovk {

// Test hook: the self-test runs again at the next key set-up; with
// `break_selftest` its first check is made to fail.
void cast5_test_reset(bool break_selftest);

}  // namespace ovk
