// MD5 (RFC 1321).
#include "crypto/digest_block.h"

namespace ovk {

namespace {

using namespace digest_detail;

constexpr uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

constexpr int SHIFT[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr size_t message_index(size_t i) {
  switch (i / 16) {
    case 0: return i;
    case 1: return (5 * i + 1) % 16;
    case 2: return (3 * i + 5) % 16;
    default: return (7 * i) % 16;
  }
}

// One step: a = b + rol(a + f(b, c, d) + X[k] + K[i], s). The four words
// rotate roles from step to step; `v` is indexed so that no value moves.
template <size_t I>
inline __attribute__((always_inline)) void step(uint32_t (&v)[4], const uint32_t (&x)[16]) {
  uint32_t& a = v[(64 - I) % 4];
  uint32_t b = v[(65 - I) % 4], c = v[(66 - I) % 4], d = v[(67 - I) % 4];
  uint32_t t = a + x[message_index(I)] + K[I];
  switch (I / 16) {
    case 0: t += d ^ (b & (c ^ d)); break;
    // The two halves of G share no bits, so they can be added apart and
    // the one that does not depend on b starts early.
    case 1: t += (c & ~d) + (b & d); break;
    case 2: t += b ^ c ^ d; break;
    default: t += c ^ (b | ~d); break;
  }
  a = b + rol32(t, SHIFT[I / 16][I % 4]);
}

void compress_blocks(uint32_t* h, const unsigned char* p, size_t n) {
  for (; n; n--, p += 64) {
    uint32_t x[16];
    for (size_t i = 0; i < 16; i++) x[i] = load_le32(p + 4 * i);
    uint32_t v[4] = {h[0], h[1], h[2], h[3]};
    unroll<64>([&]<size_t I>() __attribute__((always_inline)) { step<I>(v, x); });
    h[0] += v[0];
    h[1] += v[1];
    h[2] += v[2];
    h[3] += v[3];
  }
}

struct md5_traits {
  using state = md5_state;
  static constexpr bool big_endian = false;
  static constexpr int burn = 104;
  static void compress(state* s, const unsigned char* p, size_t n) { compress_blocks(s->h, p, n); }
};

constexpr uint32_t IV[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

constexpr unsigned char asn[18] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                   0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};

constexpr digest_info info = {1,        "MD5",
                              asn,      sizeof asn,
                              16,       sizeof(md5_state),
                              block_init<md5_state, IV>, block_write<md5_traits>,
                              block_final<md5_traits>, block_read<md5_state>};

}  // namespace

OVK_DIGEST_GET_INFO(md5_get_info, info)

}  // namespace ovk
