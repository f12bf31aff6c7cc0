// AES. The table code uses four 256-entry word tables per direction
// (SubBytes, ShiftRows and MixColumns merged) and the plain S-boxes for the
// last round, all built at compile time from the field arithmetic. State
// and round keys are little-endian column words, so the schedule bytes are
// in the standard order and the AES instructions load them unchanged.
//
// CT: the table code indexes tables by key- and data-dependent bytes (cache
// timing); the AES-instruction path has no secret-dependent memory access.
#include "crypto/aes.h"

#include <immintrin.h>

#include <array>
#include <cstring>

#include "crypto/bithelp.h"
#include "platform/platform.h"
#include "runtime/errors.h"

namespace ovk {
namespace {

constexpr int MAX_ROUNDS = 14;

// The arrays have room for 14 rounds; shorter keys leave the last rows unused. dk is derived from
// ek at the first block decryption, so that call writes to the context.
struct aes_context {
  int rounds;
  int decryption_prepared;
  uint32_t ek[MAX_ROUNDS + 1][4];
  uint32_t dk[MAX_ROUNDS + 1][4];
};

// ---- tables ----

constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  // Shift-and-add multiplication in GF(2^8), where addition is XOR. For 3 times 3, r becomes 3, a
  // doubles to 6, and r ends as 3 ^ 6 = 5.
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    // Doubling; a bit shifted out of the byte is reduced by the field polynomial, so 0x80 becomes
    // 0x1b.
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    b >>= 1;
  }
  return r;
}

struct aes_tables {
  uint8_t sbox[256];
  uint8_t inv_sbox[256];
  uint32_t te[4][256];
  uint32_t td[4][256];
};

// The second loop reads both S-boxes at arbitrary places, so the first must have filled them
// completely.
constexpr aes_tables make_tables() {
  aes_tables t{};
  for (int x = 0; x < 256; x++) {
    // The inverse is found by trying each y. Zero has none and keeps 0, as the AES definition
    // requires.
    uint8_t inv = 0;
    for (int y = 1; y < 256 && x; y++)
      if (gf_mul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) inv = static_cast<uint8_t>(y);
    uint8_t s = inv;
    // The affine step: the inverse XORed with its rotations by 1 to 4 bits, then with 0x63. For x
    // = 1 the inverse is 1, the XOR gives 0x1f, and the entry is 0x7c.
    for (int i = 1; i <= 4; i++) s ^= static_cast<uint8_t>((inv << i) | (inv >> (8 - i)));
    s ^= 0x63;
    t.sbox[x] = s;
    t.inv_sbox[s] = static_cast<uint8_t>(x);
  }
  for (int x = 0; x < 256; x++) {
    uint8_t s = t.sbox[x];
    // One MixColumns column, low byte first: 2s, s, s, 3s. For x = 0, s is 0x63 and the word is
    // 0xa56363c6.
    uint32_t e = gf_mul(s, 2) | uint32_t{s} << 8 | uint32_t{s} << 16 | uint32_t{gf_mul(s, 3)} << 24;
    uint8_t i = t.inv_sbox[x];
    // The same for decryption: the inverse S-box value times 14, 9, 13 and 11.
    uint32_t d = gf_mul(i, 14) | uint32_t{gf_mul(i, 9)} << 8 | uint32_t{gf_mul(i, 13)} << 16 |
                 uint32_t{gf_mul(i, 11)} << 24;
    for (int r = 0; r < 4; r++) {
      // Table r is table 0 rotated left by r bytes, matching a byte from row r. Row 0 is kept
      // apart because a shift by 32 bits is undefined.
      t.te[r][x] = r ? (e << (8 * r)) | (e >> (32 - 8 * r)) : e;
      t.td[r][x] = r ? (d << (8 * r)) | (d >> (32 - 8 * r)) : d;
    }
  }
  return t;
}

constexpr aes_tables tables = make_tables();
static_assert(tables.sbox[0] == 0x63 && tables.sbox[0x53] == 0xed);

// The index is masked here, so callers can pass a shifted word without cutting it to a byte.
#define TE(r, x) tables.te[r][(x) & 255]
#define TD(r, x) tables.td[r][(x) & 255]

inline uint32_t sub_word(uint32_t w) {
  return uint32_t{tables.sbox[w & 255]} | uint32_t{tables.sbox[(w >> 8) & 255]} << 8 |
         uint32_t{tables.sbox[(w >> 16) & 255]} << 16 | uint32_t{tables.sbox[w >> 24]} << 24;
}

// ---- key schedule ----

void expand_key(aes_context* c, const unsigned char* key, unsigned keylen) {
  // Key length in 32-bit words: 16 bytes give 4 words, 10 rounds and 44 schedule words; 32 bytes
  // give 8, 14 and 60.
  const int nk = static_cast<int>(keylen / 4);
  c->rounds = nk + 6;
  // The schedule is filled as one run of words; word i is ek[i / 4][i % 4].
  uint32_t* w = &c->ek[0][0];
  const int total = 4 * (c->rounds + 1);
  for (int i = 0; i < nk; i++) w[i] = load_le32(key + 4 * i);
  uint32_t rcon = 1;
  for (int i = nk; i < total; i++) {
    uint32_t t = w[i - 1];
    if (i % nk == 0) {
      // In a little-endian word a right rotation by 8 moves the first byte to the end: 0x04030201
      // becomes 0x01040302. The round constant then lands in the first byte.
      t = sub_word(ror32(t, 8)) ^ rcon;
      // The constants double in the field: 1, 2, 4 up to 0x80, then 0x1b and 0x36 for a 128-bit
      // key.
      rcon = gf_mul(static_cast<uint8_t>(rcon), 2);
    } else if (nk > 6 && i % nk == 4) {
      // Keys of 256 bits get an extra substitution halfway through each group of eight words,
      // without rotation or constant.
      t = sub_word(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  // Any decryption keys in the context belong to the previous key; clearing the flag makes the
  // next block decryption rebuild them.
  c->decryption_prepared = 0;
}

// The TD tables apply the inverse S-box first. Looking each byte up in the S-box beforehand
// cancels that and leaves InvMixColumns alone.
inline uint32_t inv_mix_column(uint32_t w) {
  return TD(0, tables.sbox[w & 255]) ^ TD(1, tables.sbox[(w >> 8) & 255]) ^
         TD(2, tables.sbox[(w >> 16) & 255]) ^ TD(3, tables.sbox[w >> 24]);
}

// The equivalent inverse cipher's schedule: InvMixColumns on the inner
// round keys.
void prepare_decryption(aes_context* c) {
  std::memcpy(c->dk, c->ek, sizeof c->dk);
  // The copy above already supplies the first and last round keys, which stay untransformed.
  for (int r = 1; r < c->rounds; r++)
    for (int j = 0; j < 4; j++) c->dk[r][j] = inv_mix_column(c->ek[r][j]);
  c->decryption_prepared = 1;
}

// ---- table code ----

void encrypt_words(const aes_context* c, uint32_t s[4]) {
  const uint32_t(*rk)[4] = c->ek;
  uint32_t s0 = s[0] ^ rk[0][0], s1 = s[1] ^ rk[0][1], s2 = s[2] ^ rk[0][2], s3 = s[3] ^ rk[0][3];
  for (int r = 1; r < c->rounds; r++) {
    // ShiftRows is in the choice of words: column 0 takes its four bytes from s0, s1, s2 and s3,
    // column 1 starts at s1, and so on. The t values are needed because each column reads the old
    // state.
    uint32_t t0 = TE(0, s0) ^ TE(1, s1 >> 8) ^ TE(2, s2 >> 16) ^ TE(3, s3 >> 24) ^ rk[r][0];
    uint32_t t1 = TE(0, s1) ^ TE(1, s2 >> 8) ^ TE(2, s3 >> 16) ^ TE(3, s0 >> 24) ^ rk[r][1];
    uint32_t t2 = TE(0, s2) ^ TE(1, s3 >> 8) ^ TE(2, s0 >> 16) ^ TE(3, s1 >> 24) ^ rk[r][2];
    uint32_t t3 = TE(0, s3) ^ TE(1, s0 >> 8) ^ TE(2, s1 >> 16) ^ TE(3, s2 >> 24) ^ rk[r][3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  // The last round has no MixColumns, so it uses the plain S-box in place of the TE tables.
  const uint32_t* last = rk[c->rounds];
  const uint8_t* sb = tables.sbox;
  s[0] = (sb[s0 & 255] | uint32_t{sb[(s1 >> 8) & 255]} << 8 | uint32_t{sb[(s2 >> 16) & 255]} << 16 |
          uint32_t{sb[s3 >> 24]} << 24) ^ last[0];
  s[1] = (sb[s1 & 255] | uint32_t{sb[(s2 >> 8) & 255]} << 8 | uint32_t{sb[(s3 >> 16) & 255]} << 16 |
          uint32_t{sb[s0 >> 24]} << 24) ^ last[1];
  s[2] = (sb[s2 & 255] | uint32_t{sb[(s3 >> 8) & 255]} << 8 | uint32_t{sb[(s0 >> 16) & 255]} << 16 |
          uint32_t{sb[s1 >> 24]} << 24) ^ last[2];
  s[3] = (sb[s3 & 255] | uint32_t{sb[(s0 >> 8) & 255]} << 8 | uint32_t{sb[(s1 >> 16) & 255]} << 16 |
          uint32_t{sb[s2 >> 24]} << 24) ^ last[3];
}

void decrypt_words(const aes_context* c, uint32_t s[4]) {
  // Needs the schedule from prepare_decryption; do_decrypt sees to that.
  const uint32_t(*rk)[4] = c->dk;
  const int n = c->rounds;
  uint32_t s0 = s[0] ^ rk[n][0], s1 = s[1] ^ rk[n][1], s2 = s[2] ^ rk[n][2], s3 = s[3] ^ rk[n][3];
  for (int r = n - 1; r > 0; r--) {
    // The rows shift the other way here: column 0 takes its bytes from s0, s3, s2 and s1.
    uint32_t t0 = TD(0, s0) ^ TD(1, s3 >> 8) ^ TD(2, s2 >> 16) ^ TD(3, s1 >> 24) ^ rk[r][0];
    uint32_t t1 = TD(0, s1) ^ TD(1, s0 >> 8) ^ TD(2, s3 >> 16) ^ TD(3, s2 >> 24) ^ rk[r][1];
    uint32_t t2 = TD(0, s2) ^ TD(1, s1 >> 8) ^ TD(2, s0 >> 16) ^ TD(3, s3 >> 24) ^ rk[r][2];
    uint32_t t3 = TD(0, s3) ^ TD(1, s2 >> 8) ^ TD(2, s1 >> 16) ^ TD(3, s0 >> 24) ^ rk[r][3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  const uint8_t* ib = tables.inv_sbox;
  s[0] = (ib[s0 & 255] | uint32_t{ib[(s3 >> 8) & 255]} << 8 | uint32_t{ib[(s2 >> 16) & 255]} << 16 |
          uint32_t{ib[s1 >> 24]} << 24) ^ rk[0][0];
  s[1] = (ib[s1 & 255] | uint32_t{ib[(s0 >> 8) & 255]} << 8 | uint32_t{ib[(s3 >> 16) & 255]} << 16 |
          uint32_t{ib[s2 >> 24]} << 24) ^ rk[0][1];
  s[2] = (ib[s2 & 255] | uint32_t{ib[(s1 >> 8) & 255]} << 8 | uint32_t{ib[(s0 >> 16) & 255]} << 16 |
          uint32_t{ib[s3 >> 24]} << 24) ^ rk[0][2];
  s[3] = (ib[s3 & 255] | uint32_t{ib[(s2 >> 8) & 255]} << 8 | uint32_t{ib[(s1 >> 16) & 255]} << 16 |
          uint32_t{ib[s0 >> 24]} << 24) ^ rk[0][3];
}

inline void load_block(uint32_t s[4], const unsigned char* p) {
  for (int i = 0; i < 4; i++) s[i] = load_le32(p + 4 * i);
}
inline void store_block(unsigned char* p, const uint32_t s[4]) {
  for (int i = 0; i < 4; i++) store_le32(p + 4 * i, s[i]);
}

// The block is held in s before out is written, so in and out may be the same buffer.
void table_encrypt(const aes_context* c, unsigned char* out, const unsigned char* in) {
  uint32_t s[4];
  load_block(s, in);
  encrypt_words(c, s);
  store_block(out, s);
}

void table_decrypt(const aes_context* c, unsigned char* out, const unsigned char* in) {
  uint32_t s[4];
  load_block(s, in);
  decrypt_words(c, s);
  store_block(out, s);
}

void table_cfb_encrypt(const aes_context* c, unsigned char* iv, unsigned char* out,
                       const unsigned char* in, size_t nblocks) {
  uint32_t s[4];
  load_block(s, iv);
  for (size_t b = 0; b < nblocks; b++, in += 16, out += 16) {
    encrypt_words(c, s);
    // After the XOR, s is the ciphertext block and also the input that the cipher encrypts for the
    // next one. This chain keeps CFB encryption sequential.
    for (int i = 0; i < 4; i++) s[i] ^= load_le32(in + 4 * i);
    store_block(out, s);
  }
  // The last ciphertext block goes back to the caller, so a following call continues the stream.
  // With no blocks the IV is unchanged.
  store_block(iv, s);
}

void table_cfb_decrypt(const aes_context* c, unsigned char* iv, unsigned char* out,
                       const unsigned char* in, size_t nblocks) {
  uint32_t s[4], next[4];
  load_block(s, iv);
  for (size_t b = 0; b < nblocks; b++, in += 16, out += 16) {
    // CFB runs the cipher forwards in both directions, so decryption works from ek and needs no
    // decryption schedule.
    encrypt_words(c, s);
    // The ciphertext is saved before out is written: it feeds the next block and would be lost
    // when decrypting in place.
    load_block(next, in);
    for (int i = 0; i < 4; i++) store_le32(out + 4 * i, s[i] ^ next[i]);
    std::memcpy(s, next, sizeof s);
  }
  store_block(iv, s);
}

// ---- AES instructions ----

#define AESNI __attribute__((target("aes,sse2")))

template <int R>
struct ni_keys {
  // One more key than rounds, the first being XORed in before round 1. R must equal the context's
  // round count, which by_rounds ensures.
  __m128i k[R + 1];
  AESNI explicit ni_keys(const uint32_t (*rk)[4]) {
    for (int i = 0; i <= R; i++) k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk[i]));
  }
  AESNI __m128i encrypt(__m128i x) const {
    x = _mm_xor_si128(x, k[0]);
    for (int i = 1; i < R; i++) x = _mm_aesenc_si128(x, k[i]);
    return _mm_aesenclast_si128(x, k[R]);
  }
  // Decryption keys are used from the last to the first.
  AESNI __m128i decrypt(__m128i x) const {
    x = _mm_xor_si128(x, k[R]);
    // The instruction expects inner keys already passed through InvMixColumns, so this must be
    // loaded from dk, not ek.
    for (int i = R - 1; i > 0; i--) x = _mm_aesdec_si128(x, k[i]);
    return _mm_aesdeclast_si128(x, k[0]);
  }
};

AESNI inline __m128i load128(const unsigned char* p) {
  // The unaligned form, since callers' buffers and the key rows carry no 16-byte alignment
  // promise.
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
AESNI inline void store128(unsigned char* p, __m128i x) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
}

template <int R>
AESNI void ni_encrypt(const aes_context* c, unsigned char* out, const unsigned char* in) {
  ni_keys<R> k(c->ek);
  store128(out, k.encrypt(load128(in)));
}

template <int R>
AESNI void ni_decrypt(const aes_context* c, unsigned char* out, const unsigned char* in) {
  ni_keys<R> k(c->dk);
  store128(out, k.decrypt(load128(in)));
}

template <int R>
AESNI void ni_cfb_encrypt(const aes_context* c, unsigned char* iv, unsigned char* out,
                          const unsigned char* in, size_t nblocks) {
  ni_keys<R> k(c->ek);
  __m128i x = load128(iv);
  for (size_t b = 0; b < nblocks; b++, in += 16, out += 16) {
    x = _mm_xor_si128(k.encrypt(x), load128(in));
    store128(out, x);
  }
  store128(iv, x);
}

// The key stream of block i is E(ciphertext i-1): independent of the
// other blocks, so eight are in flight at once.
constexpr size_t NI_LANES = 8;

template <int R>
AESNI void ni_cfb_decrypt(const aes_context* c, unsigned char* iv, unsigned char* out,
                          const unsigned char* in, size_t nblocks) {
  ni_keys<R> k(c->ek);
  __m128i prev = load128(iv);
  // Takes full groups of eight: 20 blocks make two groups, and the loop below handles the other
  // four.
  while (nblocks >= NI_LANES) {
    __m128i ct[NI_LANES], ks[NI_LANES];
    // The whole group is read before anything is stored, which keeps in-place decryption correct.
    for (size_t j = 0; j < NI_LANES; j++) ct[j] = load128(in + 16 * j);
    // Lane 0 encrypts the last ciphertext block before this group, or the IV at the start; the
    // other lanes take their left neighbour's ciphertext.
    ks[0] = _mm_xor_si128(prev, k.k[0]);
    for (size_t j = 1; j < NI_LANES; j++) ks[j] = _mm_xor_si128(ct[j - 1], k.k[0]);
    for (int r = 1; r < R; r++)
      for (size_t j = 0; j < NI_LANES; j++) ks[j] = _mm_aesenc_si128(ks[j], k.k[r]);
    for (size_t j = 0; j < NI_LANES; j++)
      store128(out + 16 * j, _mm_xor_si128(_mm_aesenclast_si128(ks[j], k.k[R]), ct[j]));
    // Carries the group's last ciphertext into the next group, the single-block loop or the IV
    // handed back.
    prev = ct[NI_LANES - 1];
    in += 16 * NI_LANES;
    out += 16 * NI_LANES;
    nblocks -= NI_LANES;
  }
  for (; nblocks; nblocks--, in += 16, out += 16) {
    __m128i ct = load128(in);
    store128(out, _mm_xor_si128(k.encrypt(prev), ct));
    prev = ct;
  }
  store128(iv, prev);
}

// ---- dispatch ----

using block_op = void (*)(const aes_context*, unsigned char*, const unsigned char*);
using cfb_op = void (*)(const aes_context*, unsigned char*, unsigned char*, const unsigned char*,
                        size_t);

template <template <int> class F, typename T>
T by_rounds(int rounds) {
  // Picks the instance compiled for the round count. Anything but 10 or 12 gets 14, which suffices
  // because expand_key produces just these three.
  return rounds == 10 ? F<10>::fn : rounds == 12 ? F<12>::fn : F<14>::fn;
}

template <int R>
struct ni_encrypt_f { static constexpr block_op fn = ni_encrypt<R>; };
template <int R>
struct ni_decrypt_f { static constexpr block_op fn = ni_decrypt<R>; };
template <int R>
struct ni_cfb_encrypt_f { static constexpr cfb_op fn = ni_cfb_encrypt<R>; };
template <int R>
struct ni_cfb_decrypt_f { static constexpr cfb_op fn = ni_cfb_decrypt<R>; };

// Both paths read the same context layout, so the choice can be made at each call without
// converting the schedule.
inline bool use_aesni() { return platform_cpu().aesni; }

// Stack used by the table code and the spilled AES-instruction keys.
constexpr int BLOCK_BURN = 256;
constexpr int SETKEY_BURN = 128;

// Leaves the stack uncleared; aes_encrypt burns it afterwards, and the self-test is given
// BLOCK_BURN in its descriptor.
void do_encrypt(const aes_context* c, unsigned char* out, const unsigned char* in) {
  if (use_aesni())
    by_rounds<ni_encrypt_f, block_op>(c->rounds)(c, out, in);
  else
    table_encrypt(c, out, in);
}

void do_decrypt(aes_context* c, unsigned char* out, const unsigned char* in) {
  // Most users of CFB need no decryption keys, so they are built at the first block decryption
  // after a key change.
  if (!c->decryption_prepared) {
    prepare_decryption(c);
    burn_stack(SETKEY_BURN);
  }
  if (use_aesni())
    by_rounds<ni_decrypt_f, block_op>(c->rounds)(c, out, in);
  else
    table_decrypt(c, out, in);
}

// ---- self-test and descriptor operations ----

struct known_answer {
  // In bytes. The shorter entries leave the end of key zero, and expand_key does not read that
  // far.
  unsigned keylen;
  unsigned char key[32];
  unsigned char plain[16];
  unsigned char cipher[16];
  const char* encrypt_failed;
  const char* decrypt_failed;
};

// The first entries of the table-based ECB known-answer tests of the AES
// submission, one per key length.
constexpr known_answer known_answers[3] = {
    {16,
     {0x00, 0x01, 0x02, 0x03, 0x05, 0x06, 0x07, 0x08, 0x0A, 0x0B, 0x0C, 0x0D, 0x0F, 0x10, 0x11, 0x12},
     {0x50, 0x68, 0x12, 0xA4, 0x5F, 0x08, 0xC8, 0x89, 0xB9, 0x7F, 0x59, 0x80, 0x03, 0x8B, 0x83, 0x59},
     {0xD8, 0xF5, 0x32, 0x53, 0x82, 0x89, 0xEF, 0x7D, 0x06, 0xB5, 0x06, 0xA4, 0xFD, 0x5B, 0xE9, 0xC9},
     "Rijndael-128 test encryption failed.",
     "Rijndael-128 test decryption failed."},
    {24,
     {0x00, 0x01, 0x02, 0x03, 0x05, 0x06, 0x07, 0x08, 0x0A, 0x0B, 0x0C, 0x0D,
      0x0F, 0x10, 0x11, 0x12, 0x14, 0x15, 0x16, 0x17, 0x19, 0x1A, 0x1B, 0x1C},
     {0x2D, 0x33, 0xEE, 0xF2, 0xC0, 0x43, 0x0A, 0x8A, 0x9E, 0xBF, 0x45, 0xE8, 0x09, 0xC4, 0x0B, 0xB6},
     {0xDF, 0xF4, 0x94, 0x5E, 0x03, 0x36, 0xDF, 0x4C, 0x1C, 0x56, 0xBC, 0x70, 0x0E, 0xFF, 0x83, 0x7F},
     "Rijndael-192 test encryption failed.",
     "Rijndael-192 test decryption failed."},
    {32,
     {0x00, 0x01, 0x02, 0x03, 0x05, 0x06, 0x07, 0x08, 0x0A, 0x0B, 0x0C, 0x0D, 0x0F, 0x10, 0x11, 0x12,
      0x14, 0x15, 0x16, 0x17, 0x19, 0x1A, 0x1B, 0x1C, 0x1E, 0x1F, 0x20, 0x21, 0x23, 0x24, 0x25, 0x26},
     {0x83, 0x4E, 0xAD, 0xFC, 0xCA, 0xC7, 0xE1, 0xB3, 0x06, 0x64, 0xB1, 0xAB, 0xA4, 0x48, 0x15, 0xAB},
     {0x19, 0x46, 0xDA, 0xBF, 0x6A, 0x03, 0xA2, 0xA2, 0xC3, 0xD0, 0xB0, 0x50, 0x80, 0xAE, 0xD6, 0xFC},
     "Rijndael-256 test encryption failed.",
     "Rijndael-256 test decryption failed."},
};

// Returns NULL on success, else the text of the first failure. It goes through do_encrypt and
// do_decrypt, so it tests the path this processor will use.
const char* aes_selftest(bool broken) {
  aes_context c;
  const char* failure = nullptr;
  for (const auto& t : known_answers) {
    unsigned char buffer[16];
    expand_key(&c, t.key, t.keylen);
    do_encrypt(&c, buffer, t.plain);
    // With broken set, the first entry counts as failed even though its result matches.
    if (std::memcmp(buffer, t.cipher, 16) != 0 || broken) {
      failure = t.encrypt_failed;
      break;
    }
    // Decrypts in place. expand_key has cleared the flag, so each key length also tests the
    // derivation of its decryption keys.
    do_decrypt(&c, buffer, buffer);
    if (std::memcmp(buffer, t.plain, 16) != 0) {
      failure = t.decrypt_failed;
      break;
    }
  }
  // Failures leave the loop by break rather than return, so the schedule is wiped on either
  // outcome.
  wipememory(&c, sizeof c);
  return failure;
}

cipher_selftest selftest{aes_selftest, BLOCK_BURN, false};

int aes_setkey(void* context, const unsigned char* key, unsigned keylen) {
  // Comes before the length check and any use of the key: while the self-test reports an error, no
  // key can be set.
  if (int rc = cipher_selftest_check(selftest)) return rc;
  if (keylen != 16 && keylen != 24 && keylen != 32) return ERR_WRONG_KEY_LENGTH;
  expand_key(static_cast<aes_context*>(context), key, keylen);
  // Clears what the key expansion may have left of the key on the stack.
  burn_stack(SETKEY_BURN);
  return 0;
}

void aes_encrypt(void* context, unsigned char* out, const unsigned char* in) {
  do_encrypt(static_cast<const aes_context*>(context), out, in);
  burn_stack(BLOCK_BURN);
}

void aes_decrypt(void* context, unsigned char* out, const unsigned char* in) {
  // The context is not const here, since the first decryption stores the derived schedule in it.
  do_decrypt(static_cast<aes_context*>(context), out, in);
  burn_stack(BLOCK_BURN);
}

void aes_cfb_encrypt_blocks(void* context, unsigned char* iv, unsigned char* out,
                            const unsigned char* in, size_t nblocks) {
  // Const because CFB works from ek alone. The IV is the caller's and is advanced past the blocks
  // processed.
  const auto* c = static_cast<const aes_context*>(context);
  if (use_aesni())
    by_rounds<ni_cfb_encrypt_f, cfb_op>(c->rounds)(c, iv, out, in, nblocks);
  else
    table_cfb_encrypt(c, iv, out, in, nblocks);
  burn_stack(BLOCK_BURN);
}

void aes_cfb_decrypt_blocks(void* context, unsigned char* iv, unsigned char* out,
                            const unsigned char* in, size_t nblocks) {
  const auto* c = static_cast<const aes_context*>(context);
  if (use_aesni())
    by_rounds<ni_cfb_decrypt_f, cfb_op>(c->rounds)(c, iv, out, in, nblocks);
  else
    table_cfb_decrypt(c, iv, out, in, nblocks);
  burn_stack(BLOCK_BURN);
}

}  // namespace

const cipher_fast_paths aes_fast_paths = {aes_cfb_encrypt_blocks, aes_cfb_decrypt_blocks};

// Lengths are reported in bits, while aes_setkey takes bytes: 128 here corresponds to 16 there. An
// unknown algorithm returns NULL before any output is written.
const char* aes_get_info(int algo, unsigned* keylen, unsigned* blocksize, unsigned* contextsize,
                         cipher_setkey_fn* setkey, cipher_block_fn* encrypt,
                         cipher_block_fn* decrypt) {
  const char* name;
  switch (algo) {
    case CIPHER_ALGO_AES: name = "AES"; *keylen = 128; break;
    case CIPHER_ALGO_AES192: name = "AES192"; *keylen = 192; break;
    case CIPHER_ALGO_AES256: name = "AES256"; *keylen = 256; break;
    default: return nullptr;
  }
  *blocksize = 16;
  *contextsize = sizeof(aes_context);
  *setkey = aes_setkey;
  *encrypt = aes_encrypt;
  *decrypt = aes_decrypt;
  return name;
}

void aes_test_reset(bool break_selftest) { cipher_selftest_reset(selftest, break_selftest); }

// Lets a test see whether the decryption schedule has been built, which setting a key or using CFB
// must not do.
bool aes_test_decryption_prepared(const void* context) {
  return static_cast<const aes_context*>(context)->decryption_prepared != 0;
}

}  // namespace ovk
