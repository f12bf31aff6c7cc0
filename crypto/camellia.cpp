// Camellia. The F function uses four 256-entry word tables (built at
// compile time) that merge the four S-boxes with the P function; the
// subkeys of the whole schedule live in the context.
//
// CT: table lookups are indexed by key- and data-dependent bytes.
#include "crypto/camellia.h"

#include <array>
#include <cstring>

#include "crypto/bithelp.h"
#include "platform/platform.h"
#include "runtime/errors.h"

namespace ovk {
namespace {

// SBOX1 of the algorithm; the others are rotations of it.
constexpr uint8_t sbox1[256] = {
    0x70, 0x82, 0x2c, 0xec, 0xb3, 0x27, 0xc0, 0xe5, 0xe4, 0x85, 0x57, 0x35, 0xea, 0x0c, 0xae, 0x41,
    0x23, 0xef, 0x6b, 0x93, 0x45, 0x19, 0xa5, 0x21, 0xed, 0x0e, 0x4f, 0x4e, 0x1d, 0x65, 0x92, 0xbd,
    0x86, 0xb8, 0xaf, 0x8f, 0x7c, 0xeb, 0x1f, 0xce, 0x3e, 0x30, 0xdc, 0x5f, 0x5e, 0xc5, 0x0b, 0x1a,
    0xa6, 0xe1, 0x39, 0xca, 0xd5, 0x47, 0x5d, 0x3d, 0xd9, 0x01, 0x5a, 0xd6, 0x51, 0x56, 0x6c, 0x4d,
    0x8b, 0x0d, 0x9a, 0x66, 0xfb, 0xcc, 0xb0, 0x2d, 0x74, 0x12, 0x2b, 0x20, 0xf0, 0xb1, 0x84, 0x99,
    0xdf, 0x4c, 0xcb, 0xc2, 0x34, 0x7e, 0x76, 0x05, 0x6d, 0xb7, 0xa9, 0x31, 0xd1, 0x17, 0x04, 0xd7,
    0x14, 0x58, 0x3a, 0x61, 0xde, 0x1b, 0x11, 0x1c, 0x32, 0x0f, 0x9c, 0x16, 0x53, 0x18, 0xf2, 0x22,
    0xfe, 0x44, 0xcf, 0xb2, 0xc3, 0xb5, 0x7a, 0x91, 0x24, 0x08, 0xe8, 0xa8, 0x60, 0xfc, 0x69, 0x50,
    0xaa, 0xd0, 0xa0, 0x7d, 0xa1, 0x89, 0x62, 0x97, 0x54, 0x5b, 0x1e, 0x95, 0xe0, 0xff, 0x64, 0xd2,
    0x10, 0xc4, 0x00, 0x48, 0xa3, 0xf7, 0x75, 0xdb, 0x8a, 0x03, 0xe6, 0xda, 0x09, 0x3f, 0xdd, 0x94,
    0x87, 0x5c, 0x83, 0x02, 0xcd, 0x4a, 0x90, 0x33, 0x73, 0x67, 0xf6, 0xf3, 0x9d, 0x7f, 0xbf, 0xe2,
    0x52, 0x9b, 0xd8, 0x26, 0xc8, 0x37, 0xc6, 0x3b, 0x81, 0x96, 0x6f, 0x4b, 0x13, 0xbe, 0x63, 0x2e,
    0xe9, 0x79, 0xa7, 0x8c, 0x9f, 0x6e, 0xbc, 0x8e, 0x29, 0xf5, 0xf9, 0xb6, 0x2f, 0xfd, 0xb4, 0x59,
    0x78, 0x98, 0x06, 0x6a, 0xe7, 0x46, 0x71, 0xba, 0xd4, 0x25, 0xab, 0x42, 0x88, 0xa2, 0x8d, 0xfa,
    0x72, 0x07, 0xb9, 0x55, 0xf8, 0xee, 0xac, 0x0a, 0x36, 0x49, 0x2a, 0x68, 0x3c, 0x38, 0xf1, 0xa4,
    0x40, 0x28, 0xd3, 0x7b, 0xbb, 0xc9, 0x43, 0xc1, 0x15, 0xe3, 0xad, 0xf4, 0x77, 0xc7, 0x80, 0x9e,
};

constexpr uint8_t rol8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

struct sp_tables {
  uint32_t sp1110[256];
  uint32_t sp0222[256];
  uint32_t sp3033[256];
  uint32_t sp4404[256];
};

// Each table holds one S-box output in the bytes (most significant first)
// that the P function sends it to.
constexpr sp_tables make_sp() {
  sp_tables t{};
  for (int x = 0; x < 256; x++) {
    uint32_t s1 = sbox1[x];
    uint32_t s2 = rol8(sbox1[x], 1);
    uint32_t s3 = rol8(sbox1[x], 7);
    uint32_t s4 = sbox1[rol8(static_cast<uint8_t>(x), 1)];
    t.sp1110[x] = s1 * 0x01010100u;
    t.sp0222[x] = s2 * 0x00010101u;
    t.sp3033[x] = s3 * 0x01000101u;
    t.sp4404[x] = s4 * 0x01010001u;
  }
  return t;
}

constexpr sp_tables sp = make_sp();

// The F function on the halves (xl, xr) with the subkey (kl, kr); the
// result goes into (yl, yr).
inline void camellia_f(uint32_t xl, uint32_t xr, uint32_t kl, uint32_t kr, uint32_t& yl,
                       uint32_t& yr) {
  uint32_t il = xl ^ kl, ir = xr ^ kr;
  uint32_t b = sp.sp1110[il >> 24] ^ sp.sp0222[(il >> 16) & 255] ^ sp.sp3033[(il >> 8) & 255] ^
               sp.sp4404[il & 255];
  uint32_t a = sp.sp0222[ir >> 24] ^ sp.sp3033[(ir >> 16) & 255] ^ sp.sp4404[(ir >> 8) & 255] ^
               sp.sp1110[ir & 255];
  yl = a ^ b;
  yr = yl ^ ror32(b, 8);
}

// 64-bit values as (high, low) word pairs.
struct u64p {
  uint32_t h, l;
};

inline u64p f64(u64p x, u64p k) {
  u64p y;
  camellia_f(x.h, x.l, k.h, k.l, y.h, y.l);
  return y;
}

// A 128-bit value as four words, most significant first.
struct u128 {
  uint32_t w[4];
};

// Rotates left by n bits and returns the (high or low) 64-bit half.
u64p rot_half(const u128& v, int n, int half) {
  uint32_t r[4];
  int words = n / 32, bits = n % 32;
  for (int i = 0; i < 4; i++) {
    uint32_t a = v.w[(i + words) % 4], b = v.w[(i + words + 1) % 4];
    r[i] = bits ? (a << bits) | (b >> (32 - bits)) : a;
  }
  return half == 0 ? u64p{r[0], r[1]} : u64p{r[2], r[3]};
}

constexpr u64p sigma[6] = {{0xA09E667F, 0x3BCC908B}, {0xB67AE858, 0x4CAA73B2},
                           {0xC6EF372F, 0xE94F82BE}, {0x54FF53A5, 0xF1D36F1C},
                           {0x10E527FA, 0xDE682D1D}, {0xB05688C2, 0xB3E6C1FD}};

// Subkeys in the order the encryption uses them: kw1 kw2, then per group
// of six rounds k..k and (between groups) ke ke, then kw3 kw4.
constexpr int MAX_SUBKEYS = 34;

struct camellia_context {
  int keybits;
  uint32_t subkeys[MAX_SUBKEYS][2];
};

void camellia_schedule(camellia_context* c, const unsigned char* key, unsigned keylen) {
  u128 kl{}, kr{};
  for (int i = 0; i < 4; i++) kl.w[i] = load_be32(key + 4 * i);
  if (keylen == 24) {
    kr.w[0] = load_be32(key + 16);
    kr.w[1] = load_be32(key + 20);
    kr.w[2] = ~kr.w[0];
    kr.w[3] = ~kr.w[1];
  } else if (keylen == 32) {
    for (int i = 0; i < 4; i++) kr.w[i] = load_be32(key + 16 + 4 * i);
  }
  u64p d1{kl.w[0] ^ kr.w[0], kl.w[1] ^ kr.w[1]}, d2{kl.w[2] ^ kr.w[2], kl.w[3] ^ kr.w[3]};
  u64p t = f64(d1, sigma[0]);
  d2.h ^= t.h; d2.l ^= t.l;
  t = f64(d2, sigma[1]);
  d1.h ^= t.h; d1.l ^= t.l;
  d1.h ^= kl.w[0]; d1.l ^= kl.w[1];
  d2.h ^= kl.w[2]; d2.l ^= kl.w[3];
  t = f64(d1, sigma[2]);
  d2.h ^= t.h; d2.l ^= t.l;
  t = f64(d2, sigma[3]);
  d1.h ^= t.h; d1.l ^= t.l;
  u128 ka{{d1.h, d1.l, d2.h, d2.l}};
  u128 kb{};
  if (keylen != 16) {
    d1 = {ka.w[0] ^ kr.w[0], ka.w[1] ^ kr.w[1]};
    d2 = {ka.w[2] ^ kr.w[2], ka.w[3] ^ kr.w[3]};
    t = f64(d1, sigma[4]);
    d2.h ^= t.h; d2.l ^= t.l;
    t = f64(d2, sigma[5]);
    d1.h ^= t.h; d1.l ^= t.l;
    kb = {{d1.h, d1.l, d2.h, d2.l}};
  }
  // (key, rotation, halves) in encryption order; halves 1 is the high
  // 64 bits only, 2 the low ones only, 3 both.
  struct part {
    const u128* v;
    int rot;
    int halves;
  };
  static_assert(sizeof(u64p) == sizeof c->subkeys[0]);
  u64p* out = reinterpret_cast<u64p*>(c->subkeys);
  const part short_parts[] = {{&kl, 0, 3},  {&ka, 0, 3},  {&kl, 15, 3}, {&ka, 15, 3}, {&ka, 30, 3},
                              {&kl, 45, 3}, {&ka, 45, 1}, {&kl, 60, 2}, {&ka, 60, 3}, {&kl, 77, 3},
                              {&kl, 94, 3}, {&ka, 94, 3}, {&kl, 111, 3}, {&ka, 111, 3}};
  const part long_parts[] = {{&kl, 0, 3},  {&kb, 0, 3},   {&kr, 15, 3}, {&ka, 15, 3}, {&kr, 30, 3},
                             {&kb, 30, 3}, {&kl, 45, 3},  {&ka, 45, 3}, {&kl, 60, 3}, {&kr, 60, 3},
                             {&kb, 60, 3}, {&kl, 77, 3},  {&ka, 77, 3}, {&kr, 94, 3}, {&ka, 94, 3},
                             {&kl, 111, 3}, {&kb, 111, 3}};
  c->keybits = static_cast<int>(keylen * 8);
  int n = 0;
  auto put = [&](const part& p) {
    if (p.halves & 1) out[n++] = rot_half(*p.v, p.rot, 0);
    if (p.halves & 2) out[n++] = rot_half(*p.v, p.rot, 1);
  };
  if (keylen == 16)
    for (const auto& p : short_parts) put(p);
  else
    for (const auto& p : long_parts) put(p);
  wipememory(&kl, sizeof kl);
  wipememory(&kr, sizeof kr);
  wipememory(&ka, sizeof ka);
  wipememory(&kb, sizeof kb);
  wipememory(&d1, sizeof d1);
  wipememory(&d2, sizeof d2);
  wipememory(&t, sizeof t);
}

// The subkeys as words: subkey i is (w[2i], w[2i+1]), high half first.
// D1 = (d0, d1) and D2 = (d2, d3) are the block's halves.

// D2 ^= F(D1, subkey i).
#define CAMELLIA_ROUND(d0, d1, d2, d3, w, i)               \
  do {                                                     \
    uint32_t yl_, yr_;                                     \
    camellia_f(d0, d1, (w)[2 * (i)], (w)[2 * (i) + 1], yl_, yr_); \
    d2 ^= yl_;                                             \
    d3 ^= yr_;                                             \
  } while (0)

// FL on D1 with subkey a, FL^-1 on D2 with subkey b.
#define CAMELLIA_FLS(w, a, b)                            \
  do {                                                   \
    d1 ^= rol32(d0 & (w)[2 * (a)], 1);                   \
    d0 ^= d1 | (w)[2 * (a) + 1];                         \
    d2 ^= d3 | (w)[2 * (b) + 1];                         \
    d3 ^= rol32(d2 & (w)[2 * (b)], 1);                   \
  } while (0)

// Subkeys: 0, 1 whitening; then per group six round keys, with two FL
// keys between groups; then two whitening keys.
template <int GROUPS>
void camellia_encrypt_words(const uint32_t* w, unsigned char* out, const unsigned char* in) {
  uint32_t d0 = load_be32(in) ^ w[0], d1 = load_be32(in + 4) ^ w[1];
  uint32_t d2 = load_be32(in + 8) ^ w[2], d3 = load_be32(in + 12) ^ w[3];
  int i = 2;
#pragma GCC unroll 4
  for (int g = 0; g < GROUPS; g++) {
    if (g) {
      CAMELLIA_FLS(w, i, i + 1);
      i += 2;
    }
    CAMELLIA_ROUND(d0, d1, d2, d3, w, i);
    CAMELLIA_ROUND(d2, d3, d0, d1, w, i + 1);
    CAMELLIA_ROUND(d0, d1, d2, d3, w, i + 2);
    CAMELLIA_ROUND(d2, d3, d0, d1, w, i + 3);
    CAMELLIA_ROUND(d0, d1, d2, d3, w, i + 4);
    CAMELLIA_ROUND(d2, d3, d0, d1, w, i + 5);
    i += 6;
  }
  store_be32(out, d2 ^ w[2 * i]);
  store_be32(out + 4, d3 ^ w[2 * i + 1]);
  store_be32(out + 8, d0 ^ w[2 * i + 2]);
  store_be32(out + 12, d1 ^ w[2 * i + 3]);
}

// The same network with the subkeys in reverse order.
template <int GROUPS>
void camellia_decrypt_words(const uint32_t* w, unsigned char* out, const unsigned char* in) {
  constexpr int total = 8 * GROUPS + 2;
  int i = total - 2;
  uint32_t d0 = load_be32(in) ^ w[2 * i], d1 = load_be32(in + 4) ^ w[2 * i + 1];
  uint32_t d2 = load_be32(in + 8) ^ w[2 * i + 2], d3 = load_be32(in + 12) ^ w[2 * i + 3];
  i--;
#pragma GCC unroll 4
  for (int g = 0; g < GROUPS; g++) {
    if (g) {
      CAMELLIA_FLS(w, i, i - 1);
      i -= 2;
    }
    CAMELLIA_ROUND(d0, d1, d2, d3, w, i);
    CAMELLIA_ROUND(d2, d3, d0, d1, w, i - 1);
    CAMELLIA_ROUND(d0, d1, d2, d3, w, i - 2);
    CAMELLIA_ROUND(d2, d3, d0, d1, w, i - 3);
    CAMELLIA_ROUND(d0, d1, d2, d3, w, i - 4);
    CAMELLIA_ROUND(d2, d3, d0, d1, w, i - 5);
    i -= 6;
  }
  store_be32(out, d2 ^ w[0]);
  store_be32(out + 4, d3 ^ w[1]);
  store_be32(out + 8, d0 ^ w[2]);
  store_be32(out + 12, d1 ^ w[3]);
}

void camellia_crypt(const camellia_context* c, unsigned char* out, const unsigned char* in,
                    bool decrypt) {
  const uint32_t* w = &c->subkeys[0][0];
  if (c->keybits == 128) {
    if (decrypt)
      camellia_decrypt_words<3>(w, out, in);
    else
      camellia_encrypt_words<3>(w, out, in);
  } else {
    if (decrypt)
      camellia_decrypt_words<4>(w, out, in);
    else
      camellia_encrypt_words<4>(w, out, in);
  }
}

constexpr int SETKEY_BURN = 256;
constexpr int BLOCK_BURN = 128;

struct known_answer {
  unsigned keylen;
  unsigned char cipher[16];
  const char* encrypt_failed;
  const char* decrypt_failed;
};

// The examples of the algorithm's RFC: one key and plaintext, the key cut
// to 16, 24 and 32 bytes.
const char* camellia_selftest(bool broken) {
  constexpr unsigned char key[32] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba,
                                     0x98, 0x76, 0x54, 0x32, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                                     0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  constexpr unsigned char plain[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                       0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  constexpr known_answer answers[3] = {
      {16,
       {0x67, 0x67, 0x31, 0x38, 0x54, 0x96, 0x69, 0x73, 0x08, 0x57, 0x06, 0x56, 0x48, 0xea, 0xbe, 0x43},
       "CAMELLIA128 test encryption failed.",
       "CAMELLIA128 test decryption failed."},
      {24,
       {0xb4, 0x99, 0x34, 0x01, 0xb3, 0xe9, 0x96, 0xf8, 0x4e, 0xe5, 0xce, 0xe7, 0xd7, 0x9b, 0x09, 0xb9},
       "CAMELLIA192 test encryption failed.",
       "CAMELLIA192 test decryption failed."},
      {32,
       {0x9a, 0xcc, 0x23, 0x7d, 0xff, 0x16, 0xd7, 0x6c, 0x20, 0xef, 0x7c, 0x91, 0x9e, 0x3a, 0x75, 0x09},
       "CAMELLIA256 test encryption failed.",
       "CAMELLIA256 test decryption failed."},
  };
  camellia_context c;
  const char* failure = nullptr;
  for (const auto& a : answers) {
    unsigned char buffer[16];
    camellia_schedule(&c, key, a.keylen);
    camellia_crypt(&c, buffer, plain, false);
    if (std::memcmp(buffer, a.cipher, 16) != 0 || broken) {
      failure = a.encrypt_failed;
      break;
    }
    camellia_crypt(&c, buffer, buffer, true);
    if (std::memcmp(buffer, plain, 16) != 0) {
      failure = a.decrypt_failed;
      break;
    }
  }
  wipememory(&c, sizeof c);
  return failure;
}

// Its failure counts as an error of the run.
cipher_selftest selftest{camellia_selftest, SETKEY_BURN, true};

int camellia_setkey(void* context, const unsigned char* key, unsigned keylen) {
  if (keylen != 16 && keylen != 24 && keylen != 32) return ERR_WRONG_KEY_LENGTH;
  if (int rc = cipher_selftest_check(selftest)) return rc;
  camellia_schedule(static_cast<camellia_context*>(context), key, keylen);
  burn_stack(SETKEY_BURN);
  return 0;
}

void camellia_encrypt(void* context, unsigned char* out, const unsigned char* in) {
  camellia_crypt(static_cast<const camellia_context*>(context), out, in, false);
  burn_stack(BLOCK_BURN);
}

void camellia_decrypt(void* context, unsigned char* out, const unsigned char* in) {
  camellia_crypt(static_cast<const camellia_context*>(context), out, in, true);
  burn_stack(BLOCK_BURN);
}

}  // namespace

const cipher_fast_paths camellia_fast_paths = {nullptr, cfb_decrypt_lanes<camellia_encrypt, 16>};

const char* camellia_get_info(int algo, unsigned* keylen, unsigned* blocksize,
                              unsigned* contextsize, cipher_setkey_fn* setkey,
                              cipher_block_fn* encrypt, cipher_block_fn* decrypt) {
  const char* name;
  switch (algo) {
    case CIPHER_ALGO_CAMELLIA128: name = "CAMELLIA128"; *keylen = 128; break;
    case CIPHER_ALGO_CAMELLIA192: name = "CAMELLIA192"; *keylen = 192; break;
    case CIPHER_ALGO_CAMELLIA256: name = "CAMELLIA256"; *keylen = 256; break;
    default: return nullptr;
  }
  *blocksize = 16;
  *contextsize = sizeof(camellia_context);
  *setkey = camellia_setkey;
  *encrypt = camellia_encrypt;
  *decrypt = camellia_decrypt;
  return name;
}

void camellia_test_reset(bool break_selftest) { cipher_selftest_reset(selftest, break_selftest); }

}  // namespace ovk
