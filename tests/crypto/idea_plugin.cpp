// A cipher plug-in for the loader tests: IDEA (eight and a half rounds over
// 16-bit words, 128-bit key) exported as "idea_get_info". IDEA_VARIANT
// builds the faulty plug-ins the loader must refuse or work around:
//   1  exports only the fallback name "_idea_get_info"
//   2  exports neither name
//   3  answers a 16-byte block
//   4  answers no decrypt operation
//   5  answers a 64-bit key
#include <cstdint>
#include <cstring>

#include "crypto/cipher-module.h"

#ifndef IDEA_VARIANT
// Without a value from the build, the plug-in is the correct one.
#define IDEA_VARIANT 0
#endif

namespace {

using ovk::cipher_block_fn;
using ovk::cipher_setkey_fn;

constexpr int ROUNDS = 8;
// Six subkeys for each of the 8 rounds and four for the closing half round, 52 in all.
constexpr int KEYS = 6 * ROUNDS + 4;

// Both schedules are kept, so encryption and decryption run the same crypt() and differ only in
// the table. The caller provides this memory, sized by what get_info reports.
struct idea_context {
  uint16_t ek[KEYS];
  uint16_t dk[KEYS];
};

// Multiplication modulo 2^16 + 1, with 0 standing for 2^16.
uint16_t mul(uint16_t a, uint16_t b) {
  uint64_t x = a ? a : 0x10000, y = b ? b : 0x10000;
  return static_cast<uint16_t>(x * y % 0x10001);
}

// The multiplicative inverse: x^(2^16 - 1) modulo the prime 2^16 + 1.
uint16_t mul_inverse(uint16_t x) {
  uint16_t result = 1, base = x;
  // Square and multiply over the 16 exponent bits. 0 stands for -1 and is its own inverse.
  for (unsigned e = 0xffff; e; e >>= 1) {
    if (e & 1) result = mul(result, base);
    base = mul(base, base);
  }
  return result;
}

// The negative modulo 2^16; 0 stays 0 because the cast drops the top bit.
uint16_t neg(uint16_t x) { return static_cast<uint16_t>(0x10000 - x); }

void expand(const unsigned char* key, uint16_t* ek) {
  unsigned char k[16];
  std::memcpy(k, key, 16);
  for (int i = 0; i < KEYS; i++) {
    if (i && i % 8 == 0) {
      // The key rotated left by 25 bits gives the next eight subkeys.
      unsigned char r[16];
      // 25 bits are three bytes and one bit, so byte j joins the low seven bits of byte j + 3 to
      // the top bit of byte j + 4.
      for (int j = 0; j < 16; j++)
        r[j] = static_cast<unsigned char>(k[(j + 3) % 16] << 1 | k[(j + 4) % 16] >> 7);
      std::memcpy(k, r, 16);
    }
    ek[i] = static_cast<uint16_t>(k[2 * (i % 8)] << 8 | k[2 * (i % 8) + 1]);
  }
}

void invert(const uint16_t* ek, uint16_t* dk) {
  dk[0] = mul_inverse(ek[48]);
  dk[1] = neg(ek[49]);
  dk[2] = neg(ek[50]);
  dk[3] = mul_inverse(ek[51]);
  for (int r = 1; r < ROUNDS; r++) {
    const int base = 48 - 6 * r;
    // These two keys are copied unchanged because their step undoes itself. For r = 1, base is 42
    // and dk[4], dk[5] come from ek[46], ek[47].
    dk[6 * r - 2] = ek[base + 4];
    dk[6 * r - 1] = ek[base + 5];
    dk[6 * r] = mul_inverse(ek[base]);
    // The two additive keys change places here because crypt() swaps the middle words between
    // rounds. The first and last groups are not swapped.
    dk[6 * r + 1] = neg(ek[base + 2]);
    dk[6 * r + 2] = neg(ek[base + 1]);
    dk[6 * r + 3] = mul_inverse(ek[base + 3]);
  }
  dk[46] = ek[4];
  dk[47] = ek[5];
  dk[48] = mul_inverse(ek[0]);
  dk[49] = neg(ek[1]);
  dk[50] = neg(ek[2]);
  dk[51] = mul_inverse(ek[3]);
}

void crypt(const uint16_t* z, unsigned char* out, const unsigned char* in) {
  uint16_t x1 = static_cast<uint16_t>(in[0] << 8 | in[1]), x2 = static_cast<uint16_t>(in[2] << 8 | in[3]);
  uint16_t x3 = static_cast<uint16_t>(in[4] << 8 | in[5]), x4 = static_cast<uint16_t>(in[6] << 8 | in[7]);
  for (int r = 0; r < ROUNDS; r++, z += 6) {
    x1 = mul(x1, z[0]);
    x2 = static_cast<uint16_t>(x2 + z[1]);
    x3 = static_cast<uint16_t>(x3 + z[2]);
    x4 = mul(x4, z[3]);
    // Only x1 ^ x3 and x2 ^ x4 enter, and the XORs below leave both unchanged, so the same keys
    // undo the step.
    uint16_t t0 = mul(x1 ^ x3, z[4]);
    uint16_t t1 = mul(static_cast<uint16_t>((x2 ^ x4) + t0), z[5]);
    t0 = static_cast<uint16_t>(t0 + t1);
    x1 ^= t1;
    x4 ^= t0;
    uint16_t t = x2 ^ t0;
    x2 = x3 ^ t1;
    x3 = t;
  }
  // Taking x3 before x2 reverses the last round's swap. z now points at subkey 48.
  const uint16_t y[4] = {mul(x1, z[0]), static_cast<uint16_t>(x3 + z[1]),
                         static_cast<uint16_t>(x2 + z[2]), mul(x4, z[3])};
  for (int i = 0; i < 4; i++) {
    out[2 * i] = static_cast<unsigned char>(y[i] >> 8);
    out[2 * i + 1] = static_cast<unsigned char>(y[i]);
  }
}

int idea_setkey(void* context, const unsigned char* key, unsigned keylen) {
  // The length is in bytes here, while get_info answers in bits.
  if (keylen != 16) return 44;  // wrong key length
  auto* c = static_cast<idea_context*>(context);
  expand(key, c->ek);
  invert(c->ek, c->dk);
  return 0;
}

void idea_encrypt(void* context, unsigned char* out, const unsigned char* in) {
  crypt(static_cast<idea_context*>(context)->ek, out, in);
}

void idea_decrypt(void* context, unsigned char* out, const unsigned char* in) {
  crypt(static_cast<idea_context*>(context)->dk, out, in);
}

const char* get_info(int algo, unsigned* keylen, unsigned* blocksize, unsigned* contextsize,
                     cipher_setkey_fn* setkey, cipher_block_fn* encrypt, cipher_block_fn* decrypt) {
  // Null means the id isn't offered; the outputs are then left untouched.
  if (algo != 1) return nullptr;
  *keylen = IDEA_VARIANT == 5 ? 64 : 128;
  *blocksize = IDEA_VARIANT == 3 ? 16 : 8;
  *contextsize = sizeof(idea_context);
  *setkey = idea_setkey;
  *encrypt = idea_encrypt;
  *decrypt = IDEA_VARIANT == 4 ? nullptr : idea_decrypt;
  return "IDEA";
}

}  // namespace

#if IDEA_VARIANT == 1
#define EXPORTED_NAME _idea_get_info
#elif IDEA_VARIANT == 2
// The library still loads, but both lookups fail.
#define EXPORTED_NAME other_get_info
#else
#define EXPORTED_NAME idea_get_info
#endif

// C linkage and default visibility keep the plain name findable at run time.
extern "C" __attribute__((visibility("default"))) const char* EXPORTED_NAME(
    int algo, unsigned* keylen, unsigned* blocksize, unsigned* contextsize,
    cipher_setkey_fn* setkey, cipher_block_fn* encrypt, cipher_block_fn* decrypt) {
  return get_info(algo, keylen, blocksize, contextsize, setkey, encrypt, decrypt);
}
