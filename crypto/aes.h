// AES (FIPS-197) with 128-, 192- and 256-bit keys: cipher ids 7, 8 and 9.
// The key length, not the id, decides the number of rounds. The module
// tests itself at its first key set-up; after a failure every set-up
// answers ERR_SELFTEST_FAILED. The decryption schedule is derived at the
// first decryption after each key set-up, so encrypt-only and CFB handles
// never spend that work.
//
// Where the CPU has the AES instructions they do the work (checked at each
// call through platform_cpu(), so tests can force the table code); both
// paths give the same results. Both CFB directions have a bulk path
// (aes_fast_paths); decryption runs several blocks at once.
//
// aes_get_info and aes_fast_paths are declared in crypto/cipher-module.h.
#pragma once

#include "crypto/cipher-module.h"

namespace ovk {

// Test hooks: the self-test runs again at the next key set-up (with
// `break_selftest` its first check fails); whether a context has its
// decryption schedule prepared.
void aes_test_reset(bool break_selftest);
bool aes_test_decryption_prepared(const void* context);

}  // namespace ovk
