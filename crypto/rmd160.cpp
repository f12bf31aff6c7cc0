// RIPEMD-160, with the pool mixer and the one-shot hash built on it.
#include "crypto/digest_block.h"

namespace ovk {

namespace {

using namespace digest_detail;

// Message word order and rotation amounts of the left and right lines.
constexpr unsigned char RL[80] = {
    0, 1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15, 7,  4,  13, 1,
    10, 6, 15, 3,  12, 0,  9,  5,  2,  14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,
    2,  7, 0,  6,  13, 11, 5,  12, 1,  9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15,
    14, 5, 6,  2,  4,  0,  5,  9,  7,  12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
// Each run of 16 entries is one round and names every message word once, so each line reads the
// whole block five times.
constexpr unsigned char RR[80] = {
    5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12, 6,  11, 3,  7,
    0,  13, 5,  10, 14, 15, 8, 12, 4,  9,  1,  2,  15, 5,  1,  3,  7,  14, 6,  9,
    11, 8,  12, 2, 10, 0,  4,  13, 8,  6,  4,  1,  3,  11, 15, 0,  5,  12, 2,  13,
    9,  7,  10, 14, 12, 15, 10, 4,  1,  5,  8,  7,  6,  2,  13, 14, 0,  3,  9,  11};
// Like those in SR, these amounts all lie between 5 and 15, so no step rotates by 0 or by a full
// 32 bits.
constexpr unsigned char SL[80] = {
    11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13,
    11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15,
    14, 8,  13, 6,  5,  12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,
    8,  6,  5,  12, 9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr unsigned char SR[80] = {
    8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,
    12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14,
    12, 13, 5,  14, 13, 13, 7,  5,  15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,
    12, 5,  15, 8,  8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
// Indexed by round, J / 16, as KR is. The right line pairs KR with the round functions in reverse
// order, so KR[0] goes with f<4>.
constexpr uint32_t KL[5] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e};
constexpr uint32_t KR[5] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9, 0x00000000};
constexpr uint32_t IV[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

// F is fixed at compile time, so only one branch remains in each step. Cases 1 and 3 are bitwise
// selections written without a complement: in case 1 each bit of x picks y when set and z when
// clear; in case 3 z picks between x and y.
template <int F>
constexpr uint32_t f(uint32_t x, uint32_t y, uint32_t z) {
  if constexpr (F == 0) return x ^ y ^ z;
  if constexpr (F == 1) return z ^ (x & (y ^ z));
  if constexpr (F == 2) return (x | ~y) ^ z;
  if constexpr (F == 3) return y ^ (z & (x ^ y));
  return x ^ (y | ~z);
}

// Step J of one line; the five words are indexed so that no value moves:
// a = rol(a + f(b, c, d) + X + K, s) + e; c = rol(c, 10).
template <size_t J, int F, uint32_t K, int S>
inline __attribute__((always_inline)) void step(uint32_t (&v)[5], uint32_t x) {
  // Taking J from 100, a multiple of 5 above 79, keeps the unsigned index from wrapping. Step 0
  // has a in v[0]; step 1 has a in v[4] and b in v[0], the word just computed. After 80 steps the
  // roles are back where they began.
  uint32_t& a = v[(100 - J) % 5];
  uint32_t b = v[(101 - J) % 5], &c = v[(102 - J) % 5], d = v[(103 - J) % 5],
           e = v[(104 - J) % 5];
  a = rol32(a + f<F>(b, c, d) + x + K, S) + e;
  // This must follow the line above, where f takes c before its rotation.
  c = rol32(c, 10);
}

// Here n counts 64-byte blocks, not bytes; with n 0 the chaining value h stays as it is.
void compress_blocks(uint32_t* h, const unsigned char* p, size_t n) {
  for (; n; n--, p += 64) {
    uint32_t x[16];
    for (size_t i = 0; i < 16; i++) x[i] = load_le32(p + 4 * i);
    uint32_t l[5] = {h[0], h[1], h[2], h[3], h[4]};
    uint32_t r[5] = {h[0], h[1], h[2], h[3], h[4]};
    // J is a template argument, so constants and rotations are fixed for each step. Step 17 is in
    // round 1: the left line uses f<1>, word 4 and rotation 6, the right line f<3>, word 11 and
    // rotation 13.
    unroll<80>([&]<size_t J>() __attribute__((always_inline)) {
      step<J, static_cast<int>(J / 16), KL[J / 16], SL[J]>(l, x[RL[J]]);
      step<J, static_cast<int>(4 - J / 16), KR[J / 16], SR[J]>(r, x[RR[J]]);
    });
    // Each new word adds one old word and one from each line, all at different positions. The new
    // h[0] waits in t because the old h[0] is still needed for h[4].
    uint32_t t = h[1] + l[2] + r[3];
    h[1] = h[2] + l[3] + r[4];
    h[2] = h[3] + l[4] + r[0];
    h[3] = h[4] + l[0] + r[1];
    h[4] = h[0] + l[1] + r[2];
    h[0] = t;
  }
}

struct rmd160_traits {
  using state = rmd160_state;
  static constexpr bool big_endian = false;
  static constexpr int burn = 128;
  static void compress(state* s, const unsigned char* p, size_t n) { compress_blocks(s->h, p, n); }
};

constexpr unsigned char asn[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x24,
                                   0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14};

constexpr digest_info info = {3,           "RIPEMD160",
                              asn,         sizeof asn,
                              20,          sizeof(rmd160_state),
                              rmd160_init, block_write<rmd160_traits>,
                              block_final<rmd160_traits>, block_read<rmd160_state>};

}  // namespace

void rmd160_init(void* ctx) { block_init<rmd160_state, IV>(ctx); }

// One bare compression, with no padding or length. The block must hold 64 bytes; its first 20 are
// replaced by the new chaining value and the other 44 stay. The state must be initialised before
// the first call and carries over, so successive calls are chained.
void rmd160_mixblock(rmd160_state* s, unsigned char* block) {
  compress_blocks(s->h, block, 1);
  for (int i = 0; i < 5; i++) store_word(block + 4 * i, s->h[i], false);
}

void rmd160_hash_buffer(unsigned char* out, const void* bytes, size_t length) {
  rmd160_state s;
  rmd160_init(&s);
  block_write<rmd160_traits>(&s, static_cast<const unsigned char*>(bytes), length);
  block_final<rmd160_traits>(&s);
  // The final step leaves the digest at the start of buf.
  std::memcpy(out, s.buf, 20);
  // The state still holds the digest and may hold input bytes, so it is cleared before the stack
  // is reused.
  wipememory(&s, sizeof s);
}

OVK_DIGEST_GET_INFO(rmd160_get_info, info)

}  // namespace ovk
