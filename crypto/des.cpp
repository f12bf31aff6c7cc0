// DES and Triple DES. The eight S-boxes are merged with the P permutation
// into eight tables of 64 words (built at compile time from the published
// boxes); the halves travel rotated left by one bit so that every S-box
// input is a plain 6-bit field of one word. All subkeys of both directions
// are prepared at key set-up; a block operation does no key work.
//
// CT: table lookups are indexed by key-dependent data (as in every
// table-driven DES); nothing else depends on secret values.
#include "crypto/des.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "crypto/bithelp.h"
#include "platform/platform.h"
#include "runtime/errors.h"

namespace ovk {
namespace {

// Expands a 24-byte key into subkeys for three DES stages in each direction and runs 8-byte blocks
// through them. des3_schedule builds both arrays with des_key_schedule and turns a stage round
// with reverse_stage where it has to run backwards; des_crypt then walks either array from front
// to back, so encryption and decryption share one code path. des_get_info and des3_setkey pass the
// same self-test gate first. The self-test calls the schedule and block functions directly, below
// that gate.
constexpr unsigned char sbox[8][64] = {
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7,
     0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
     4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0,
     15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10,
     3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15,
     13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8,
     13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
     13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7,
     1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15,
     13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
     10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4,
     3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9,
     14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
     4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14,
     11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11,
     10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
     9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6,
     4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1,
     13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
     1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2,
     6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12},
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7,
     1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
     7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8,
     2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11},
};

// The P permutation: output bit i (1 = most significant) is input bit p[i].
constexpr unsigned char perm_p[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
                                      2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25};

// Bit numbers count from 1 at the top bit of the first key byte. Multiples of 8, the parity bits,
// do not occur. The first 28 entries form half C, the rest half D.
constexpr unsigned char pc1[56] = {57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18,
                                   10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36,
                                   63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22,
                                   14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4};

// Numbers from 1 into the joined halves, six per S-box: the first 24 pick from C, the last 24 from
// D.
constexpr unsigned char pc2[48] = {14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10,
                                   23, 19, 12, 4, 26, 8, 16, 7, 27, 20, 13, 2,
                                   41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                                   44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The shifts add up to 28, so both halves are back at their starting position after round 16.
constexpr unsigned char key_shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

using sp_tables = std::array<std::array<uint32_t, 64>, 8>;

// S-box i merged with P, for the halves rotated left by one bit.
constexpr sp_tables make_sp() {
  sp_tables t{};
  for (int i = 0; i < 8; i++) {
    for (unsigned x = 0; x < 64; x++) {
      // The outer two bits choose the row, the middle four the column. For box 1, x = 0x2b gives
      // row 3, column 5 and the value 9; placed in the top nibble, permuted and rotated, it
      // becomes 0x01000004.
      unsigned row = ((x >> 4) & 2) | (x & 1);
      unsigned col = (x >> 1) & 15;
      uint32_t in = static_cast<uint32_t>(sbox[i][row * 16 + col]) << (28 - 4 * i);
      uint32_t out = 0;
      // perm_p numbers bits from 1 at the top, so 32 - perm_p[b] is the shift that brings the
      // wanted bit down to bit 0.
      for (int b = 0; b < 32; b++)
        if ((in >> (32 - perm_p[b])) & 1) out |= 1u << (31 - b);
      // Rotated like the halves, so that des_f's result can be XORed into them directly.
      t[i][x] = (out << 1) | (out >> 31);
    }
  }
  return t;
}

constexpr sp_tables sp = make_sp();

using weak_table = std::array<std::array<unsigned char, 8>, 64>;

// The 64 weak, semi-weak and possibly weak keys with parity bits cleared:
// halves of 00/1E/E0/FE (the second half 00/0E/F0/FE) whose codes cancel.
constexpr weak_table make_weak_keys() {
  constexpr unsigned char first[4] = {0x00, 0x1e, 0xe0, 0xfe};
  constexpr unsigned char second[4] = {0x00, 0x0e, 0xf0, 0xfe};
  weak_table t{};
  int n = 0;
  for (int a = 0; a < 4; a++)
    for (int b = 0; b < 4; b++)
      for (int c = 0; c < 4; c++) {
        // The fourth code is fixed by the other three so that all four XOR to zero, which leaves 4
        // * 4 * 4 = 64 keys. Codes 0, 1, 2 give 3, and so the key 00 1E E0 FE 00 0E F0 FE.
        int d = a ^ b ^ c;
        const int code[4] = {a, b, c, d};
        for (int j = 0; j < 4; j++) {
          t[n][j] = first[code[j]];
          t[n][j + 4] = second[code[j]];
        }
        n++;
      }
  // The bisection in des_is_weak_key relies on this order; comparing arrays of unsigned char ranks
  // them as memcmp does.
  std::sort(t.begin(), t.end());
  return t;
}

constexpr weak_table weak_keys = make_weak_keys();
static_assert(weak_keys[0][0] == 0 && weak_keys[63][7] == 0xfe);

// Subkeys of one DES stage: 16 rounds of two words (S-boxes 1,3,5,7 and
// 2,4,6,8, one 6-bit field per byte).
constexpr int STAGE_WORDS = 32;

// Each array holds its three stages in the order des_crypt runs them, 32 words per stage.
struct des3_context {
  uint32_t encrypt_keys[3 * STAGE_WORDS];
  uint32_t decrypt_keys[3 * STAGE_WORDS];
};

// Encryption subkeys of one 8-byte DES key; parity bits are ignored.
void des_key_schedule(const unsigned char* key, uint32_t* sk) {
  unsigned char bits[56];
  for (int i = 0; i < 56; i++) {
    // Entry 57 gives b = 56, which is byte 7 with a shift of 7: the top bit of the last key byte.
    int b = pc1[i] - 1;
    bits[i] = (key[b >> 3] >> (7 - (b & 7))) & 1;
  }
  for (int round = 0; round < 16; round++) {
    for (int s = 0; s < key_shifts[round]; s++) {
      // Rotates both 28-bit halves left by one place. Each half's first bit is saved because the
      // move overwrites it.
      unsigned char c0 = bits[0], d0 = bits[28];
      std::memmove(bits, bits + 1, 27);
      bits[27] = c0;
      std::memmove(bits + 28, bits + 29, 27);
      bits[55] = d0;
    }
    uint32_t group[8] = {};
    for (int i = 0; i < 48; i++) group[i / 6] = (group[i / 6] << 1) | bits[pc2[i] - 1];
    // Boxes 1, 3, 5, 7 go into the first word and 2, 4, 6, 8 into the second, at the bit positions
    // where des_f looks each field up.
    sk[2 * round] = group[0] << 24 | group[2] << 16 | group[4] << 8 | group[6];
    sk[2 * round + 1] = group[1] << 24 | group[3] << 16 | group[5] << 8 | group[7];
  }
  wipememory(bits, sizeof bits);
}

// The same rounds in reverse order decrypt.
void reverse_stage(const uint32_t* sk, uint32_t* out) {
  // Rounds change places, but the two words within a round keep their order, since des_f tells
  // them apart by position. out must not overlap sk, because the first writes would destroy rounds
  // still to be read.
  for (int round = 0; round < 16; round++) {
    out[2 * round] = sk[2 * (15 - round)];
    out[2 * round + 1] = sk[2 * (15 - round) + 1];
  }
}

// Adjacent boxes share two bits of the half, so their inputs cannot be separate fields of one
// word. Thanks to the one-bit rotation, box 8's input (bits 28 to 32 and 1) already lies in the
// low six bits of r; rotating right by four brings box 7's input (bits 24 to 29) there. The other
// boxes follow in steps of eight bits, which replaces the expansion step of DES.
inline uint32_t des_f(uint32_t r, const uint32_t* k) {
  uint32_t w = ror32(r, 4) ^ k[0];
  uint32_t f = sp[6][w & 63] ^ sp[4][(w >> 8) & 63] ^ sp[2][(w >> 16) & 63] ^ sp[0][(w >> 24) & 63];
  w = r ^ k[1];
  return f ^ sp[7][w & 63] ^ sp[5][(w >> 8) & 63] ^ sp[3][(w >> 16) & 63] ^ sp[1][(w >> 24) & 63];
}

// Sixteen rounds on the rotated halves, ending with the halves swapped as
// the next stage (or the final permutation) takes them.
inline void des_stage(const uint32_t* k, uint32_t& l, uint32_t& r) {
  // Each pass does two rounds and uses four subkey words; alternating the half that changes saves
  // a swap after every round.
  for (int i = 0; i < 8; i++, k += 4) {
    l ^= des_f(r, k);
    r ^= des_f(l, k + 2);
  }
  uint32_t t = l;
  l = r;
  r = t;
}

// Exchanges the bits of b under mask m with the bits of a that lie n places higher. With n = 4, m
// = 0x0f0f0f0f, a = 0xA0 and b = 0x05, t is 0x0F, so b becomes 0x0A and a becomes 0x50. A second
// identical call restores both values.
inline void perm_op(uint32_t& a, uint32_t& b, int n, uint32_t m) {
  uint32_t t = ((a >> n) ^ b) & m;
  b ^= t;
  a ^= t << n;
}

// Runs `stages` DES stages over one block, with the initial permutation
// once before and the final one once after.
void des_crypt(const uint32_t* keys, int stages, unsigned char* out, const unsigned char* in) {
  // Both words are read before anything is stored, so out may equal in.
  uint32_t l = load_be32(in), r = load_be32(in + 4);
  perm_op(l, r, 4, 0x0f0f0f0f);
  perm_op(l, r, 16, 0x0000ffff);
  perm_op(r, l, 2, 0x33333333);
  perm_op(r, l, 8, 0x00ff00ff);
  perm_op(l, r, 1, 0x55555555);
  l = rol32(l, 1);
  r = rol32(r, 1);
  // Between stages the final permutation of one and the initial permutation of the next would
  // cancel, so neither is done.
  for (int s = 0; s < stages; s++) des_stage(keys + s * STAGE_WORDS, l, r);
  // Leaves the rotated form, then undoes the initial permutation by repeating its five exchanges
  // in reverse order.
  l = ror32(l, 1);
  r = ror32(r, 1);
  perm_op(l, r, 1, 0x55555555);
  perm_op(r, l, 8, 0x00ff00ff);
  perm_op(r, l, 2, 0x33333333);
  perm_op(l, r, 16, 0x0000ffff);
  perm_op(l, r, 4, 0x0f0f0f0f);
  store_be32(out, l);
  store_be32(out + 4, r);
}

// Stack used by the key schedule and the block functions, with room.
constexpr int SETKEY_BURN = 256;
constexpr int BLOCK_BURN = 64;

// E(k1) D(k2) E(k3) one way, D(k3) E(k2) D(k1) the other.
void des3_schedule(des3_context* ctx, const unsigned char* k1, const unsigned char* k2,
                   const unsigned char* k3) {
  uint32_t ek[3][STAGE_WORDS];
  des_key_schedule(k1, ek[0]);
  des_key_schedule(k2, ek[1]);
  des_key_schedule(k3, ek[2]);
  uint32_t* e = ctx->encrypt_keys;
  uint32_t* d = ctx->decrypt_keys;
  // The middle stage is reversed so that it decrypts. If k1 equals k2, the first two stages cancel
  // and the result is single DES under k3.
  std::memcpy(e, ek[0], sizeof ek[0]);
  reverse_stage(ek[1], e + STAGE_WORDS);
  std::memcpy(e + 2 * STAGE_WORDS, ek[2], sizeof ek[2]);
  // Decryption undoes the last stage first, so k3 leads and k1 ends; the middle stage runs
  // forwards here.
  reverse_stage(ek[2], d);
  std::memcpy(d + STAGE_WORDS, ek[1], sizeof ek[1]);
  reverse_stage(ek[0], d + 2 * STAGE_WORDS);
  wipememory(ek, sizeof ek);
}

// The weak-key test of one 8-byte part: bisection over the sorted table.
int des_is_weak_key(const unsigned char* key) {
  unsigned char work[8];
  // The table holds keys with the low bit of each byte clear, so 01 in the key has to match 00
  // there.
  for (int i = 0; i < 8; i++) work[i] = key[i] & 0xfe;
  int low = 0, high = 63;
  while (low <= high) {
    int middle = (low + high) / 2;
    int c = std::memcmp(work, weak_keys[middle].data(), 8);
    if (c == 0) return 1;
    if (c > 0)
      low = middle + 1;
    else
      high = middle - 1;
  }
  return 0;
}

const char* des3_selftest(bool broken);
// des_get_info and des3_setkey share this record, so one run serves both. The false sends a
// failure to log_info.
cipher_selftest selftest{des3_selftest, SETKEY_BURN, false};

int des3_setkey(void* context, const unsigned char* key, unsigned keylen) {
  if (int rc = cipher_selftest_check(selftest)) return rc;
  if (keylen != 24) return ERR_WRONG_KEY_LENGTH;
  // Done before the weak-key test, so ERR_WEAK_KEY still leaves a complete schedule, while the two
  // earlier refusals leave the context untouched.
  des3_schedule(static_cast<des3_context*>(context), key, key + 8, key + 16);
  burn_stack(SETKEY_BURN);
  if (des_is_weak_key(key) || des_is_weak_key(key + 8) || des_is_weak_key(key + 16))
    return ERR_WEAK_KEY;
  return 0;
}

void des3_encrypt(void* context, unsigned char* out, const unsigned char* in) {
  des_crypt(static_cast<des3_context*>(context)->encrypt_keys, 3, out, in);
  burn_stack(BLOCK_BURN);
}

void des3_decrypt(void* context, unsigned char* out, const unsigned char* in) {
  des_crypt(static_cast<des3_context*>(context)->decrypt_keys, 3, out, in);
  burn_stack(BLOCK_BURN);
}

struct des3_pattern {
  unsigned char key[24];
  unsigned char plain[8];
  unsigned char cipher[8];
};

// Published three-key Triple-DES known answers.
constexpr des3_pattern des3_patterns[10] = {
    {{0x04, 0xB9, 0x15, 0xBA, 0x43, 0xFE, 0xB5, 0xB6, 0x04, 0xB9, 0x15, 0xBA,
      0x43, 0xFE, 0xB5, 0xB6, 0x04, 0xB9, 0x15, 0xBA, 0x43, 0xFE, 0xB5, 0xB6},
     {0x42, 0xFD, 0x44, 0x30, 0x59, 0x57, 0x7F, 0xA2},
     {0xAF, 0x37, 0xFB, 0x42, 0x1F, 0x8C, 0x40, 0x95}},
    {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x55, 0x55, 0x55, 0x55,
      0x55, 0x55, 0x55, 0x55, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10},
     {0x73, 0x6F, 0x6D, 0x65, 0x64, 0x61, 0x74, 0x61},
     {0x18, 0xD7, 0x48, 0xE5, 0x63, 0x62, 0x05, 0x72}},
    {{0x03, 0x52, 0x02, 0x07, 0x67, 0x20, 0x82, 0x17, 0x86, 0x02, 0x87, 0x66,
      0x59, 0x08, 0x21, 0x98, 0x64, 0x05, 0x6A, 0xBD, 0xFE, 0xA9, 0x34, 0x57},
     {0x73, 0x71, 0x75, 0x69, 0x67, 0x67, 0x6C, 0x65},
     {0xC0, 0x7D, 0x2A, 0x0F, 0xA5, 0x66, 0xFA, 0x30}},
    {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
      0x76, 0x54, 0x32, 0x10, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67},
     {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xE7},
     {0xDE, 0x0B, 0x7C, 0x06, 0xAE, 0x5E, 0x0E, 0xD5}},
    {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
      0x76, 0x54, 0x32, 0x10, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
     {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xE7},
     {0x7F, 0x1D, 0x0A, 0x77, 0x82, 0x6B, 0x8A, 0xFF}},
    {{0x1E, 0xF7, 0x43, 0xA6, 0x8D, 0x62, 0x9F, 0x68, 0xA5, 0xE3, 0x13, 0x6C,
      0x36, 0xAD, 0x79, 0x53, 0xA8, 0x35, 0xCF, 0x84, 0x9B, 0xB4, 0xEC, 0x3C},
     {0x41, 0x15, 0xE5, 0x51, 0x29, 0x9A, 0x5C, 0x4B},
     {0xF7, 0xA0, 0x82, 0x2F, 0xC3, 0x10, 0x68, 0x6C}},
    {{0xB7, 0xD5, 0x60, 0xBE, 0x49, 0xC3, 0x93, 0x67, 0x28, 0xEF, 0x0B, 0xF5,
      0x7B, 0x60, 0x2D, 0x2E, 0xB7, 0xE5, 0xC6, 0x31, 0xDD, 0x7F, 0x75, 0x3E},
     {0xD5, 0xAB, 0x44, 0xE0, 0xFE, 0x46, 0xE1, 0xB5},
     {0x02, 0xAE, 0xD9, 0xBF, 0x72, 0xEC, 0xA2, 0x22}},
    {{0xD2, 0xD9, 0x87, 0x06, 0xE9, 0xAB, 0x86, 0x76, 0x47, 0xD2, 0x44, 0xBD,
      0xCD, 0xBC, 0xD5, 0xEF, 0x8B, 0x4D, 0xBC, 0x9C, 0xF4, 0xF3, 0x54, 0x93},
     {0xB4, 0x07, 0x7D, 0xFD, 0xB7, 0x21, 0xD8, 0x8C},
     {0xF7, 0x6A, 0xBA, 0x83, 0x8B, 0x1C, 0x43, 0x72}},
    {{0x15, 0x3B, 0x96, 0x30, 0x04, 0x10, 0x1D, 0x12, 0x68, 0x3E, 0x8F, 0x87,
      0x11, 0x60, 0x01, 0xB8, 0xC5, 0x52, 0x64, 0x75, 0x51, 0x0B, 0x50, 0x36},
     {0x89, 0x0E, 0x98, 0xAB, 0x38, 0x5F, 0xA1, 0xA1},
     {0x18, 0x70, 0x87, 0xC7, 0x77, 0x90, 0xC3, 0xB2}},
    {{0x45, 0xE4, 0x27, 0x5D, 0xCC, 0xC5, 0xD8, 0xB5, 0xA2, 0x79, 0x93, 0xC1,
      0x6D, 0x99, 0x60, 0xCA, 0x93, 0x9C, 0x02, 0x3E, 0x27, 0x63, 0x21, 0x6A},
     {0x02, 0xD5, 0xDA, 0x6D, 0x5F, 0x24, 0x7C, 0xD2},
     {0x89, 0xFC, 0x7D, 0xF1, 0xE7, 0x91, 0x31, 0x63}},
};

// Tests from the inside out: single DES, chained Triple DES, fixed patterns in both directions,
// then the weak-key table. The first failure ends the run and its text is returned. It must not
// use des3_setkey, whose gate would consult the very record this run is deciding.
const char* des3_selftest(bool broken) {
  // The DES maintenance test: 64 chained iterations from key 55..55 and
  // input FF..FF.
  {
    constexpr unsigned char result[8] = {0x24, 0x6E, 0x9D, 0xB9, 0xC5, 0x50, 0x38, 0x1A};
    unsigned char key[8], input[8], temp1[8], temp2[8], temp3[8];
    std::memset(key, 0x55, 8);
    std::memset(input, 0xff, 8);
    uint32_t sk[STAGE_WORDS], dk[STAGE_WORDS];
    for (int i = 0; i < 64; i++) {
      des_key_schedule(key, sk);
      des_crypt(sk, 1, temp1, input);
      des_crypt(sk, 1, temp2, temp1);
      // The doubly encrypted block becomes a key, so a wrong bit in one iteration disturbs all
      // that follow.
      des_key_schedule(temp2, sk);
      reverse_stage(sk, dk);
      des_crypt(dk, 1, temp3, temp1);
      std::memcpy(key, temp3, 8);
      std::memcpy(input, temp1, 8);
    }
    if (std::memcmp(temp3, result, 8) != 0 || broken)
      return "DES maintenance test failed.";
  }

  // A chained Triple-DES test: each iteration's outputs key the next.
  {
    constexpr unsigned char result[8] = {0x40, 0x53, 0x5A, 0xCC, 0x00, 0xFE, 0xFE, 0xB9};
    unsigned char input[8] = {0x4E, 0x6F, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74};
    unsigned char key1[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    unsigned char key2[8] = {0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01};
    des3_context ctx;
    for (int i = 0; i < 16; i++) {
      des3_schedule(&ctx, key1, key2, key1);
      // key1 can be overwritten here because ctx already holds the subkeys made from it; the
      // second schedule then uses the new value.
      des_crypt(ctx.encrypt_keys, 3, key1, input);
      des_crypt(ctx.decrypt_keys, 3, key2, input);
      des3_schedule(&ctx, key1, input, key2);
      des_crypt(ctx.encrypt_keys, 3, input, input);
    }
    wipememory(&ctx, sizeof ctx);
    if (std::memcmp(input, result, 8) != 0) return "Triple-DES test failed.";
  }

  {
    // Static because the returned pointer is kept in the self-test record after this function has
    // ended.
    static char text[80];
    des3_context ctx;
    for (int i = 0; i < 10; i++) {
      const des3_pattern& p = des3_patterns[i];
      unsigned char result[8];
      des3_schedule(&ctx, p.key, p.key + 8, p.key + 16);
      des_crypt(ctx.encrypt_keys, 3, result, p.plain);
      if (std::memcmp(result, p.cipher, 8) != 0) {
        std::snprintf(text, sizeof text,
                      "Triple-DES SSLeay test pattern no. %d failend on encryption.", i + 1);
        return text;
      }
      des_crypt(ctx.decrypt_keys, 3, result, p.cipher);
      if (std::memcmp(result, p.plain, 8) != 0) {
        std::snprintf(text, sizeof text,
                      "Triple-DES SSLeay test pattern no. %d failend on decryption.", i + 1);
        return text;
      }
    }
    wipememory(&ctx, sizeof ctx);
  }

  // Looking up each of the 64 entries checks both the sort order and the bounds of the bisection.
  for (const auto& entry : weak_keys)
    if (!des_is_weak_key(entry.data())) return "DES weak key detection failed";
  return nullptr;
}

}  // namespace

// Encryption has no bulk path: each block's key stream depends on the ciphertext just produced, so
// the lanes would have to wait for each other.
const cipher_fast_paths des_fast_paths = {nullptr, cfb_decrypt_lanes<des3_encrypt, 8>};

// The self-test runs here rather than at the first key set-up, so that a
// failure stops the registry while it fills its table.
const char* des_get_info(int algo, unsigned* keylen, unsigned* blocksize, unsigned* contextsize,
                         cipher_setkey_fn* setkey, cipher_block_fn* encrypt,
                         cipher_block_fn* decrypt) {
  // The gate comes before the id check, so a query for a foreign id also triggers the test. A
  // failed test and an unknown id both answer NULL.
  if (cipher_selftest_check(selftest)) return nullptr;
  if (algo != CIPHER_ALGO_3DES) return nullptr;
  *keylen = 192;
  *blocksize = 8;
  *contextsize = sizeof(des3_context);
  *setkey = des3_setkey;
  *encrypt = des3_encrypt;
  *decrypt = des3_decrypt;
  return "3DES";
}

// The next des3_setkey on a handle already open reruns the test too, as it passes the same gate.
void des_test_reset(bool break_selftest) { cipher_selftest_reset(selftest, break_selftest); }

}  // namespace ovk
