// The cipher registry, the handles and their modes, and what the cipher
// modules add around the published algorithms: key-length rules, weak
// keys, self-tests.
#include "crypto/cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "crypto/blowfish.h"
#include "crypto/camellia.h"
#include "crypto/cast5.h"
#include "crypto/des.h"
#include "crypto/extension.h"
#include "crypto/twofish.h"
#include "frontend/services.h"
#include "platform/platform.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "runtime/secmem.h"
#include "tests/support/capture.h"
#include "tests/support/vectors.h"

namespace ovk {
namespace {

using bytes = std::vector<unsigned char>;
using handle_ptr = std::unique_ptr<cipher_handle, cipher_closer>;
using test::hex_bytes;
using test::to_hex;

// The ten registered ids, which the mode and CFB tests walk. A cipher added to the registry gets
// no coverage from those loops until its id is listed here as well.
constexpr int all_algos[] = {CIPHER_ALGO_AES,         CIPHER_ALGO_AES192,      CIPHER_ALGO_AES256,
                             CIPHER_ALGO_TWOFISH,     CIPHER_ALGO_BLOWFISH,    CIPHER_ALGO_CAST5,
                             CIPHER_ALGO_3DES,        CIPHER_ALGO_CAMELLIA128, CIPHER_ALGO_CAMELLIA192,
                             CIPHER_ALGO_CAMELLIA256};

// Each byte is the low eight bits of one draw from a generator seeded with `seed`, so the same
// arguments give the same bytes on every run, and a shorter pattern is a prefix of a longer one
// with the same seed.
bytes pattern(size_t n, unsigned seed) {
  bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<unsigned char>(rng());
  return b;
}

// Reports a refused key with EXPECT rather than ASSERT, because a function that returns a value
// cannot use ASSERT. The handle is returned either way, and its owner closes it through
// cipher_closer.
handle_ptr keyed(int algo, int mode, const bytes& key) {
  handle_ptr h(cipher_open(algo, mode, 0));
  EXPECT_EQ(cipher_setkey(h.get(), key.data(), static_cast<unsigned>(key.size())), 0) << algo;
  return h;
}

// The algorithm id is the seed, so two handles made this way for one algorithm hold the same key
// whatever their modes. The tests that compare an ECB handle with a CBC or CFB one rely on that.
// cipher_algo_keylen counts bits: AES gives 128 / 8 = 16 key bytes.
handle_ptr keyed(int algo, int mode) {
  return keyed(algo, mode, pattern(cipher_algo_keylen(algo) / 8, static_cast<unsigned>(algo)));
}

// The disable list, the plug-in state, the log counters and the choice of AES path are shared by
// the whole process, so each test starts from a reset and gives the path back at its end.
class CipherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cipher_test_reset();
    extension_test_reset();
    log_test_reset();
  }
  // The loops over both AES paths finish with the portable one forced, and a failed ASSERT can
  // leave a test early, so the switch is undone here and not in the tests.
  void TearDown() override { platform_force_portable(false); }
};

TEST_F(CipherTest, RegistryOrderNamesAndSizes) {
  struct row {
    int algo;
    const char* name;
    unsigned keylen, blocksize;
  };
  // Key lengths are in bits and block sizes in bytes. 3DES counts its parity bits: three 8-byte
  // DES keys make 192.
  const row rows[] = {
      {7, "AES", 128, 16},          {8, "AES192", 192, 16},       {9, "AES256", 256, 16},
      {10, "TWOFISH", 256, 16},     {4, "BLOWFISH", 128, 8},      {3, "CAST5", 128, 8},
      {2, "3DES", 192, 8},          {11, "CAMELLIA128", 128, 16}, {12, "CAMELLIA192", 192, 16},
      {13, "CAMELLIA256", 256, 16},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(cipher_check_algo(r.algo), 0) << r.algo;
    EXPECT_STREQ(cipher_algo_name(r.algo), r.name);
    EXPECT_EQ(cipher_algo_keylen(r.algo), r.keylen);
    EXPECT_EQ(cipher_algo_blocksize(r.algo), r.blocksize);
  }
  // Without a plug-in id 1 is absent; 102 is answered by Twofish but never
  // registered.
  for (int algo : {0, 1, 5, 6, 14, 102, 110})
    EXPECT_EQ(cipher_check_algo(algo), ERR_UNKNOWN_CIPHER_ALGORITHM) << algo;
  EXPECT_EQ(cipher_algo_name(102), nullptr);
}

TEST_F(CipherTest, NameToAlgo) {
  struct row {
    const char* name;
    int algo;
  };
  // Names match in any case, and the answer for no match is 0. The form "S" plus a number takes a
  // blank or a plus sign before the digits but nothing after them, and the number must be a
  // registered id, so "S99" and "S102" give 0. "Rijndael" is an alias of AES, yet "rijndael128" is
  // not.
  const row rows[] = {
      {"RIJNDAEL192", 8}, {"rijndael192", 8}, {"Rijndael192", 8}, {"Rijndael", 7},
      {"rijndael256", 9}, {"aes256", 9},      {"aes", 7},         {"Twofish", 10},
      {"3des", 2},        {"camellia192", 12}, {"S9", 9},         {"s9", 9},
      {"S 9", 9},         {"S+9", 9},         {"S", 0},           {"S9x", 0},
      {"S99", 0},         {"S1", 0},          {"S102", 0},        {"idea", 0},
      {"TWOFISH128", 0},  {"", 0},            {"R", 0},           {"rijndael128", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(cipher_name_to_algo(r.name), r.algo) << r.name;
}

TEST_F(CipherTest, DisableList) {
  // Disabling the same id twice is harmless.
  cipher_disable_algo(9);
  cipher_disable_algo(9);
  cipher_disable_algo(0);  // what an unknown name gives: changes nothing
  // Disabling acts on cipher_check_algo and on the "S9" form only. Lookup by full name, the id's
  // name and cipher_open still work, so code that must honour the list has to ask
  // cipher_check_algo before it opens a handle.
  EXPECT_EQ(cipher_check_algo(9), ERR_UNKNOWN_CIPHER_ALGORITHM);
  EXPECT_EQ(cipher_name_to_algo("S9"), 0);
  EXPECT_EQ(cipher_name_to_algo("AES256"), 9);
  EXPECT_STREQ(cipher_algo_name(9), "AES256");
  handle_ptr h(cipher_open(9, CIPHER_MODE_CFB, 0));
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(cipher_check_algo(8), 0);
}

TEST_F(CipherTest, DisableListHoldsFourteenDistinctIds) {
  // The table has fourteen slots, and ids need not be registered to take one. The first loop fills
  // it with 101 to 114; the second repeats the same ids and must neither take a slot nor stop the
  // program.
  for (int algo = 101; algo <= 114; algo++) cipher_disable_algo(algo);
  for (int algo = 101; algo <= 114; algo++) cipher_disable_algo(algo);
  // The fifteenth distinct id is fatal. The call runs in a child process, so the table of the test
  // process is not touched by it.
  EXPECT_EXIT(cipher_disable_algo(115), ::testing::ExitedWithCode(2),
              "can't disable cipher algo 115: table full");
}

TEST_F(CipherTest, InternalErrorsAndFatalUse) {
  // Two kinds of end are told apart here: fatal errors must exit with status 2, while for internal
  // errors the test asks only that the program dies with the given message.
  EXPECT_DEATH(cipher_algo_blocksize(99), "cipher 99 not found");
  EXPECT_DEATH(cipher_algo_keylen(99), "cipher 99 not found");
  EXPECT_EXIT(cipher_open(99, CIPHER_MODE_CFB, 0), ::testing::ExitedWithCode(2),
              "cipher_open: algorithm 99 not available");
  unsigned char buf[16] = {};
  // cipher_open takes an unknown mode without complaint. It is refused at the first encryption or
  // decryption, whose message names the function that was called.
  handle_ptr h(cipher_open(CIPHER_ALGO_AES, 5, 0));
  EXPECT_EXIT(cipher_encrypt(h.get(), buf, buf, 16), ::testing::ExitedWithCode(2),
              "cipher_encrypt: invalid mode 5");
  EXPECT_EXIT(cipher_decrypt(h.get(), buf, buf, 16), ::testing::ExitedWithCode(2),
              "cipher_decrypt: invalid mode 5");
  handle_ptr ecb(cipher_open(CIPHER_ALGO_AES, CIPHER_MODE_ECB, 0));
  // ECB and CBC take whole blocks only: 15 bytes is one short of an AES block, and 12 bytes is one
  // and a half 3DES blocks.
  EXPECT_DEATH(cipher_encrypt(ecb.get(), buf, buf, 15), "this is a bug");
  handle_ptr cbc(cipher_open(CIPHER_ALGO_3DES, CIPHER_MODE_CBC, 0));
  EXPECT_DEATH(cipher_decrypt(cbc.get(), buf, buf, 12), "this is a bug");
}

TEST_F(CipherTest, OpenStoresModesAndResolvesAuto) {
  for (int algo : all_algos) {
    handle_ptr h(cipher_open(algo, CIPHER_MODE_AUTO_CFB, 0));
    EXPECT_EQ(h->mode, CIPHER_MODE_CFB_RESYNC) << algo;
    EXPECT_EQ(h->blocksize, cipher_algo_blocksize(algo));
  }
  // Only the automatic mode is resolved at opening; an explicit one is stored as given.
  for (int mode : {CIPHER_MODE_ECB, CIPHER_MODE_CFB, CIPHER_MODE_CFB_RESYNC, CIPHER_MODE_CBC}) {
    handle_ptr h(cipher_open(CIPHER_ALGO_CAST5, mode, 0));
    EXPECT_EQ(h->mode, mode);
  }
}

TEST_F(CipherTest, SecureHandlesLiveInTheSecurePool) {
  // The pool has to be set up before a secure handle is opened, and the reset makes the count of
  // blocks below start from nothing.
  secmem_test_reset();
  secmem_init(32768);
  handle_ptr h(cipher_open(CIPHER_ALGO_TWOFISH, CIPHER_MODE_CFB, 1));
  EXPECT_TRUE(secmem_contains(h.get()));
  handle_ptr plain(cipher_open(CIPHER_ALGO_TWOFISH, CIPHER_MODE_CFB, 0));
  EXPECT_FALSE(secmem_contains(plain.get()));
  h.reset();
  // Zero blocks while `plain` is still open shows both that closing gave the secure handle's
  // memory back and that the ordinary handle never drew on the pool.
  EXPECT_EQ(secmem_get_stats().blocks_in_use, 0u);
  // Closing a null handle must do nothing; getting past this call is the check.
  cipher_close(nullptr);
}

TEST_F(CipherTest, SetIv) {
  handle_ptr h = keyed(CIPHER_ALGO_AES, CIPHER_MODE_CFB);
  const bytes iv = pattern(16, 1);
  {
    test::fd_capture err(2);
    cipher_setiv(h.get(), iv.data(), 16);
    EXPECT_EQ(to_hex(h->iv, 16), to_hex(iv.data(), 16));
    // A null IV of length 0 means all zeros and is a normal call, so it must not warn.
    cipher_setiv(h.get(), nullptr, 0);
    EXPECT_EQ(to_hex(h->iv, 16), std::string(32, '0'));
    EXPECT_EQ(err.release(), "");
  }
  test::fd_capture err(2);
  // A length that differs from the block size warns but still takes effect. Here 8 of 16 bytes are
  // copied and the rest become zero, so nothing of an earlier IV stays behind.
  cipher_setiv(h.get(), iv.data(), 8);
  EXPECT_EQ(to_hex(h->iv, 16), to_hex(iv.data(), 8) + std::string(16, '0'));
  EXPECT_NE(err.text().find("WARNING: cipher_setiv: ivlen=8 blklen=16"), std::string::npos);
  handle_ptr des = keyed(CIPHER_ALGO_3DES, CIPHER_MODE_CFB);
  // The other direction: 16 bytes offered to an 8-byte block are cut to the first 8, with the same
  // warning.
  cipher_setiv(des.get(), iv.data(), 16);
  EXPECT_EQ(to_hex(des->iv, 8), to_hex(iv.data(), 8));
  EXPECT_NE(err.release().find("ivlen=16 blklen=8"), std::string::npos);
}

// CFB output and state do not depend on how the data is cut into calls;
// AES runs both of its paths.
TEST_F(CipherTest, CfbIsIndependentOfTheCuts) {
  // 1000 bytes are 62 blocks of 16 and 8 bytes over, so the 16-byte ciphers stop in the middle of
  // a block, while the 8-byte ones end exactly on their 125th.
  const bytes data = pattern(1000, 2);
  std::mt19937 rng(3);
  for (bool portable : {false, true}) {
    platform_force_portable(portable);
    for (int algo : all_algos) {
      SCOPED_TRACE(std::to_string(algo) + (portable ? " portable" : ""));
      const bytes iv = pattern(16, 4);
      for (bool decrypt : {false, true}) {
        // The reference is one call over all the data, made on the same path as the cut runs. This
        // compares cuts with each other, not the native path with the portable one.
        handle_ptr whole = keyed(algo, CIPHER_MODE_CFB);
        cipher_setiv(whole.get(), iv.data(), whole->blocksize);
        bytes expect(data.size());
        (decrypt ? cipher_decrypt : cipher_encrypt)(whole.get(), expect.data(), data.data(), data.size());
        for (int round = 0; round < 4; round++) {
          handle_ptr h = keyed(algo, CIPHER_MODE_CFB);
          cipher_setiv(h.get(), iv.data(), h->blocksize);
          bytes out = data;  // in place
          for (size_t pos = 0; pos < out.size();) {
            // Round 0 goes byte by byte. Round 1 takes 10 to 16 bytes depending on the position:
            // 10 at 0, then 13 at 10, then 12 at 23. The later rounds take 0 to 69 at random; a
            // length of 0 leaves `pos` alone, so empty calls between others are covered too.
            size_t n = round == 0 ? 1 : round == 1 ? 10 + (pos % 7) : rng() % 70;
            n = std::min(n, out.size() - pos);
            (decrypt ? cipher_decrypt : cipher_encrypt)(h.get(), out.data() + pos, out.data() + pos, n);
            pos += n;
          }
          EXPECT_EQ(to_hex(out.data(), out.size()), to_hex(expect.data(), expect.size()));
          // Equal output is not enough: a further call continues from the register and iv_left, so
          // these must agree with the single call as well.
          EXPECT_EQ(to_hex(h->iv, h->blocksize), to_hex(whole->iv, whole->blocksize));
          EXPECT_EQ(h->iv_left, whole->iv_left);
        }
      }
    }
  }
}

TEST_F(CipherTest, CfbSmallCases) {
  const bytes data = pattern(48, 5);
  for (int algo : {CIPHER_ALGO_AES, CIPHER_ALGO_CAST5}) {
    handle_ptr h = keyed(algo, CIPHER_MODE_CFB);
    cipher_setiv(h.get(), data.data(), h->blocksize);
    unsigned char before[16];
    // All 16 bytes are kept and compared, also for CAST5 with its 8-byte block, so an empty call
    // may not disturb the part of the register past the block either.
    std::memcpy(before, h->iv, 16);
    cipher_encrypt(h.get(), nullptr, nullptr, 0);
    EXPECT_EQ(std::memcmp(before, h->iv, 16), 0);
    EXPECT_EQ(h->iv_left, 0);
    // 10 then 6 bytes equal 16 at once.
    bytes a(16), b(16);
    // For AES the first call stops inside a block and the second completes it. For CAST5 the first
    // covers one block and two bytes, and the second finishes the next block. Both end on a
    // boundary.
    cipher_encrypt(h.get(), a.data(), data.data(), 10);
    cipher_encrypt(h.get(), a.data() + 10, data.data() + 10, 6);
    handle_ptr g = keyed(algo, CIPHER_MODE_CFB);
    cipher_setiv(g.get(), data.data(), g->blocksize);
    cipher_encrypt(g.get(), b.data(), data.data(), 16);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::memcmp(h->iv, g->iv, h->blocksize), 0);
  }
}

// Five AES blocks through the bulk function equal five one-block steps of
// E(iv) XOR input, and 48 bytes at once equal three 16-byte calls.
TEST_F(CipherTest, AesBulkCfbMatchesBlockSteps) {
  const bytes data = pattern(80, 6);
  const bytes iv = pattern(16, 7);
  for (bool portable : {false, true}) {
    platform_force_portable(portable);
    handle_ptr ecb = keyed(CIPHER_ALGO_AES256, CIPHER_MODE_ECB);
    bytes expect(80), reg(iv);
    for (int i = 0; i < 5; i++) {
      cipher_encrypt(ecb.get(), reg.data(), reg.data(), 16);
      // reg holds E(register) at this point. XOR with the input gives the ciphertext byte, which
      // is stored both as the expected output and as the register for the next block.
      for (int j = 0; j < 16; j++) reg[j] = expect[16 * i + j] = reg[j] ^ data[16 * i + j];
    }
    handle_ptr h = keyed(CIPHER_ALGO_AES256, CIPHER_MODE_CFB);
    cipher_setiv(h.get(), iv.data(), 16);
    bytes out(80);
    cipher_encrypt(h.get(), out.data(), data.data(), 80);
    EXPECT_EQ(out, expect);
    handle_ptr three = keyed(CIPHER_ALGO_AES256, CIPHER_MODE_CFB);
    cipher_setiv(three.get(), iv.data(), 16);
    // These calls overwrite only the first 48 bytes of `out`; the other 32 are still from the call
    // above, so the comparison stops at 48.
    for (int i = 0; i < 3; i++) cipher_encrypt(three.get(), out.data() + 16 * i, data.data() + 16 * i, 16);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 48), bytes(expect.begin(), expect.begin() + 48));
  }
}

// After the OpenPGP prefix (block length plus two bytes) resync leaves the
// register holding the last block length of ciphertext bytes.
TEST_F(CipherTest, Resync) {
  for (int algo : {CIPHER_ALGO_CAST5, CIPHER_ALGO_AES}) {
    handle_ptr h = keyed(algo, CIPHER_MODE_CFB_RESYNC);
    const unsigned b = h->blocksize;
    cipher_setiv(h.get(), nullptr, 0);
    const bytes prefix = pattern(b + 2, 8);
    bytes ct(b + 2);
    cipher_encrypt(h.get(), ct.data(), prefix.data(), ct.size());
    cipher_resync(h.get());
    // With an 8-byte block the prefix gives 10 ciphertext bytes, and the register must hold bytes
    // 2 to 9 of them; with AES it is bytes 2 to 17 of 18.
    EXPECT_EQ(to_hex(h->iv, b), to_hex(ct.data() + 2, b)) << algo;
    EXPECT_EQ(h->iv_left, 0);
    cipher_resync(h.get());  // nothing left to move
    EXPECT_EQ(to_hex(h->iv, b), to_hex(ct.data() + 2, b));

    // In plain CFB mode cipher_resync must change nothing. The same prefix is used so that the
    // handle stands two bytes into a block, where a resync would have an effect.
    handle_ptr plain = keyed(algo, CIPHER_MODE_CFB);
    cipher_setiv(plain.get(), nullptr, 0);
    cipher_encrypt(plain.get(), ct.data(), prefix.data(), ct.size());
    unsigned char before[16];
    std::memcpy(before, plain->iv, 16);
    int left = plain->iv_left;
    cipher_resync(plain.get());
    EXPECT_EQ(std::memcmp(before, plain->iv, 16), 0);
    EXPECT_EQ(plain->iv_left, left);
  }
}

TEST_F(CipherTest, CbcChainsAndRoundTrips) {
  const bytes data = pattern(64, 9);
  const bytes iv = pattern(16, 10);
  for (int algo : {CIPHER_ALGO_AES192, CIPHER_ALGO_BLOWFISH}) {
    // Both handles get the same key, so CBC can be rebuilt by hand from single ECB blocks: XOR
    // with the previous ciphertext block, or the IV for the first, then encrypt.
    handle_ptr ecb = keyed(algo, CIPHER_MODE_ECB);
    handle_ptr cbc = keyed(algo, CIPHER_MODE_CBC);
    const unsigned b = cbc->blocksize;
    cipher_setiv(cbc.get(), iv.data(), b);
    bytes expect(64), prev(iv.begin(), iv.begin() + b);
    for (size_t i = 0; i < 64; i += b) {
      for (unsigned j = 0; j < b; j++) expect[i + j] = data[i + j] ^ prev[j];
      cipher_encrypt(ecb.get(), expect.data() + i, expect.data() + i, b);
      prev.assign(expect.begin() + i, expect.begin() + i + b);
    }
    bytes out(64);
    cipher_encrypt(cbc.get(), out.data(), data.data(), 64);
    EXPECT_EQ(out, expect) << algo;
    // Decryption has to start from the IV that encryption started from, so it is set again.
    // Decrypting in place also checks that each ciphertext block is kept for the next XOR before
    // the plaintext overwrites it.
    cipher_setiv(cbc.get(), iv.data(), b);
    cipher_decrypt(cbc.get(), out.data(), out.data(), 64);
    EXPECT_EQ(out, data) << algo;
  }
}

TEST_F(CipherTest, KeyLengths) {
  struct row {
    int algo;
    unsigned keylen;
    int rc;
  };
  // Lengths here are in bytes, as cipher_setkey takes them. The AES ids share one set of lengths,
  // so AES256 takes 16 bytes and AES takes 32. Blowfish is tried at both ends of its range, 1 and
  // 56, and at 0, which it refuses.
  const row rows[] = {
      {CIPHER_ALGO_AES, 32, 0},           {CIPHER_ALGO_AES, 24, 0},
      {CIPHER_ALGO_AES256, 16, 0},        {CIPHER_ALGO_AES, 20, ERR_WRONG_KEY_LENGTH},
      {CIPHER_ALGO_TWOFISH, 16, 0},       {CIPHER_ALGO_TWOFISH, 24, ERR_WRONG_KEY_LENGTH},
      {CIPHER_ALGO_TWOFISH, 48, ERR_WRONG_KEY_LENGTH},
      {CIPHER_ALGO_CAMELLIA128, 32, 0},   {CIPHER_ALGO_CAMELLIA256, 20, ERR_WRONG_KEY_LENGTH},
      {CIPHER_ALGO_3DES, 16, ERR_WRONG_KEY_LENGTH}, {CIPHER_ALGO_3DES, 32, ERR_WRONG_KEY_LENGTH},
      {CIPHER_ALGO_CAST5, 24, ERR_WRONG_KEY_LENGTH},
      {CIPHER_ALGO_BLOWFISH, 1, 0},       {CIPHER_ALGO_BLOWFISH, 16, 0},
      {CIPHER_ALGO_BLOWFISH, 56, 0},      {CIPHER_ALGO_BLOWFISH, 0, ERR_WRONG_KEY_LENGTH},
  };
  const bytes key = pattern(64, 11);
  for (const auto& r : rows) {
    handle_ptr h(cipher_open(r.algo, CIPHER_MODE_ECB, 0));
    EXPECT_EQ(cipher_setkey(h.get(), key.data(), r.keylen), r.rc) << r.algo << "/" << r.keylen;
  }
}

// The key length, not the id, decides: a 32-byte key through id 7 is
// AES-256 (14 rounds), through id 11 Camellia-256.
TEST_F(CipherTest, KeyLengthDecidesTheRounds) {
  // This is the AES-256 example of FIPS 197. Reaching its ciphertext through the id whose nominal
  // key is 128 bits proves that the length passed to cipher_setkey chose the rounds.
  const bytes key = hex_bytes("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  const bytes in = hex_bytes("00112233445566778899AABBCCDDEEFF");
  handle_ptr h = keyed(CIPHER_ALGO_AES, CIPHER_MODE_ECB, key);
  bytes out(16);
  cipher_encrypt(h.get(), out.data(), in.data(), 16);
  EXPECT_EQ(to_hex(out.data(), 16), "8EA2B7CA516745BFEAFC49904B496089");
}

TEST_F(CipherTest, CamelliaShortLongKeyIsTheComplementedLongKey) {
  bytes key24 = pattern(24, 12);
  bytes key32 = key24;
  // Bytes 24 to 31 become the complement of bytes 16 to 23, which is how Camellia extends a
  // 192-bit key. The cast is needed because ~ works on an int.
  for (int i = 16; i < 24; i++) key32.push_back(static_cast<unsigned char>(~key24[i]));
  handle_ptr a = keyed(CIPHER_ALGO_CAMELLIA192, CIPHER_MODE_ECB, key24);
  handle_ptr b = keyed(CIPHER_ALGO_CAMELLIA192, CIPHER_MODE_ECB, key32);
  const bytes in = pattern(32, 13);
  bytes x(32), y(32);
  cipher_encrypt(a.get(), x.data(), in.data(), 32);
  cipher_encrypt(b.get(), y.data(), in.data(), 32);
  EXPECT_EQ(x, y);
}

TEST_F(CipherTest, AesDerivesTheDecryptionScheduleLazily) {
  for (bool portable : {false, true}) {
    platform_force_portable(portable);
    const bytes k1 = pattern(16, 14), k2 = pattern(16, 15), in = pattern(16, 16);
    handle_ptr h = keyed(CIPHER_ALGO_AES, CIPHER_MODE_ECB, k1);
    bytes ct(16), pt(16);
    cipher_encrypt(h.get(), ct.data(), in.data(), 16);
    // Encryption alone must not build the decryption schedule; the first block decryption does, as
    // the check after it shows.
    EXPECT_FALSE(aes_test_decryption_prepared(cipher_context(h.get())));
    cipher_decrypt(h.get(), pt.data(), ct.data(), 16);
    EXPECT_TRUE(aes_test_decryption_prepared(cipher_context(h.get())));
    EXPECT_EQ(pt, in);
    // Re-keying drops the schedule; the next decryption uses the new key.
    ASSERT_EQ(cipher_setkey(h.get(), k2.data(), 16), 0);
    EXPECT_FALSE(aes_test_decryption_prepared(cipher_context(h.get())));
    cipher_encrypt(h.get(), ct.data(), in.data(), 16);
    // A schedule left over from k1 would turn the new ciphertext into something other than `in`,
    // so this round trip catches a missed invalidation.
    cipher_decrypt(h.get(), pt.data(), ct.data(), 16);
    EXPECT_EQ(pt, in);
    // CFB never decrypts.
    handle_ptr cfb = keyed(CIPHER_ALGO_AES, CIPHER_MODE_CFB, k1);
    bytes buf = pattern(100, 17);
    cipher_decrypt(cfb.get(), buf.data(), buf.data(), buf.size());
    EXPECT_FALSE(aes_test_decryption_prepared(cipher_context(cfb.get())));
  }
}

TEST_F(CipherTest, TripleDesWeakKeys) {
  const bytes other = pattern(24, 18);
  // Puts an 8-byte DES key over one third of an otherwise ordinary 24-byte key: part 2 covers
  // bytes 16 to 23.
  auto with_part = [&](int part, const char* hex) {
    bytes key = other;
    bytes p = hex_bytes(hex);
    std::copy(p.begin(), p.end(), key.begin() + 8 * part);
    return key;
  };
  struct row {
    int part;
    const char* hex;
    int rc;
  };
  // One weak part is enough to get ERR_WEAK_KEY, whichever of the three it is. 01FE01FE01FE01FE is
  // one of DES's semi-weak keys and counts too. The last row shows that the untouched parts do not
  // trigger the answer themselves.
  const row rows[] = {
      {0, "0101010101010101", ERR_WEAK_KEY}, {1, "FEFEFEFEFEFEFEFE", ERR_WEAK_KEY},
      {2, "FEFEFEFEFEFEFEFE", ERR_WEAK_KEY}, {1, "E0E0E0E0F1F1F1F1", ERR_WEAK_KEY},
      {2, "1F1F1F1F0E0E0E0E", ERR_WEAK_KEY}, {0, "01FE01FE01FE01FE", ERR_WEAK_KEY},
      {0, "0123456789ABCDEF", 0},
  };
  for (const auto& r : rows) {
    handle_ptr h(cipher_open(CIPHER_ALGO_3DES, CIPHER_MODE_ECB, 0));
    bytes key = with_part(r.part, r.hex);
    EXPECT_EQ(cipher_setkey(h.get(), key.data(), 24), r.rc) << r.hex;
  }
  // The weak key is installed: three copies of it are single DES.
  handle_ptr h(cipher_open(CIPHER_ALGO_3DES, CIPHER_MODE_ECB, 0));
  bytes weak = hex_bytes("010101010101010101010101010101010101010101010101");
  // ERR_WEAK_KEY is a notice after the fact: the schedule is already in place and the handle
  // encrypts. A caller that wants to refuse such a key has to act on the return value.
  ASSERT_EQ(cipher_setkey(h.get(), weak.data(), 24), ERR_WEAK_KEY);
  bytes in = hex_bytes("95F8A5E5DD31D900"), out(8);
  cipher_encrypt(h.get(), out.data(), in.data(), 8);
  EXPECT_EQ(to_hex(out.data(), 8), "8000000000000000");
}

TEST_F(CipherTest, BlowfishShortKeysRepeat) {
  const bytes in = pattern(8, 19);
  std::string first;
  // The key bytes are used cyclically, so 1, 2, 4 and 8 bytes of AA all feed the same stream into
  // the key schedule.
  for (size_t n : {1, 2, 4, 8}) {
    handle_ptr h = keyed(CIPHER_ALGO_BLOWFISH, CIPHER_MODE_ECB, bytes(n, 0xAA));
    bytes out(8);
    cipher_encrypt(h.get(), out.data(), in.data(), 8);
    if (first.empty()) first = to_hex(out.data(), 8);
    EXPECT_EQ(to_hex(out.data(), 8), first) << n;
  }
  auto encrypt_with = [&](const bytes& key) {
    handle_ptr h = keyed(CIPHER_ALGO_BLOWFISH, CIPHER_MODE_ECB, key);
    bytes out(8);
    cipher_encrypt(h.get(), out.data(), in.data(), 8);
    return to_hex(out.data(), 8);
  };
  EXPECT_EQ(encrypt_with({0xAA, 0xBB}), encrypt_with({0xAA, 0xBB, 0xAA, 0xBB}));
  // Repeating three bytes gives AA BB AA AA, which departs from AA BB AA BB at the fourth byte, so
  // the results must differ.
  EXPECT_NE(encrypt_with({0xAA, 0xBB}), encrypt_with({0xAA, 0xBB, 0xAA}));
}

// One repeated value in one S-box makes a key weak, wherever the pair sits;
// equal values in different boxes do not.
TEST_F(CipherTest, BlowfishWeakSboxes) {
  struct row {
    int box, i, j;  // s[box][j] = s[box][i]; box -1: all distinct
    bool weak;
  };
  // The pairs sit at the edges of a search over a box: the first two entries, the first and last,
  // the last two, and one pair in the middle. Each box has its turn.
  const row rows[] = {
      {-1, 0, 0, false}, {0, 0, 1, true},     {3, 0, 255, true},
      {2, 254, 255, true}, {1, 17, 200, true},
  };
  static uint32_t s[4][256];
  for (const row& r : rows) {
    // Refilled for every row, so no earlier pair survives. The index fills all four bytes and the
    // box number is added: entry 2 of box 1 is 02020203. Values within a box are therefore all
    // different until the next line copies one.
    for (uint32_t b = 0; b < 4; b++)
      for (uint32_t k = 0; k < 256; k++) s[b][k] = k * 0x01010101u + b;
    if (r.box >= 0) s[r.box][r.j] = s[r.box][r.i];
    EXPECT_EQ(blowfish_test_weak_sboxes(s), r.weak) << r.box << ":" << r.i << "," << r.j;
  }
  // Each box the same: no box repeats a value within itself.
  for (uint32_t b = 0; b < 4; b++)
    for (uint32_t k = 0; k < 256; k++) s[b][k] = k;
  EXPECT_FALSE(blowfish_test_weak_sboxes(s));
}

// ---- self-tests ----

struct selftest_row {
  const char* name;
  // True makes the module's next self-test fail; false clears the recorded result and lets it pass
  // again.
  void (*reset)(bool);
  int algo;
  unsigned keylen;
  const char* text;
};

// 3DES is not in this table because its self-test runs while the cipher table is filled, not at
// the first key set-up; it has a test of its own below.
const selftest_row selftests[] = {
    {"AES", aes_test_reset, CIPHER_ALGO_AES, 16, "Rijndael-128 test encryption failed.\n"},
    {"Twofish", twofish_test_reset, CIPHER_ALGO_TWOFISH, 32, "Twofish-128 test encryption failed.\n"},
    {"Blowfish", blowfish_test_reset, CIPHER_ALGO_BLOWFISH, 16, "Blowfish selftest failed (1).\n"},
    {"CAST5", cast5_test_reset, CIPHER_ALGO_CAST5, 16, "CAST5 selftest failed (1).\n"},
    {"Camellia", camellia_test_reset, CIPHER_ALGO_CAMELLIA256, 32,
     "CAMELLIA128 test encryption failed.\n"},
};

// A failed self-test is reported once, at the first key set-up, and every
// key set-up after it answers ERR_SELFTEST_FAILED.
TEST_F(CipherTest, FailedSelftestRefusesEveryKey) {
  const bytes key = pattern(32, 20);
  for (const auto& s : selftests) {
    SCOPED_TRACE(s.name);
    // Both resets are needed for each row: the error count must start at zero for the check on it
    // below, and the cipher table must be empty so that cipher_open really fills it again.
    log_test_reset();
    cipher_test_reset();
    s.reset(true);
    std::string first, later;
    // Filling the table does not run these self-tests.
    test::fd_capture quiet(2);
    handle_ptr h(cipher_open(s.algo, CIPHER_MODE_CFB, 0));
    EXPECT_EQ(quiet.release(), "");
    {
      test::fd_capture err(2);
      EXPECT_EQ(cipher_setkey(h.get(), key.data(), s.keylen), ERR_SELFTEST_FAILED);
      first = err.release();
    }
    {
      test::fd_capture err(2);
      EXPECT_EQ(cipher_setkey(h.get(), key.data(), s.keylen), ERR_SELFTEST_FAILED);
      later = err.release();
    }
    EXPECT_NE(first.find(s.text), std::string::npos) << first;
    EXPECT_EQ(later, "");
    // Only Camellia reports through the log, which counts as an error.
    EXPECT_EQ(log_get_error_count(0), std::string(s.name) == "Camellia" ? 1 : 0);
    // The failure is remembered in the module, so without this every later test in the process
    // would have its keys refused. The same handle then accepts the key, so it carries nothing of
    // the failure itself.
    s.reset(false);
    EXPECT_EQ(cipher_setkey(h.get(), key.data(), s.keylen), 0);
  }
}

// Twofish and Camellia test the key length first: a wrong one neither runs
// nor reports the self-test.
TEST_F(CipherTest, LengthCheckComesBeforeTheSelftest) {
  const bytes key = pattern(32, 21);
  for (auto reset : {twofish_test_reset, camellia_test_reset}) {
    int algo = reset == twofish_test_reset ? CIPHER_ALGO_TWOFISH : CIPHER_ALGO_CAMELLIA128;
    handle_ptr h(cipher_open(algo, CIPHER_MODE_CFB, 0));
    reset(true);
    test::fd_capture err(2);
    // 20 bytes is a valid length for neither cipher, while 16 is valid for both, so only the
    // second call gets as far as the self-test.
    EXPECT_EQ(cipher_setkey(h.get(), key.data(), 20), ERR_WRONG_KEY_LENGTH);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(cipher_setkey(h.get(), key.data(), 16), ERR_SELFTEST_FAILED);
    EXPECT_NE(err.release(), "");
    reset(false);
  }
  // AES tests the length after the self-test.
  handle_ptr h(cipher_open(CIPHER_ALGO_AES, CIPHER_MODE_CFB, 0));
  aes_test_reset(true);
  {
    test::fd_capture err(2);
    EXPECT_EQ(cipher_setkey(h.get(), key.data(), 20), ERR_SELFTEST_FAILED);
  }
  aes_test_reset(false);
}

TEST_F(CipherTest, TripleDesSelftestRunsWithTheTable) {
  unsigned keylen, blocksize, contextsize;
  cipher_setkey_fn setkey;
  cipher_block_fn encrypt, decrypt;
  des_test_reset(false);
  // ASSERT, because the context size and key set-up function used further down come from this
  // call.
  ASSERT_STREQ(des_get_info(2, &keylen, &blocksize, &contextsize, &setkey, &encrypt, &decrypt), "3DES");
  des_test_reset(true);
  {
    test::fd_capture err(2);
    EXPECT_EQ(des_get_info(2, &keylen, &blocksize, &contextsize, &setkey, &encrypt, &decrypt), nullptr);
    EXPECT_EQ(err.release(), "DES maintenance test failed.\n");
  }
  std::vector<unsigned char> context(contextsize);
  const bytes key = pattern(24, 22);
  // Called directly, as the table would not offer 3DES after a failed self-test. The function must
  // refuse the key on its own account.
  EXPECT_EQ(setkey(context.data(), key.data(), 24), ERR_SELFTEST_FAILED);
  // A failing 3DES self-test stops the program while the table is filled.
  cipher_test_reset();
  des_test_reset(true);
  // The reset left the table empty, so asking about any cipher fills it, and a broken 3DES ends
  // the program even though the question was about AES. This happens in a child process; the test
  // process goes on and restores the self-test below.
  EXPECT_DEATH((void)cipher_check_algo(CIPHER_ALGO_AES), "DES maintenance test failed\\..*setup_cipher_table");
  des_test_reset(false);
}

// The warning is given once per process, so the silent ids come first: 99 and 111 lie just outside
// the experimental range. Of 100 and 105, both inside it, only the first may print.
TEST(ExperimentalCipherWarning, OncePerRunForExperimentalIds) {
  test::fd_capture err(2);
  warn_experimental_cipher(CIPHER_ALGO_AES);
  warn_experimental_cipher(99);
  warn_experimental_cipher(111);
  EXPECT_EQ(err.text(), "");
  warn_experimental_cipher(100);
  warn_experimental_cipher(105);
  std::string text = err.release();
  EXPECT_NE(text.find("WARNING: using experimental cipher algorithm"), std::string::npos);
  // Searching again from one character past the first hit must find nothing, which means exactly
  // one warning.
  EXPECT_EQ(text.find("WARNING", text.find("WARNING") + 1), std::string::npos);
}

}  // namespace
}  // namespace ovk
