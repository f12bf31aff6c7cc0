// What a block cipher module offers the cipher registry (crypto/cipher.h),
// and the little every module shares: the operation types, the get-info
// functions of the built-in modules, the optional multi-block CFB paths and
// the self-test gate. A module (and a plug-in) includes this header, never
// the registry that calls it.
//
// A get-info function answers one id it implements by filling the six
// out-values (key length in bits, block and context size in bytes, the three
// operations) and returning the registered name; any other id gives NULL.
// The plug-in loader calls a library's get-info through the same type.
#pragma once

#include <cstddef>
#include <cstring>

#include "crypto/bithelp.h"
#include "platform/platform.h"

namespace ovk {

inline constexpr int CIPHER_ALGO_NONE = 0;
inline constexpr int CIPHER_ALGO_IDEA = 1;
inline constexpr int CIPHER_ALGO_3DES = 2;
inline constexpr int CIPHER_ALGO_CAST5 = 3;
inline constexpr int CIPHER_ALGO_BLOWFISH = 4;
inline constexpr int CIPHER_ALGO_AES = 7;
inline constexpr int CIPHER_ALGO_AES192 = 8;
inline constexpr int CIPHER_ALGO_AES256 = 9;
inline constexpr int CIPHER_ALGO_TWOFISH = 10;
inline constexpr int CIPHER_ALGO_CAMELLIA128 = 11;
inline constexpr int CIPHER_ALGO_CAMELLIA192 = 12;
inline constexpr int CIPHER_ALGO_CAMELLIA256 = 13;
// Answered by the Twofish module but never registered.
inline constexpr int CIPHER_ALGO_TWOFISH128 = 102;

// `context` is the algorithm's private state inside a handle; `keylen` is
// in bytes; `out` may equal `in`.
using cipher_setkey_fn = int (*)(void* context, const unsigned char* key, unsigned keylen);
using cipher_block_fn = void (*)(void* context, unsigned char* out, const unsigned char* in);

using cipher_get_info_sig = const char*(int algo, unsigned* keylen, unsigned* blocksize,
                                        unsigned* contextsize, cipher_setkey_fn* setkey,
                                        cipher_block_fn* encrypt, cipher_block_fn* decrypt);
using cipher_get_info_fn = cipher_get_info_sig*;

cipher_get_info_sig aes_get_info, twofish_get_info, blowfish_get_info, cast5_get_info,
    des_get_info, camellia_get_info;

// CFB over `nblocks` whole blocks in one call, with the block-sized
// register `iv` updated exactly as one block at a time would: encryption
// per block encrypts iv in place, XORs the input into it and writes it out;
// decryption writes input XOR E(iv) and then takes the input block as iv
// (read first, so `out` may equal `in`).
using cipher_cfb_blocks_fn = void (*)(void* context, unsigned char* iv, unsigned char* out,
                                      const unsigned char* in, size_t nblocks);

// A module's optional fast paths; a NULL slot leaves that direction to the
// registry's one-block loop.
struct cipher_fast_paths {
  cipher_cfb_blocks_fn cfb_encrypt_blocks;
  cipher_cfb_blocks_fn cfb_decrypt_blocks;
};

extern const cipher_fast_paths aes_fast_paths, twofish_fast_paths, blowfish_fast_paths,
    cast5_fast_paths, des_fast_paths, camellia_fast_paths;

// CFB decryption of whole blocks for a module without a bulk path of its
// own. Each key-stream block is the encryption of the ciphertext block
// before it, so the `Lanes` block encryptions of one pass do not wait for
// each other.
template <cipher_block_fn Encrypt, size_t Block, size_t Lanes = 8>
void cfb_decrypt_lanes(void* context, unsigned char* iv, unsigned char* out,
                       const unsigned char* in, size_t nblocks) {
  unsigned char stream[Lanes * Block];
  while (nblocks) {
    size_t lanes = nblocks < Lanes ? nblocks : Lanes;
    Encrypt(context, stream, iv);
    for (size_t j = 1; j < lanes; j++) Encrypt(context, stream + j * Block, in + (j - 1) * Block);
    std::memcpy(iv, in + (lanes - 1) * Block, Block);
    xor_bytes(out, in, stream, lanes * Block);
    in += lanes * Block;
    out += lanes * Block;
    nblocks -= lanes;
  }
  wipememory(stream, sizeof stream);
}

// The self-test of one cipher module. It runs once per process, at the
// module's first key set-up (3DES: at its first get-info); a failure is
// logged once, as one line on the log stream (log_error where it counts for
// the exit status, else log_info), and from then on every key set-up of the
// module is refused.
struct cipher_selftest {
  // NULL when every check passed, else the failure text; with `broken` the
  // first check is made to fail (test hook).
  const char* (*run)(bool broken);
  int burn;              // stack bytes to wipe after the run
  bool counts_as_error;  // report with log_error
  bool done = false;
  bool broken = false;
  const char* failure = nullptr;
};

// 0 when the module's self-test passed (running it the first time), else
// ERR_SELFTEST_FAILED.
[[nodiscard]] int cipher_selftest_check(cipher_selftest& test);
// Test hook: the self-test runs again at the next check; with `broken` its
// first check fails.
void cipher_selftest_reset(cipher_selftest& test, bool broken);

}  // namespace ovk
