// Camellia with 128-, 192- and 256-bit keys: cipher ids 11, 12 and 13. The
// key length, not the id, decides the number of rounds. It is checked
// before the self-test, which runs at the first key set-up with an
// acceptable length and reports a failure through log_error; after a
// failure every such set-up answers ERR_SELFTEST_FAILED.
#pragma once

#include "crypto/cipher-module.h"

namespace ovk {

// Test hook: the self-test runs again at the next key set-up; with
// `break_selftest` its first check is made to fail.
void camellia_test_reset(bool break_selftest);

}  // namespace ovk
