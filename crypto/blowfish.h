// Blowfish (16 rounds, keys of any length from one byte), cipher id 4. The
// module tests itself at its first key set-up; after a failure every
// set-up answers ERR_SELFTEST_FAILED. A key whose S-boxes repeat a value
// is installed and answered with ERR_WEAK_KEY.
#pragma once

#include <cstdint>

#include "crypto/cipher.h"

namespace ovk {

const char* blowfish_get_info(int algo, unsigned* keylen, unsigned* blocksize,
                              unsigned* contextsize, cipher_setkey_fn* setkey,
                              cipher_block_fn* encrypt, cipher_block_fn* decrypt);

// Test hook: the self-test runs again at the next key set-up; with
// `break_selftest` its first check is made to fail.
void blowfish_test_reset(bool break_selftest);
// Test hook: whether a key whose schedule gave these four S-boxes is weak.
bool blowfish_test_weak_sboxes(const uint32_t (*sboxes)[256]);

}  // namespace ovk
