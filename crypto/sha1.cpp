// SHA-1 (FIPS 180-2). The SHA instructions are used where the processor
// has them; the portable code serves everywhere else.
#include <immintrin.h>

#include "crypto/digest_block.h"

namespace ovk {

namespace {

using namespace digest_detail;

constexpr uint32_t K[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

// Step T with the five words indexed so that no value moves between steps:
// e += rol(a, 5) + f(b, c, d) + K + W[T]; b = rol(b, 30).
template <size_t T>
inline __attribute__((always_inline)) void step(uint32_t (&v)[5], uint32_t (&w)[16],
                                                const unsigned char* p) {
  uint32_t a = v[(100 - T) % 5], &b = v[(101 - T) % 5], c = v[(102 - T) % 5],
           d = v[(103 - T) % 5], &e = v[(104 - T) % 5];
  if constexpr (T < 16) {
    w[T] = load_be32(p + 4 * T);
  } else {
    w[T & 15] = rol32(w[(T - 3) & 15] ^ w[(T - 8) & 15] ^ w[(T - 14) & 15] ^ w[T & 15], 1);
  }
  uint32_t f;
  if constexpr (T < 20)
    f = d ^ (b & (c ^ d));
  else if constexpr (T < 40 || T >= 60)
    f = b ^ c ^ d;
  else
    f = (b & c) | (d & (b | c));
  e += rol32(a, 5) + f + K[T / 20] + w[T & 15];
  b = rol32(b, 30);
}

void compress_portable(uint32_t* h, const unsigned char* p, size_t n) {
  for (; n; n--, p += 64) {
    uint32_t w[16];
    uint32_t v[5] = {h[0], h[1], h[2], h[3], h[4]};
    unroll<80>([&]<size_t T>() __attribute__((always_inline)) { step<T>(v, w, p); });
    for (int i = 0; i < 5; i++) h[i] += v[i];
  }
}

// Four rounds per sha1rnds4; the message schedule runs four words at a
// time with sha1msg1/sha1msg2, and sha1nexte derives the next E. Each of
// these functions is compiled for the SHA extensions.
#define SHANI __attribute__((target("sha,sse4.1,ssse3")))
#define SHANI_INLINE inline __attribute__((always_inline, target("sha,sse4.1,ssse3")))

// Group G of four rounds (1 to 19; group 0 starts the block). m[G % 4]
// holds W[G - 4] on entry and W[G] on exit.
template <size_t G>
SHANI_INLINE void shani_group(__m128i (&m)[4], __m128i (&e)[2], __m128i& abcd) {
  if constexpr (G >= 4)
    m[G % 4] = _mm_sha1msg2_epu32(
        _mm_xor_si128(_mm_sha1msg1_epu32(m[G % 4], m[(G + 1) % 4]), m[(G + 2) % 4]),
        m[(G + 3) % 4]);
  e[G % 2] = _mm_sha1nexte_epu32(e[G % 2], m[G % 4]);
  e[(G + 1) % 2] = abcd;
  abcd = _mm_sha1rnds4_epu32(abcd, e[G % 2], G / 5);
}

template <size_t... J>
SHANI_INLINE void shani_groups(std::index_sequence<J...>, __m128i (&m)[4], __m128i (&e)[2],
                               __m128i& abcd) {
  (shani_group<J + 1>(m, e, abcd), ...);
}

SHANI void compress_shani(uint32_t* h, const unsigned char* p, size_t n) {
  const __m128i byteswap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1b);
  __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
  for (; n; n--, p += 64) {
    const __m128i abcd_save = abcd, e_save = e0;
    __m128i m[4], e[2];
    for (int i = 0; i < 4; i++)
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)),
                              byteswap);
    e[0] = _mm_add_epi32(e0, m[0]);
    e[1] = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e[0], 0);
    shani_groups(std::make_index_sequence<19>{}, m, e, abcd);
    e0 = _mm_sha1nexte_epu32(e[0], e_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1b));
  h[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef SHANI_INLINE
#undef SHANI

struct sha1_traits {
  using state = sha1_state;
  static constexpr bool big_endian = true;
  static constexpr int burn = 104;
  static void compress(state* s, const unsigned char* p, size_t n) {
    const cpu_features& cpu = platform_cpu();
    if (cpu.sha_ni && cpu.sse41 && cpu.ssse3)
      compress_shani(s->h, p, n);
    else
      compress_portable(s->h, p, n);
  }
};

constexpr uint32_t IV[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

constexpr unsigned char asn[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                   0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

constexpr digest_info info = {2,         "SHA1",
                              asn,       sizeof asn,
                              20,        sizeof(sha1_state),
                              block_init<sha1_state, IV>, block_write<sha1_traits>,
                              block_final<sha1_traits>, block_read<sha1_state>};

}  // namespace

OVK_DIGEST_GET_INFO(sha1_get_info, info)

}  // namespace ovk
