// SHA-224, SHA-256, SHA-384 and SHA-512 (FIPS 180-2 with its change notice
// for SHA-224). The 32-bit and the 64-bit family share one round function
// over their word size; SHA-224 and SHA-384 differ from their partners only
// in initial values and digest length. SHA-256 uses the SHA instructions
// where the processor has them.
#include <immintrin.h>

#include "crypto/digest_block.h"

namespace ovk {

namespace {

using namespace digest_detail;

constexpr uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

constexpr uint64_t K512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// The rotation amounts of the two families: big sigma 0 and 1, then small
// sigma 0 and 1 (the last of each small sigma is a shift).
struct sha256_family {
  using word = uint32_t;
  static constexpr size_t rounds = 64;
  static constexpr const uint32_t* k = K256;
  static constexpr int S0[3] = {2, 13, 22}, S1[3] = {6, 11, 25};
  static constexpr int s0[3] = {7, 18, 3}, s1[3] = {17, 19, 10};
  static word load(const unsigned char* p) { return load_be32(p); }
  static word ror(word x, int n) { return ror32(x, static_cast<unsigned>(n)); }
};
struct sha512_family {
  using word = uint64_t;
  static constexpr size_t rounds = 80;
  static constexpr const uint64_t* k = K512;
  static constexpr int S0[3] = {28, 34, 39}, S1[3] = {14, 18, 41};
  static constexpr int s0[3] = {1, 8, 7}, s1[3] = {19, 61, 6};
  static word load(const unsigned char* p) { return load_be64(p); }
  static word ror(word x, int n) { return ror64(x, n); }
};

// Round T with the eight words indexed so that no value moves:
// d += T1; h = T1 + T2.
template <typename F, size_t T>
inline __attribute__((always_inline)) void sha2_round(typename F::word (&v)[8],
                                                 typename F::word (&w)[16],
                                                 const unsigned char* p) {
  using W = typename F::word;
  W a = v[(8 * 16 - T) % 8], b = v[(8 * 16 + 1 - T) % 8], c = v[(8 * 16 + 2 - T) % 8];
  W& d = v[(8 * 16 + 3 - T) % 8];
  W e = v[(8 * 16 + 4 - T) % 8], f = v[(8 * 16 + 5 - T) % 8], g = v[(8 * 16 + 6 - T) % 8];
  W& h = v[(8 * 16 + 7 - T) % 8];
  if constexpr (T < 16) {
    w[T] = F::load(p + sizeof(W) * T);
  } else {
    W x = w[(T - 15) & 15], y = w[(T - 2) & 15];
    w[T & 15] += (F::ror(y, F::s1[0]) ^ F::ror(y, F::s1[1]) ^ (y >> F::s1[2])) +
                 w[(T - 7) & 15] +
                 (F::ror(x, F::s0[0]) ^ F::ror(x, F::s0[1]) ^ (x >> F::s0[2]));
  }
  W t1 = h + (F::ror(e, F::S1[0]) ^ F::ror(e, F::S1[1]) ^ F::ror(e, F::S1[2])) +
         (g ^ (e & (f ^ g))) + F::k[T] + w[T & 15];
  W t2 = (F::ror(a, F::S0[0]) ^ F::ror(a, F::S0[1]) ^ F::ror(a, F::S0[2])) +
         ((a & b) | (c & (a | b)));
  d += t1;
  h = t1 + t2;
}

template <typename F>
void compress_portable(typename F::word* h, const unsigned char* p, size_t n) {
  using W = typename F::word;
  for (; n; n--, p += 16 * sizeof(W)) {
    W w[16];
    W v[8] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]};
    unroll<F::rounds>([&]<size_t T>() __attribute__((always_inline)) { sha2_round<F, T>(v, w, p); });
    for (int i = 0; i < 8; i++) h[i] += v[i];
  }
}

// SHA-512 with the message schedule on vectors, two words at a time, for
// one block or for two at once (one per 128-bit lane), stored with the
// round constants added. The schedule is computed between the rounds of
// the first block, which run on BMI2's three-operand rotates; the second
// block's rounds find theirs ready. The rounds loop in runs of sixteen so
// that the code stays small enough for the decoded-instruction cache.
// The code is compiled for AVX2, BMI and BMI2 (every processor with BMI2
// has BMI).
namespace avx2 {
#define SHA512_TARGET "avx2,bmi,bmi2"
#define SHA512_EVEX 0
#include "crypto/sha512-vector.h"
}  // namespace avx2

// The same with AVX-512VL's rotates and three-way xors in the schedule.
namespace avx512 {
#define SHA512_TARGET "avx2,bmi,bmi2,avx512f,avx512vl"
#define SHA512_EVEX 1
#include "crypto/sha512-vector.h"
}  // namespace avx512

// Two rounds per sha256rnds2, the schedule four words at a time with
// sha256msg1/sha256msg2. The state is kept as ABEF and CDGH, the order the
// instructions want. Each of these functions is compiled for the SHA
// extensions.
#define SHANI __attribute__((target("sha,sse4.1,ssse3")))
#define SHANI_INLINE inline __attribute__((always_inline, target("sha,sse4.1,ssse3")))

// Group G of four rounds; m[G % 4] holds W[G - 4] on entry, W[G] on exit.
template <size_t G>
SHANI_INLINE void shani_group(__m128i (&m)[4], __m128i& abef, __m128i& cdgh,
                              const unsigned char* p) {
  const __m128i byteswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  if constexpr (G < 4) {
    m[G] =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * G)), byteswap);
  } else {
    __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(m[G % 4], m[(G + 1) % 4]),
                              _mm_alignr_epi8(m[(G + 3) % 4], m[(G + 2) % 4], 4));
    m[G % 4] = _mm_sha256msg2_epu32(t, m[(G + 3) % 4]);
  }
  __m128i wk =
      _mm_add_epi32(m[G % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(K256 + 4 * G)));
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0e));
}

template <size_t... G>
SHANI_INLINE void shani_groups(std::index_sequence<G...>, __m128i (&m)[4], __m128i& abef,
                               __m128i& cdgh, const unsigned char* p) {
  (shani_group<G>(m, abef, cdgh, p), ...);
}

SHANI void sha256_compress_shani(uint32_t* h, const unsigned char* p, size_t n) {
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);
  for (; n; n--, p += 64) {
    const __m128i abef_save = abef, cdgh_save = cdgh;
    __m128i m[4];
    shani_groups(std::make_index_sequence<16>{}, m, abef, cdgh, p);
    abef = _mm_add_epi32(abef, abef_save);
    cdgh = _mm_add_epi32(cdgh, cdgh_save);
  }
  __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xf0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#undef SHANI_INLINE
#undef SHANI

struct sha256_traits {
  using state = sha256_state;
  static constexpr bool big_endian = true;
  static constexpr int burn = 328;
  static void compress(state* s, const unsigned char* p, size_t n) {
    const cpu_features& cpu = platform_cpu();
    if (cpu.sha_ni && cpu.sse41 && cpu.ssse3)
      sha256_compress_shani(s->h, p, n);
    else
      compress_portable<sha256_family>(s->h, p, n);
  }
};

struct sha512_traits {
  using state = sha512_state;
  static constexpr bool big_endian = true;
  // The vector path's frame, with the schedule of two blocks, is close to
  // 2 KiB; the portable code needs far less.
  static constexpr int burn = 2048;
  static void compress(state* s, const unsigned char* p, size_t n) {
    const cpu_features& cpu = platform_cpu();
    if (cpu.avx512vl && cpu.avx512f && cpu.bmi2)
      avx512::sha512_compress_vector(s->h, p, n);
    else if (cpu.avx2 && cpu.bmi2)
      avx2::sha512_compress_vector(s->h, p, n);
    else
      compress_portable<sha512_family>(s->h, p, n);
  }
};

constexpr uint32_t IV224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                               0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
constexpr uint32_t IV256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr uint64_t IV384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                               0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                               0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
constexpr uint64_t IV512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                               0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                               0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// The DigestInfo headers differ only in the SEQUENCE length, the last arc
// of the object identifier and the OCTET STRING length.
#define OVK_SHA2_ASN(seqlen, arc, dlen)                                                  \
  {0x30, seqlen, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,                         \
   0x65, 0x03,   0x04, 0x02, arc,  0x05, 0x00, 0x04, dlen}
constexpr unsigned char asn224[19] = OVK_SHA2_ASN(0x2d, 0x04, 0x1c);
constexpr unsigned char asn256[19] = OVK_SHA2_ASN(0x31, 0x01, 0x20);
constexpr unsigned char asn384[19] = OVK_SHA2_ASN(0x41, 0x02, 0x30);
constexpr unsigned char asn512[19] = OVK_SHA2_ASN(0x51, 0x03, 0x40);
#undef OVK_SHA2_ASN

constexpr digest_info info224 = {11, "SHA224", asn224, 19, 28, sizeof(sha256_state),
                                 block_init<sha256_state, IV224>, block_write<sha256_traits>,
                                 block_final<sha256_traits>, block_read<sha256_state>};
constexpr digest_info info256 = {8, "SHA256", asn256, 19, 32, sizeof(sha256_state),
                                 block_init<sha256_state, IV256>, block_write<sha256_traits>,
                                 block_final<sha256_traits>, block_read<sha256_state>};
constexpr digest_info info384 = {9, "SHA384", asn384, 19, 48, sizeof(sha512_state),
                                 block_init<sha512_state, IV384>, block_write<sha512_traits>,
                                 block_final<sha512_traits>, block_read<sha512_state>};
constexpr digest_info info512 = {10, "SHA512", asn512, 19, 64, sizeof(sha512_state),
                                 block_init<sha512_state, IV512>, block_write<sha512_traits>,
                                 block_final<sha512_traits>, block_read<sha512_state>};

}  // namespace

OVK_DIGEST_GET_INFO(sha224_get_info, info224)
OVK_DIGEST_GET_INFO(sha256_get_info, info256)
OVK_DIGEST_GET_INFO(sha384_get_info, info384)
OVK_DIGEST_GET_INFO(sha512_get_info, info512)

}  // namespace ovk
