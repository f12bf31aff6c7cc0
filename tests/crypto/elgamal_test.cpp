// Elgamal: the exponent-size table, the sizes of a 1024-bit key, the same
// values through ids 16 and 20, and keys and values from outside that must
// give errors instead of hanging or ending the program.
#include <gtest/gtest.h>

#include <string>

#include "crypto/elgamal.h"
#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "runtime/errors.h"
#include "tests/support/capture.h"
#include "tests/support/mpi_array.h"
#include "tests/support/mpi_values.h"
#include "tests/support/secure_pool.h"

namespace ovk {
namespace {

using test::fd_capture;
using test::free_factor_list;
using test::mpi_array;
using test::mpi_from_text;
using test::mpi_to_text;

// TearDown clears the debug flag and the fixed k before the base class takes down its own state. A
// failed ASSERT leaves a test body early, so a reset written at the end of a test might never run
// and the next test would inherit both settings.
class ElgamalTest : public test::secure_pool_test {
 protected:
  void TearDown() override {
    crypto_debug_flag = 0;
    pubkey_test_set_k(nullptr);
    secure_pool_test::TearDown();
  }
};

// {p, g, y, x} with y = g^x mod p.
void make_key(mpi_array& key, mpi* p, const char* g, const char* x) {
  // The key gets its own copy, so the caller's p stays usable after the key is gone.
  key.reset(0, mpi_copy(p));
  key.reset(1, mpi_from_text(g).release());
  // The second argument puts x into a secure record; p, g and y are plain.
  key.reset(3, mpi_from_text(x, true).release());
  // Slot 2 is filled last because y is computed from the other three slots.
  key.reset(2, mpi_alloc(0));
  // A failed ASSERT only leaves this helper; the calling test goes on with the key as it stands.
  ASSERT_EQ(mpi_pow_mod(key[2], key[1], key[3], key[0]), 0);
}

TEST(ElgamalTable, SubgroupSizes) {
  // Each row is a size of p and the expected subgroup size. The pairs 512/513 and 2048/2049 sit on
  // both sides of a step: one bit more already takes the next value. Above 5120 the expected
  // values follow n / 8 + 200 in integer division: 5121 gives 640 + 200 = 840, and 8192 gives 1024
  // + 200 = 1224.
  const unsigned rows[][2] = {{0, 119},    {512, 119},  {513, 145},  {1024, 165}, {2048, 225},
                              {2049, 237}, {4097, 313}, {5120, 335}, {5121, 840}, {8192, 1224}};
  for (const auto& r : rows) EXPECT_EQ(elg_subgroup_bits(r[0]), r[1]) << r[0];
}

TEST_F(ElgamalTest, ExponentSizesOfA1024BitKey) {
  mpi_array key(4);
  mpi** factors = nullptr;
  // The sizes of x and k can't be read from the results, so the debug log on stderr is captured
  // and searched for them.
  crypto_debug_flag = 1;
  fd_capture err(2);
  ASSERT_EQ(elg_generate(PUBKEY_ALGO_ELG_E, 1024, key.get(), &factors), 0);
  mpi_ptr m(mpi_from_text("0x1234"));
  mpi_array enc(2);
  ASSERT_EQ(elg_encrypt(PUBKEY_ALGO_ELG_E, enc.get(), m.get(), key.get()), 0);
  std::string log = err.release();
  crypto_debug_flag = 0;
  // qbits 165 rounded up to 166: x of 166 * 3 / 2 bits; k of 165 * 3 / 2.
  EXPECT_NE(log.find("gen prime: pbits=1024 qbits=166 "), std::string::npos);
  // x is sized from the rounded 166: 166 * 3 / 2 = 249.
  EXPECT_NE(log.find("choosing a random x of size 249"), std::string::npos);
  // k is sized from the table value itself: 165 * 3 / 2 = 247 in integer division. Starting from
  // 166 would give 249.
  EXPECT_NE(log.find("choosing a random k of 247 bits"), std::string::npos);
  EXPECT_NE(log.find("elg  y= "), std::string::npos);
  // The "0x" is cut off so that x would also be found if it were logged as bare digits.
  EXPECT_EQ(log.find(mpi_to_text(key[3]).substr(2)), std::string::npos) << "x in the log";

  EXPECT_EQ(elg_get_nbits(PUBKEY_ALGO_ELG_E, key.get()), 1024u);
  EXPECT_LE(mpi_bit_length(key[3]), 250u);
  EXPECT_TRUE(mpi_get_flags(key[3]) & MPI_FLAG_SECURE);
  EXPECT_EQ(elg_check_secret_key(PUBKEY_ALGO_ELG_E, key.get()), 0);
  // Every factor of p - 1 has at least qbits bits.
  ASSERT_GE(test::factor_count(factors), 1u);
  // The list ends with a null pointer. The count above makes sure it isn't empty, or this loop
  // would pass without checking anything.
  for (mpi** f = factors; *f; f++) EXPECT_GE(mpi_bit_length(*f), 166u);
  free_factor_list(factors);

  mpi* plain = nullptr;
  ASSERT_EQ(elg_decrypt(PUBKEY_ALGO_ELG_E, &plain, enc.get(), key.get()), 0);
  // The decrypted value belongs to the caller; this takes it over only after the call has
  // succeeded.
  mpi_ptr owned(plain);
  EXPECT_EQ(mpi_to_text(plain), "0x1234");
  // With y one too large, y = g^x no longer holds. This comes last because it spoils the key for
  // further use.
  mpi_add_ui(key[2], key[2], 1);
  EXPECT_EQ(elg_check_secret_key(PUBKEY_ALGO_ELG_E, key.get()), ERR_BAD_SECRET_KEY);
}

TEST_F(ElgamalTest, OldIdGivesTheSameValues) {
  mpi_ptr p(gen_prime(256, 0, RANDOM_LEVEL_WEAK));
  mpi_array key(4);
  make_key(key, p.get(), "3", "0x123456789");
  mpi_ptr m(mpi_from_text("0xBEEF")), k(mpi_from_text("0x1234567"));
  mpi_array a(2), b(2);
  pubkey_test_set_k(k.get());
  ASSERT_EQ(pubkey_encrypt(PUBKEY_ALGO_ELG_E, a.get(), m.get(), key.get()), 0);
  // k is set again so that both calls use the same one, whether or not the first call used it up.
  pubkey_test_set_k(k.get());
  // The elg_ functions refuse this id, as the last test shows; the pubkey_ layer is what accepts
  // it.
  ASSERT_EQ(pubkey_encrypt(PUBKEY_ALGO_ELG, b.get(), m.get(), key.get()), 0);
  EXPECT_EQ(mpi_to_text(a[0]), mpi_to_text(b[0]));
  EXPECT_EQ(mpi_to_text(a[1]), mpi_to_text(b[1]));
  mpi_ptr expect(mpi_alloc(0));
  // Recomputing g^k mod p shows that the fixed k was really used, not just that the two results
  // agree.
  ASSERT_EQ(mpi_pow_mod(expect.get(), key[1], k.get(), p.get()), 0);
  EXPECT_EQ(mpi_to_text(a[0]), mpi_to_text(expect));
}

TEST_F(ElgamalTest, PrimesTooShortForTheExponentAreRefused) {
  // k needs 178 bits at the smallest table size, so p must have 179.
  mpi_ptr m(mpi_from_text("5"));
  // The table gives 119 bits for the smallest sizes, and 119 * 3 / 2 = 178 is the length of k.
  for (const char* p : {"0", "1", "2", "3", "0x200000000000000000000000000000000000000000001"}) {
    mpi_array key(4);
    key.reset(0, mpi_from_text(p).release());
    key.reset(1, mpi_from_text("2").release());
    key.reset(2, mpi_from_text("2").release());
    mpi_array enc(2);
    EXPECT_EQ(elg_encrypt(PUBKEY_ALGO_ELG_E, enc.get(), m.get(), key.get()), ERR_BAD_PUBLIC_KEY)
        << p;
    // A refused call leaves the result slots empty, so there is nothing to free.
    EXPECT_EQ(enc[0], nullptr);
  }
  // One prime of exactly the shortest accepted length must work all the way through encryption and
  // decryption.
  mpi_ptr p(gen_prime(179, 0, RANDOM_LEVEL_WEAK));
  mpi_array key(4);
  make_key(key, p.get(), "2", "0xABCDEF");
  mpi_array enc(2);
  ASSERT_EQ(elg_encrypt(PUBKEY_ALGO_ELG_E, enc.get(), m.get(), key.get()), 0);
  mpi* plain = nullptr;
  ASSERT_EQ(elg_decrypt(PUBKEY_ALGO_ELG_E, &plain, enc.get(), key.get()), 0);
  mpi_ptr owned(plain);
  EXPECT_EQ(mpi_to_text(plain), "0x5");
}

TEST_F(ElgamalTest, SizesWithoutRoomForAFactorAreRefused) {
  // 200 bits with a 120-bit subgroup leave no room for a pool factor.
  mpi_array key(4);
  mpi** factors = nullptr;
  EXPECT_EQ(elg_generate(PUBKEY_ALGO_ELG_E, 200, key.get(), &factors), ERR_INVALID_ARGUMENT);
  // A refused size must leave both outputs, the factor list and the key, as they were.
  EXPECT_EQ(factors, nullptr);
  EXPECT_EQ(key[0], nullptr);
}

TEST_F(ElgamalTest, ValuesWithoutInverseAreRefused) {
  mpi_ptr p(gen_prime(256, 0, RANDOM_LEVEL_WEAK));
  mpi_array key(4);
  make_key(key, p.get(), "2", "0x1234567");
  mpi_ptr two_p(mpi_alloc(0));
  mpi_mul_ui(two_p.get(), p.get(), 2);
  mpi_ptr zero(mpi_from_text("0"));
  // a = 0, p and 2p make a^x mod p zero.
  for (const mpi* a : {zero.get(), p.get(), two_p.get()}) {
    mpi_ptr b(mpi_from_text("7"));
    mpi_array data({a, b.get()});
    mpi* plain = nullptr;
    EXPECT_EQ(elg_decrypt(PUBKEY_ALGO_ELG_E, &plain, data.get(), key.get()), ERR_BAD_MPI);
    EXPECT_EQ(plain, nullptr);
  }
  // A p that is not prime: an a sharing its factor 3 gives a nonzero a^x
  // without inverse.
  mpi_array bad(4);
  mpi_ptr composite(mpi_alloc(0));
  // 3^x mod 3p is a multiple of 3, since 3 divides the modulus, and it isn't zero, since p divides
  // no power of 3. Testing a^x for zero alone would therefore miss this case.
  mpi_mul_ui(composite.get(), p.get(), 3);
  make_key(bad, composite.get(), "2", "0x10001");
  mpi_array data({mpi_from_text("3").get(), mpi_from_text("7").get()});
  mpi* plain = nullptr;
  EXPECT_EQ(elg_decrypt(PUBKEY_ALGO_ELG_E, &plain, data.get(), bad.get()), ERR_BAD_MPI);
}

TEST_F(ElgamalTest, MissingAndMalformedMpis) {
  mpi_ptr p(gen_prime(256, 0, RANDOM_LEVEL_WEAK));
  mpi_ptr m(mpi_from_text("5"));
  for (size_t missing = 0; missing < 4; missing++) {
    mpi_array key(4);
    make_key(key, p.get(), "2", "0x1234567");
    // One slot at a time is emptied, in the order p, g, y, x, while the other three stay valid.
    key.reset(missing, nullptr);
    mpi_array enc(2), data({m.get(), m.get()});
    mpi* plain = nullptr;
    // Encryption needs only the public part, so a missing x is no error.
    EXPECT_EQ(elg_encrypt(PUBKEY_ALGO_ELG_E, enc.get(), m.get(), key.get()),
              missing == 3 ? 0 : ERR_BAD_MPI)
        << missing;
    // Decryption and the secret-key check ask for all four values, including g and y.
    EXPECT_EQ(elg_decrypt(PUBKEY_ALGO_ELG_E, &plain, data.get(), key.get()), ERR_BAD_MPI);
    EXPECT_EQ(elg_check_secret_key(PUBKEY_ALGO_ELG_E, key.get()), ERR_BAD_MPI);
  }
  for (const char* value : {"0", "1"}) {
    mpi_array key(4);
    make_key(key, p.get(), "2", "0x1234567");
    // p is replaced after make_key, which needs a real modulus to compute y. The value is present
    // but unusable, hence a different error from the one for a missing value.
    key.reset(0, mpi_from_text(value).release());
    mpi_array data({m.get(), m.get()});
    mpi* plain = nullptr;
    EXPECT_EQ(elg_decrypt(PUBKEY_ALGO_ELG_E, &plain, data.get(), key.get()), ERR_BAD_SECRET_KEY);
    EXPECT_EQ(elg_check_secret_key(PUBKEY_ALGO_ELG_E, key.get()), ERR_BAD_SECRET_KEY);
  }
  // half holds only the first of the two encrypted values.
  mpi_array key(4), enc(2), half({m.get()});
  make_key(key, p.get(), "2", "0x1234567");
  mpi* plain = nullptr;
  EXPECT_EQ(elg_encrypt(PUBKEY_ALGO_ELG_E, enc.get(), nullptr, key.get()), ERR_BAD_MPI);
  EXPECT_EQ(elg_decrypt(PUBKEY_ALGO_ELG_E, &plain, half.get(), key.get()), ERR_BAD_MPI);
  EXPECT_EQ(elg_decrypt(PUBKEY_ALGO_ELG_E, &plain, nullptr, key.get()), ERR_BAD_MPI);
  // Other ids.
  EXPECT_EQ(elg_encrypt(PUBKEY_ALGO_ELG, enc.get(), m.get(), key.get()),
            ERR_UNKNOWN_PUBKEY_ALGORITHM);
  EXPECT_EQ(elg_check_secret_key(PUBKEY_ALGO_RSA, key.get()), ERR_UNKNOWN_PUBKEY_ALGORITHM);
  EXPECT_EQ(elg_generate(PUBKEY_ALGO_DSA, 512, key.get(), nullptr), ERR_UNKNOWN_PUBKEY_ALGORITHM);
  // This function returns a size and no error code, so an unknown id is reported as 0.
  EXPECT_EQ(elg_get_nbits(PUBKEY_ALGO_ELG, key.get()), 0u);
}

}  // namespace
}  // namespace ovk
