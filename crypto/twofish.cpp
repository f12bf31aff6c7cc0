// Twofish. The two fixed permutations q0 and q1 are built at compile time
// from their 4-bit tables; at key set-up the four key-dependent S-boxes are
// merged with the MDS matrix into four word tables in the context, so g is
// four lookups.
//
// CT: table lookups are indexed by key- and data-dependent bytes.
#include "crypto/twofish.h"

#include <array>
#include <cstring>

#include "crypto/bithelp.h"
#include "platform/platform.h"
#include "runtime/errors.h"

namespace ovk {
namespace {

// The 4-bit tables t0..t3 of q0 and of q1.
constexpr uint8_t q_nibbles[2][4][16] = {
    {{0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
     {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
     {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
     {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA}},
    {{0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
     {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
     {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
     {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA}},
};

using q_table = std::array<std::array<uint8_t, 256>, 2>;

// Each byte goes through two mixing rounds over its 4-bit halves, drawing on t[0], t[1], then
// t[2], t[3]. For n = 0 and x = 0, a2 = 8 and b2 = 0xE, so a3 = 6 and b3 = 0xF, which look up a4 =
// 9 and b4 = 0xA and give 0xA9.
constexpr q_table make_q() {
  q_table q{};
  for (int n = 0; n < 2; n++) {
    const auto& t = q_nibbles[n];
    for (int x = 0; x < 256; x++) {
      unsigned a0 = x >> 4, b0 = x & 15;
      unsigned a1 = a0 ^ b0;
      // The shift pair rotates b0 right by one within four bits. The outer mask drops what the
      // shifts and 8 * a0 push past bit 3, so b1 stays a valid index into a 16-entry table.
      unsigned b1 = (a0 ^ (((b0 >> 1) | (b0 << 3)) & 15) ^ (8 * a0)) & 15;
      unsigned a2 = t[0][a1], b2 = t[1][b1];
      unsigned a3 = a2 ^ b2;
      unsigned b3 = (a2 ^ (((b2 >> 1) | (b2 << 3)) & 15) ^ (8 * a2)) & 15;
      unsigned a4 = t[2][a3], b4 = t[3][b3];
      q[n][x] = static_cast<uint8_t>(16 * b4 + a4);
    }
  }
  return q;
}

constexpr q_table q = make_q();
constexpr const uint8_t* q0 = q[0].data();
constexpr const uint8_t* q1 = q[1].data();

// Carry-less shift-and-add multiplication modulo poly, which must have bit 8 set so that the XOR
// brings x back below 0x100 after each doubling. With MDS_POLY, 0x80 times 2 doubles to 0x100 and
// reduces to 0x69.
constexpr uint8_t gf_mul(uint8_t a, uint8_t b, unsigned poly) {
  unsigned r = 0, x = a;
  while (b) {
    if (b & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= poly;
    b >>= 1;
  }
  return static_cast<uint8_t>(r);
}

constexpr unsigned MDS_POLY = 0x169;
constexpr unsigned RS_POLY = 0x14d;

constexpr uint8_t mds[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B}, {0x5B, 0xEF, 0xEF, 0x01}, {0xEF, 0x5B, 0x01, 0xEF}, {0xEF, 0x01, 0xEF, 0x5B}};

constexpr uint8_t rs[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                              {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                              {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                              {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};

// Column j of the MDS matrix times y.
inline uint32_t mds_column(int j, uint8_t y) {
  uint32_t z = 0;
  for (int i = 0; i < 4; i++) z |= uint32_t{gf_mul(mds[i][j], y, MDS_POLY)} << (8 * i);
  return z;
}

inline uint8_t byte_of(uint32_t w, int j) { return static_cast<uint8_t>(w >> (8 * j)); }

// The q chain of h for byte position j, with the key words l[0..k-1].
uint8_t h_chain(int j, uint8_t y, const uint32_t* l, int k) {
  // The key words are consumed from the highest index down. A four-word key passes through both of
  // these extra layers, while a two-word key starts directly at the switch, so l must hold k words
  // and k must be at least 2.
  if (k == 4) y = ((j == 0 || j == 3) ? q1 : q0)[y] ^ byte_of(l[3], j);
  if (k >= 3) y = ((j <= 1) ? q1 : q0)[y] ^ byte_of(l[2], j);
  switch (j) {
    case 0: return q1[q0[q0[y] ^ byte_of(l[1], 0)] ^ byte_of(l[0], 0)];
    case 1: return q0[q0[q1[y] ^ byte_of(l[1], 1)] ^ byte_of(l[0], 1)];
    case 2: return q1[q1[q0[y] ^ byte_of(l[1], 2)] ^ byte_of(l[0], 2)];
    default: return q0[q1[q1[y] ^ byte_of(l[1], 3)] ^ byte_of(l[0], 3)];
  }
}

// Each byte of x runs through its own q chain, and the XOR of the four resulting columns is the
// complete matrix product. Only key set-up calls this; the rounds use the merged tables instead.
uint32_t h_function(uint32_t x, const uint32_t* l, int k) {
  uint32_t z = 0;
  for (int j = 0; j < 4; j++) z ^= mds_column(j, h_chain(j, byte_of(x, j), l, k));
  return z;
}

// Everything the block functions need after key set-up. s holds the merged S-box and MDS tables,
// w[0..3] whitens the plaintext side and w[4..7] the ciphertext side, and round r uses k[2r] and
// k[2r + 1].
struct twofish_context {
  uint32_t s[4][256];
  uint32_t w[8];
  uint32_t k[32];
};

// Fills the whole context from a key of keylen bytes. The local arrays have four entries and h
// needs at least two, so the caller must have checked the length; 16 bytes give k = 2 and 32 give
// k = 4.
void twofish_schedule(twofish_context* c, const unsigned char* key, unsigned keylen) {
  const int k = static_cast<int>(keylen / 8);
  uint32_t me[4], mo[4], sv[4];
  // Each 8-byte piece of key yields one even word, one odd word and, through the RS matrix, one
  // S-box word.
  for (int i = 0; i < k; i++) {
    me[i] = load_le32(key + 8 * i);
    mo[i] = load_le32(key + 8 * i + 4);
    uint32_t s = 0;
    for (int r = 0; r < 4; r++) {
      uint8_t acc = 0;
      for (int j = 0; j < 8; j++) acc ^= gf_mul(rs[r][j], key[8 * i + j], RS_POLY);
      s |= uint32_t{acc} << (8 * r);
    }
    // g takes the S words in reverse order.
    sv[k - 1 - i] = s;
  }
  // Multiplying by rho copies a small number into all four bytes, so 6 becomes 0x06060606. The
  // largest multiplier here is 39, so no byte carries into the next.
  constexpr uint32_t rho = 0x01010101;
  for (int i = 0; i < 20; i++) {
    uint32_t a = h_function(2 * i * rho, me, k);
    uint32_t b = rol32(h_function((2 * i + 1) * rho, mo, k), 8);
    // The 40 subkeys come out in pairs. Passes 0 to 3 fill w[0..7], and passes 4 to 19 fill
    // k[0..31], with i = 4 landing on k[0].
    uint32_t* dst = i < 4 ? &c->w[2 * i] : &c->k[2 * i - 8];
    // Both sums wrap modulo 2^32, as the cipher requires; the unsigned type provides that.
    dst[0] = a + b;
    dst[1] = rol32(a + 2 * b, 9);
  }
  // Entry x of table j is the finished contribution of byte value x at position j. XORing one
  // entry from each table therefore equals h_function with the sv words.
  for (int j = 0; j < 4; j++)
    for (int x = 0; x < 256; x++) c->s[j][x] = mds_column(j, h_chain(j, static_cast<uint8_t>(x), sv, k));
  // These words are derived directly from the key and would otherwise remain on the stack after
  // return.
  wipememory(me, sizeof me);
  wipememory(mo, sizeof mo);
  wipememory(sv, sizeof sv);
}

// G1(x) equals G0 of x rotated left by 8: the top byte moves to position 0, so it indexes s[0],
// and the others each move up one table. Both macros evaluate x four times, so pass plain
// variables.
#define G0(c, x) ((c)->s[0][(x) & 255] ^ (c)->s[1][((x) >> 8) & 255] ^ (c)->s[2][((x) >> 16) & 255] ^ (c)->s[3][(x) >> 24])
#define G1(c, x) ((c)->s[1][(x) & 255] ^ (c)->s[2][((x) >> 8) & 255] ^ (c)->s[3][((x) >> 16) & 255] ^ (c)->s[0][(x) >> 24])

// One round on (a, b) changing (c, d); G1 is g of b rotated left by 8.
#define ENC_ROUND(a, b, c_, d, n)                  \
  do {                                             \
    uint32_t t0 = G0(ctx, a), t1 = G1(ctx, b);     \
    c_ = ror32(c_ ^ (t0 + t1 + ctx->k[2 * (n)]), 1); \
    d = rol32(d, 1) ^ (t0 + 2 * t1 + ctx->k[2 * (n) + 1]); \
  } while (0)

// Inverts ENC_ROUND. The words a and b are unchanged by that round, so t0 and t1 come out the
// same, and each rotation and XOR is undone in the opposite order. Like ENC_ROUND it expects a
// variable named ctx where it is used.
#define DEC_ROUND(a, b, c_, d, n)                  \
  do {                                             \
    uint32_t t0 = G0(ctx, a), t1 = G1(ctx, b);     \
    c_ = rol32(c_, 1) ^ (t0 + t1 + ctx->k[2 * (n)]); \
    d = ror32(d ^ (t0 + 2 * t1 + ctx->k[2 * (n) + 1]), 1); \
  } while (0)

// The whole block is loaded before the first store, so out and in may be the same buffer.
void twofish_encrypt_block(const twofish_context* ctx, unsigned char* out, const unsigned char* in) {
  uint32_t x0 = load_le32(in) ^ ctx->w[0], x1 = load_le32(in + 4) ^ ctx->w[1];
  uint32_t x2 = load_le32(in + 8) ^ ctx->w[2], x3 = load_le32(in + 12) ^ ctx->w[3];
  // Two rounds per pass with the word pairs exchanged in the second, which replaces the swap of
  // halves between rounds.
  for (int r = 0; r < 16; r += 2) {
    ENC_ROUND(x0, x1, x2, x3, r);
    ENC_ROUND(x2, x3, x0, x1, r + 1);
  }
  // The last round's swap is undone by the output whitening.
  store_le32(out, x2 ^ ctx->w[4]);
  store_le32(out + 4, x3 ^ ctx->w[5]);
  store_le32(out + 8, x0 ^ ctx->w[6]);
  store_le32(out + 12, x1 ^ ctx->w[7]);
}

void twofish_decrypt_block(const twofish_context* ctx, unsigned char* out, const unsigned char* in) {
  // Encryption stores x2 and x3 first, so they are read back first, with the same output whitening
  // words.
  uint32_t x2 = load_le32(in) ^ ctx->w[4], x3 = load_le32(in + 4) ^ ctx->w[5];
  uint32_t x0 = load_le32(in + 8) ^ ctx->w[6], x1 = load_le32(in + 12) ^ ctx->w[7];
  // Rounds run from 15 down to 0, and within a pass the odd round is undone before the even one.
  for (int r = 14; r >= 0; r -= 2) {
    DEC_ROUND(x2, x3, x0, x1, r + 1);
    DEC_ROUND(x0, x1, x2, x3, r);
  }
  store_le32(out, x0 ^ ctx->w[0]);
  store_le32(out + 4, x1 ^ ctx->w[1]);
  store_le32(out + 8, x2 ^ ctx->w[2]);
  store_le32(out + 12, x3 ^ ctx->w[3]);
}

constexpr int SETKEY_BURN = 256;
constexpr int BLOCK_BURN = 64;

// The third entry of the 128-bit and the fourth of the 256-bit table of
// the algorithm's known-answer tests.
const char* twofish_selftest(bool broken) {
  constexpr unsigned char key128[16] = {0x9F, 0x58, 0x9F, 0x5C, 0xF6, 0x12, 0x2C, 0x32,
                                        0xB6, 0xBF, 0xEC, 0x2F, 0x2A, 0xE8, 0xC3, 0x5A};
  constexpr unsigned char plain128[16] = {0xD4, 0x91, 0xDB, 0x16, 0xE7, 0xB1, 0xC3, 0x9E,
                                          0x86, 0xCB, 0x08, 0x6B, 0x78, 0x9F, 0x54, 0x19};
  constexpr unsigned char cipher128[16] = {0x01, 0x9F, 0x98, 0x09, 0xDE, 0x17, 0x11, 0x85,
                                           0x8F, 0xAA, 0xC3, 0xA3, 0xBA, 0x20, 0xFB, 0xC3};
  constexpr unsigned char key256[32] = {0xD4, 0x3B, 0xB7, 0x55, 0x6E, 0xA3, 0x2E, 0x46, 0xF2, 0xA2, 0x82,
                                        0xB7, 0xD4, 0x5B, 0x4E, 0x0D, 0x57, 0xFF, 0x73, 0x9D, 0x4D, 0xC9,
                                        0x2C, 0x1B, 0xD7, 0xFC, 0x01, 0x70, 0x0C, 0xC8, 0x21, 0x6F};
  constexpr unsigned char plain256[16] = {0x90, 0xAF, 0xE9, 0x1B, 0xB2, 0x88, 0x54, 0x4F,
                                          0x2C, 0x32, 0xDC, 0x23, 0x9B, 0x26, 0x35, 0xE6};
  constexpr unsigned char cipher256[16] = {0x6C, 0xB4, 0x56, 0x1C, 0x40, 0xBF, 0x0A, 0x97,
                                           0x05, 0x93, 0x1C, 0xB6, 0xD4, 0x08, 0xE7, 0xFA};
  static twofish_context c;  // 4 KiB: kept off the stack
  unsigned char buffer[16];
  const char* failure = nullptr;
  twofish_schedule(&c, key128, 16);
  twofish_encrypt_block(&c, buffer, plain128);
  // With broken set, the first comparison counts as failed even when the bytes match, and the
  // later checks are skipped.
  if (std::memcmp(buffer, cipher128, 16) != 0 || broken) {
    failure = "Twofish-128 test encryption failed.";
  } else {
    // Decrypting in place also exercises the case where input and output share a buffer.
    twofish_decrypt_block(&c, buffer, buffer);
    if (std::memcmp(buffer, plain128, 16) != 0) failure = "Twofish-128 test decryption failed.";
  }
  if (!failure) {
    // The context is reused: the schedule rewrites every table and subkey, so nothing of the
    // 128-bit key carries over.
    twofish_schedule(&c, key256, 32);
    twofish_encrypt_block(&c, buffer, plain256);
    if (std::memcmp(buffer, cipher256, 16) != 0) {
      failure = "Twofish-256 test encryption failed.";
    } else {
      twofish_decrypt_block(&c, buffer, buffer);
      if (std::memcmp(buffer, plain256, 16) != 0) failure = "Twofish-256 test decryption failed.";
    }
  }
  // Reached on success and on failure alike, so the static context does not keep expanded key
  // tables.
  wipememory(&c, sizeof c);
  return failure;
}

cipher_selftest selftest{twofish_selftest, SETKEY_BURN, false};

// keylen counts bytes, whereas twofish_get_info reports bits. An error returns before the context
// is written, so a context is usable only after a result of 0.
int twofish_setkey(void* context, const unsigned char* key, unsigned keylen) {
  if (keylen != 16 && keylen != 32) return ERR_WRONG_KEY_LENGTH;
  if (int rc = cipher_selftest_check(selftest)) return rc;
  twofish_schedule(static_cast<twofish_context*>(context), key, keylen);
  burn_stack(SETKEY_BURN);
  return 0;
}

void twofish_encrypt(void* context, unsigned char* out, const unsigned char* in) {
  twofish_encrypt_block(static_cast<const twofish_context*>(context), out, in);
  burn_stack(BLOCK_BURN);
}

void twofish_decrypt(void* context, unsigned char* out, const unsigned char* in) {
  twofish_decrypt_block(static_cast<const twofish_context*>(context), out, in);
  burn_stack(BLOCK_BURN);
}

}  // namespace

// CFB mode runs the block cipher forwards in both directions, which is why a decryption path is
// built on twofish_encrypt.
const cipher_fast_paths twofish_fast_paths = {nullptr, cfb_decrypt_lanes<twofish_encrypt, 16>};

// Both ids share the same functions and context and differ only in name and reported key length;
// twofish_setkey accepts either length whichever id was asked for.
const char* twofish_get_info(int algo, unsigned* keylen, unsigned* blocksize,
                             unsigned* contextsize, cipher_setkey_fn* setkey,
                             cipher_block_fn* encrypt, cipher_block_fn* decrypt) {
  const char* name;
  if (algo == CIPHER_ALGO_TWOFISH) {
    name = "TWOFISH";
    *keylen = 256;
  } else if (algo == CIPHER_ALGO_TWOFISH128) {
    name = "TWOFISH128";
    *keylen = 128;
  } else {
    // The output parameters are still untouched at this point, so a caller must check for null
    // before using them.
    return nullptr;
  }
  *blocksize = 16;
  *contextsize = sizeof(twofish_context);
  *setkey = twofish_setkey;
  *encrypt = twofish_encrypt;
  *decrypt = twofish_decrypt;
  return name;
}

void twofish_test_reset(bool break_selftest) { cipher_selftest_reset(selftest, break_selftest); }

}  // namespace ovk
