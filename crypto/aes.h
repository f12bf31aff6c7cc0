// AES (FIPS-197) with 128-, 192- and 256-bit keys: cipher ids 7, 8 and 9.
// The key length, not the id, decides the number of rounds. The module
// tests itself at its first key set-up; after a failure every set-up
// answers ERR_SELFTEST_FAILED. The decryption schedule is derived at the
// first decryption after each key set-up, so encrypt-only and CFB handles
// never spend that work.
//
// Where the CPU has the AES instructions they do the work (checked at each
// call through platform_cpu(), so tests can force the table code); both
// paths give the same results.
#pragma once

#include <cstddef>

#include "crypto/cipher.h"

namespace ovk {

const char* aes_get_info(int algo, unsigned* keylen, unsigned* blocksize, unsigned* contextsize,
                         cipher_setkey_fn* setkey, cipher_block_fn* encrypt,
                         cipher_block_fn* decrypt);

// CFB over whole blocks, for the handles of ids 7 to 9. Encryption: per
// block, encrypt the 16-byte `iv` in place, XOR the input into it and
// write it out. Decryption: per block, output = input XOR E(iv) and iv =
// input (read first, so `out` may equal `in`); several blocks at once.
void aes_cfb_encrypt_blocks(void* context, unsigned char* iv, unsigned char* out,
                            const unsigned char* in, size_t nblocks);
void aes_cfb_decrypt_blocks(void* context, unsigned char* iv, unsigned char* out,
                            const unsigned char* in, size_t nblocks);

// Test hooks: the self-test runs again at the next key set-up (with
// `break_selftest` its first check fails); whether a context has its
// decryption schedule prepared.
void aes_test_reset(bool break_selftest);
bool aes_test_decryption_prepared(const void* context);

}  // namespace ovk
