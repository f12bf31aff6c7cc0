// Twofish (16 rounds, 128- or 256-bit keys), cipher id 10; the module also
// answers id 102 ("TWOFISH128"), which the registry never asks for. The
// key length is checked before the self-test, which runs at the first key
// set-up with an acceptable length; after a failure every such set-up
// answers ERR_SELFTEST_FAILED.
#pragma once

#include "crypto/cipher-module.h"

namespace ovk {

// Test hook: the self-test runs again at the next key set-up; with
// `break_selftest` its first check is made to fail.
void twofish_test_reset(bool break_selftest);

}  // namespace ovk
