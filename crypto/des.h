// Triple DES (three independent DES keys, encrypt-decrypt-encrypt), cipher
// id 2. The module tests itself at the first get-info call: single-DES
// maintenance test, chained Triple-DES test, three-key known answers and
// the weak-key table; a failure answers NULL, which stops the registry.
#pragma once

#include "crypto/cipher-module.h"

namespace ovk {

// Test hook: the self-test runs again at the next get-info call; with
// `break_selftest` its first check is made to fail.
void des_test_reset(bool break_selftest);

}  // namespace ovk
