// The seven digest algorithms behind the registry of crypto/md.h: MD5,
// SHA-1, RIPEMD-160, SHA-224, SHA-256, SHA-384 and SHA-512. Each plugs in
// through one get-info function; the registry then only calls the four
// operations it was handed. RIPEMD-160 also offers a block mixer for the
// random pool and a one-shot hash for the user-ID name hash.
//
// State records are plain and opaque to callers: the chaining words, the
// count of compressed blocks, one block of buffered input and the number of
// bytes in it. The block counter is 64 bits wide for every algorithm, so the
// encoded message length stays exact far beyond 2^32 blocks. After `final`
// the digest lies at the start of `buf`. Nothing here fails or allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovk {

using digest_init_fn = void (*)(void* state);
// write(state, NULL, 0) only compresses a buffer that is already full.
using digest_write_fn = void (*)(void* state, const unsigned char* bytes, size_t length);
using digest_final_fn = void (*)(void* state);
using digest_read_fn = unsigned char* (*)(void* state);

// Fills the eight out-values and returns the name when `algo` is the
// function's own id; returns NULL and writes nothing for any other id.
using digest_get_info_sig = const char*(int algo, size_t* contextsize,
                                        const unsigned char** asn_prefix, int* asn_prefix_len,
                                        int* digest_len, digest_init_fn* init,
                                        digest_write_fn* write, digest_final_fn* final,
                                        digest_read_fn* read);
using digest_get_info_fn = digest_get_info_sig*;

digest_get_info_sig md5_get_info, sha1_get_info, rmd160_get_info, sha224_get_info,
    sha256_get_info, sha384_get_info, sha512_get_info;

// The state record shared by all seven algorithms, in field order.
template <typename Word, size_t NWords, size_t Block>
struct digest_state {
  using word = Word;
  static constexpr size_t nwords = NWords;
  static constexpr size_t block_size = Block;
  Word h[NWords];           // chaining words
  uint64_t nblocks;         // blocks compressed so far
  unsigned char buf[Block]; // buffered input; the digest after final
  int count;                // bytes waiting in buf
};

using md5_state = digest_state<uint32_t, 4, 64>;
using sha1_state = digest_state<uint32_t, 5, 64>;
using rmd160_state = digest_state<uint32_t, 5, 64>;
using sha256_state = digest_state<uint32_t, 8, 64>;  // also SHA-224
using sha512_state = digest_state<uint64_t, 8, 128>; // also SHA-384

void rmd160_init(void* state);
// Compresses the 64-byte block into the state (nblocks and count stay as
// they are), then stores the five chaining words, least significant byte
// first, over the first 20 bytes of the block; the other 44 stay.
void rmd160_mixblock(rmd160_state* state, unsigned char* block);
// RIPEMD-160 of `length` bytes into the 20 bytes at `out`.
void rmd160_hash_buffer(unsigned char* out, const void* bytes, size_t length);

}  // namespace ovk
