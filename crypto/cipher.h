// The symmetric cipher registry and cipher handles. The registry maps the
// OpenPGP cipher ids to algorithm descriptors; it is filled once, at the
// first query of any kind, from one get-info function per cipher module
// (AES, Twofish, Blowfish, CAST5, 3DES, Camellia, then the IDEA plug-in),
// and never changes afterwards. Descriptors and names are static. The
// modules know nothing of the registry: what they offer is described in
// crypto/cipher-module.h.
//
// A cipher_handle is a keyed block cipher with its chaining mode and IV
// state. Whoever opens a handle owns it and releases it with cipher_close;
// handles opened with `secure` live in the secure pool and are wiped there.
// Key set-up answers 0, ERR_WEAK_KEY (the key is installed all the same),
// ERR_WRONG_KEY_LENGTH or ERR_SELFTEST_FAILED; what a nonzero answer means
// is the caller's decision. Opening an unregistered id, an unknown mode at
// encryption time and a full disable list are fatal; ECB and CBC lengths
// that are not whole blocks are internal errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/cipher-module.h"

namespace ovk {

inline constexpr int CIPHER_MODE_ECB = 1;
inline constexpr int CIPHER_MODE_CFB = 2;
inline constexpr int CIPHER_MODE_CFB_RESYNC = 3;
// Only asked at open: becomes CFB_RESYNC below id 100, CFB from 100 on.
inline constexpr int CIPHER_MODE_AUTO_CFB = 4;
inline constexpr int CIPHER_MODE_CBC = 6;

// The largest block length of any cipher.
inline constexpr unsigned MAX_BLOCKSIZE = 16;
// Registry and disable-list slots: the eleven ciphers and room to spare.
inline constexpr int MAX_CIPHER_TABLE = 14;

struct cipher_descriptor {
  const char* name;
  int algo;
  unsigned blocksize;    // bytes
  unsigned keylen;       // bits; callers pass exactly keylen/8 key bytes
  unsigned contextsize;  // bytes of private state
  cipher_setkey_fn setkey;
  cipher_block_fn encrypt;
  cipher_block_fn decrypt;
  // The module's multi-block CFB paths; NULL where it has none.
  cipher_cfb_blocks_fn cfb_encrypt_blocks;
  cipher_cfb_blocks_fn cfb_decrypt_blocks;
};

// Allocations are 8-byte aligned, which is what the record and the
// algorithm state behind it ask for.
struct alignas(8) cipher_handle {
  int algo;
  int mode;
  unsigned blocksize;
  // CFB: the shift register, holding the key stream after a block
  // encryption with each used byte replaced by its ciphertext byte.
  // CBC: the previous ciphertext block.
  unsigned char iv[MAX_BLOCKSIZE];
  // CFB: the register before the latest block encryption (for resync).
  // CBC decryption: the saved input block.
  unsigned char lastiv[MAX_BLOCKSIZE];
  int iv_left;  // unused key-stream bytes at the end of iv
  cipher_setkey_fn setkey;
  cipher_block_fn encrypt;
  cipher_block_fn decrypt;
  cipher_cfb_blocks_fn cfb_encrypt_blocks;
  cipher_cfb_blocks_fn cfb_decrypt_blocks;
  // The algorithm's state follows the record in the same allocation.
};

// The algorithm state of a handle.
inline void* cipher_context(cipher_handle* h) { return h + 1; }

// ---- registry queries (each fills the table on first use) ----

void setup_cipher_table();
// 0 when the id is registered and not disabled, else ERR_UNKNOWN_CIPHER_ALGORITHM.
[[nodiscard]] int cipher_check_algo(int algo);
// Block length in bytes / key length in bits; an unregistered id is a bug.
unsigned cipher_algo_blocksize(int algo);
unsigned cipher_algo_keylen(int algo);
// The registered name or NULL; the disable list is not consulted.
const char* cipher_algo_name(int algo);
// "RIJNDAEL*" aliases, the registered names (ASCII case ignored) and the
// "S<number>" form of an enabled id; 0 when nothing matches.
int cipher_name_to_algo(const char* name);
// Puts the id into the disable list (0 changes nothing); the fifteenth
// distinct id is fatal.
void cipher_disable_algo(int algo);

// ---- handles ----

// Fatal for an id that is not registered. The mode is stored as given
// (CIPHER_MODE_AUTO_CFB resolved); an invalid one fails at first use.
cipher_handle* cipher_open(int algo, int mode, int secure);
[[nodiscard]] int cipher_setkey(cipher_handle* h, const unsigned char* key, unsigned keylen);
// Zeroes the IV, then copies min(ivlen, blocksize) bytes of `iv` when
// given (warning when the lengths differ); the key stream restarts.
void cipher_setiv(cipher_handle* h, const unsigned char* iv, unsigned ivlen);
// OpenPGP CFB resynchronisation: afterwards iv holds the last blocksize
// ciphertext bytes. Only in CIPHER_MODE_CFB_RESYNC.
void cipher_resync(cipher_handle* h);
// n bytes; `out` may be `in` but may not overlap it otherwise.
void cipher_encrypt(cipher_handle* h, unsigned char* out, const unsigned char* in, size_t n);
void cipher_decrypt(cipher_handle* h, unsigned char* out, const unsigned char* in, size_t n);
void cipher_close(cipher_handle* h);

struct cipher_closer {
  void operator()(cipher_handle* h) const { cipher_close(h); }
};
using cipher_ptr = std::unique_ptr<cipher_handle, cipher_closer>;

// Test hook: an empty registry and disable list, as at process start.
void cipher_test_reset();

}  // namespace ovk
