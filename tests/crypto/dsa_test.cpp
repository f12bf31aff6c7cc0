// DSA: key generation with 160-bit and larger q, the range checks of
// verification, hashes longer than q, the size assertions, and keys and
// values from outside that must give errors.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "crypto/dsa.h"
#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "runtime/errors.h"
#include "tests/support/capture.h"
#include "tests/support/mpi_array.h"
#include "tests/support/mpi_values.h"
#include "tests/support/secure_pool.h"
#include "tests/support/subprocess.h"
#include "tests/support/vectors.h"

namespace ovk {
namespace {

using test::factor_count;
using test::free_factor_list;
using test::mpi_array;
using test::mpi_from_text;
using test::mpi_to_text;

// The tests share one key, held in slots p, q, g, y, x. A test that needs a damaged key builds its
// own array from the shared pointers and changes that, so the list constructor has to copy the
// values: a change reaching the shared key would spoil the tests that run later.
class DsaTest : public test::secure_pool_test {
 protected:
  void TearDown() override {
    // CompositeSubgroupOrdersFailCleanly leaves a chosen k set. It is cleared after each test, so
    // that no later signature is made with it.
    pubkey_test_set_k(nullptr);
    secure_pool_test::TearDown();
  }

  // The published key of RFC 6979 (A.2.1) for the tests that only need some
  // valid key: generating one would cost more than the tests themselves.
  static void SetUpTestSuite() {
    std::map<std::string, std::string> f;
    for (const auto& c : test::read_vec_file(test::data_path("pubkey/dsa_rfc6979.vec"))) {
      // Fields are gathered over successive cases until X turns up, so the key may be spread over
      // several records. emplace keeps the first value of a repeated name, and a name that never
      // appears makes f.at throw.
      for (const auto& [k, v] : c.fields) f.emplace(k, v);
      if (f.count("X")) break;
    }
    const char* names[] = {"P", "Q", "G"};
    for (size_t i = 0; i < 3; i++) shared.reset(i, mpi_from_text(f.at(names[i])).release());
    shared.reset(4, mpi_from_text(f.at("X")).release());
    // y is not read from the file but computed as g^x mod p. That needs x in slot 4 first, and an
    // allocated number in slot 3 to receive the result.
    shared.reset(3, mpi_alloc(0));
    ASSERT_EQ(mpi_pow_mod(shared[3], shared[2], shared[4], shared[0]), 0);
  }
  static void TearDownTestSuite() { shared.clear(); }
  static mpi_array shared;
};
mpi_array DsaTest::shared(5);

// Checks the algebra of a generated key from its five numbers alone. A failed ASSERT leaves only
// this helper, and the calling test goes on.
void expect_structure(mpi** key, unsigned pbits, unsigned qbits) {
  mpi *p = key[0], *q = key[1], *g = key[2], *y = key[3], *x = key[4];
  EXPECT_EQ(mpi_bit_length(p), pbits);
  EXPECT_EQ(mpi_bit_length(q), qbits);
  mpi_ptr t(mpi_alloc(0));
  // t holds p - 1 for the next two checks, evenness and divisibility by q, and is then reused for
  // the powers.
  mpi_sub_ui(t.get(), p, 1);
  EXPECT_EQ(mpi_mod_ui(nullptr, t.get(), 2), 0u);
  mpi_ptr rem(mpi_alloc(0));
  mpi_mod(rem.get(), t.get(), q);
  EXPECT_EQ(mpi_to_text(rem), "0x0") << "q divides p - 1";
  // g^q = 1 means that the order of g divides q. For a prime q that leaves 1 or q, and the check
  // below that g is above 1 rules out the trivial case.
  ASSERT_EQ(mpi_pow_mod(t.get(), g, q, p), 0);
  EXPECT_EQ(mpi_to_text(t), "0x1") << "g has order q";
  EXPECT_GT(mpi_cmp_ui(g, 1), 0);
  ASSERT_EQ(mpi_pow_mod(t.get(), g, x, p), 0);
  EXPECT_EQ(mpi_cmp(t.get(), y), 0);
  EXPECT_LT(mpi_cmp(x, q), 0);
  EXPECT_GT(mpi_cmp_ui(x, 0), 0);
  // The secret exponent must carry the secure flag; the four public numbers are not checked for
  // it.
  EXPECT_TRUE(mpi_get_flags(x) & MPI_FLAG_SECURE);
}

TEST_F(DsaTest, GeneratedKeysHaveTheirSubgroup) {
  mpi_array key(5);
  mpi** factors = nullptr;
  ASSERT_EQ(dsa_generate(PUBKEY_ALGO_DSA, 1024, key.get(), &factors), 0);
  expect_structure(key.get(), 1024, 160);
  ASSERT_GE(factor_count(factors), 1u);
  EXPECT_EQ(mpi_cmp(factors[0], key[1]), 0) << "the list starts with q";
  // The factor list belongs to the caller and is freed here, before the second generation stores a
  // new list in the same pointer.
  free_factor_list(factors);
  EXPECT_EQ(dsa_check_secret_key(PUBKEY_ALGO_DSA, key.get()), 0);
  EXPECT_EQ(dsa_get_nbits(PUBKEY_ALGO_DSA, key.get()), 1024u);

  mpi_array key2(5);
  ASSERT_EQ(dsa2_generate(PUBKEY_ALGO_DSA, 1024, 192, key2.get(), &factors), 0);
  expect_structure(key2.get(), 1024, 192);
  free_factor_list(factors);
  // This hash has 248 bits, more than the 192 of q, so the round trip also covers a hash that does
  // not fit the new subgroup size.
  mpi_ptr hash(mpi_from_text("0xFEDCBA9876543210FEDCBA9876543210FEDCBA9876543210FEDCBA98765432"));
  mpi_array sig(2);
  ASSERT_EQ(dsa_sign(PUBKEY_ALGO_DSA, sig.get(), hash.get(), key2.get()), 0);
  EXPECT_EQ(dsa_verify(PUBKEY_ALGO_DSA, hash.get(), sig.get(), key2.get()), 0);
}

TEST_F(DsaTest, SignaturesOutsideTheRangeAreBad) {
  mpi* q = shared[1];
  mpi_ptr hash(mpi_from_text("0x1234"));
  mpi_array sig(2);
  ASSERT_EQ(dsa_sign(PUBKEY_ALGO_DSA, sig.get(), hash.get(), shared.get()), 0);
  // The untouched signature must verify first; otherwise the refusals below would prove nothing
  // about the altered value.
  ASSERT_EQ(dsa_verify(PUBKEY_ALGO_DSA, hash.get(), sig.get(), shared.get()), 0);
  for (size_t which = 0; which < 2; which++) {
    for (int variant = 0; variant < 3; variant++) {
      // Each variant starts from a fresh pair, so that exactly one number is wrong at a time.
      mpi_array bad({sig[0], sig[1]});
      if (variant == 0) mpi_set_ui(bad[which], 0);
      if (variant == 1) mpi_set(bad[which], q);
      // s + q has the same inverse modulo q as s, so the arithmetic would accept it and only the
      // range check can refuse it.
      if (variant == 2) mpi_add(bad[which], bad[which], q);  // same value mod q
      EXPECT_EQ(dsa_verify(PUBKEY_ALGO_DSA, hash.get(), bad.get(), shared.get()),
                ERR_BAD_SIGNATURE)
          << which << "/" << variant;
    }
  }
}

// A toy key (p = 11, q = 5, g = 3, y = 3^2) is small enough to pick values
// that the arithmetic alone would take as good: r = 0 with 3^3 mod 11 = 5,
// and values of s that are right modulo q; only the range check refuses
// them. The other values outside 0 < r, s < q are there for completeness.
TEST_F(DsaTest, RangeCheckDecidesBeforeTheArithmetic) {
  // Four slots are enough, because verification does not need x.
  mpi_array key(4);
  const char* toy[] = {"11", "5", "3", "9"};
  for (size_t i = 0; i < 4; i++) key.reset(i, mpi_from_text(toy[i]).release());
  struct row {
    const char *r, *s, *hash;
    int rc;
  };
  // The good row traced: the inverse of s = 2 modulo 5 is 3, so u1 = 1 * 3 = 3 and u2 = 3 * 3 mod
  // 5 = 4. Then 3^3 * 9^4 mod 11 = 5 * 5 mod 11 = 3, which equals r. In the last rows r = 8 and r
  // = -2 are both 3 modulo 5.
  const row rows[] = {
      {"3", "2", "1", 0},  // k = 1, x = 2: a good signature
      {"0", "1", "3", ERR_BAD_SIGNATURE},  // v = 3^3 mod 11 mod 5 = 0 = r
      {"3", "7", "1", ERR_BAD_SIGNATURE},  // s > q, s = 2 mod q
      {"3", "-3", "1", ERR_BAD_SIGNATURE},  // s < 0, s = 2 mod q
      {"3", "0", "1", ERR_BAD_SIGNATURE},   {"3", "5", "1", ERR_BAD_SIGNATURE},
      {"5", "2", "1", ERR_BAD_SIGNATURE},   {"8", "2", "1", ERR_BAD_SIGNATURE},
      {"-2", "2", "1", ERR_BAD_SIGNATURE},
  };
  for (const row& r : rows) {
    mpi_array sig(2);
    sig.reset(0, mpi_from_text(r.r).release());
    sig.reset(1, mpi_from_text(r.s).release());
    mpi_ptr hash(mpi_from_text(r.hash));
    EXPECT_EQ(dsa_verify(PUBKEY_ALGO_DSA, hash.get(), sig.get(), key.get()), r.rc)
        << "r=" << r.r << " s=" << r.s;
  }
}

TEST_F(DsaTest, HashesLongerThanQEnterModuloQ) {
  mpi* q = shared[1];
  mpi_ptr hash(mpi_from_text("0xA9993E364706816ABA3E25717850C26C9CD0D89D0123456789ABCDEF01234567"));
  ASSERT_GT(mpi_bit_length(hash.get()), mpi_bit_length(q));
  mpi_array sig(2);
  ASSERT_EQ(dsa_sign(PUBKEY_ALGO_DSA, sig.get(), hash.get(), shared.get()), 0);
  EXPECT_EQ(dsa_verify(PUBKEY_ALGO_DSA, hash.get(), sig.get(), shared.get()), 0);
  mpi_ptr reduced(mpi_alloc(0));
  mpi_mod(reduced.get(), hash.get(), q);
  // The same signature must hold for the hash reduced modulo q. Code that cut the hash to its
  // leading bits in both signing and verifying would pass the check above but fail here.
  EXPECT_EQ(dsa_verify(PUBKEY_ALGO_DSA, reduced.get(), sig.get(), shared.get()), 0);
  mpi_add_ui(reduced.get(), reduced.get(), 1);
  EXPECT_EQ(dsa_verify(PUBKEY_ALGO_DSA, reduced.get(), sig.get(), shared.get()),
            ERR_BAD_SIGNATURE);
}

TEST_F(DsaTest, SizePreconditionsAreInternalErrors) {
  struct row {
    unsigned nbits, qbits;  // qbits 0: dsa_generate
    bool factors;
    const char* text;
  };
  // Each row breaks one condition: 152 is a multiple of 8 but below 160, while 164 is large enough
  // but leaves 4 modulo 8.
  const row rows[] = {{511, 0, true, "nbits >= 512"},
                      {1024, 0, false, "retfactors"},
                      {511, 160, true, "nbits >= 512"},
                      {1024, 152, true, "qbits >= 160"},
                      {1024, 164, true, "qbits %8 == 0"}};
  for (const auto& r : rows) {
    // A broken precondition ends the process by a signal, so each call runs in a child. A call
    // that merely returned an error would leave the signal at 0 and fail the test.
    test::child_result c = test::run_in_child([&] {
      mpi_array key(5);
      mpi** factors = nullptr;
      mpi*** list = r.factors ? &factors : nullptr;
      int rc = r.qbits ? dsa2_generate(PUBKEY_ALGO_DSA, r.nbits, r.qbits, key.get(), list)
                       : dsa_generate(PUBKEY_ALGO_DSA, r.nbits, key.get(), list);
      static_cast<void>(rc);
    });
    EXPECT_NE(c.signal, 0) << r.text;
    EXPECT_NE(c.err.find(r.text), std::string::npos) << c.err;
  }
}

TEST_F(DsaTest, MalformedKeysAndValuesGiveErrors) {
  mpi_ptr hash(mpi_from_text("0x1234"));
  mpi_array sig(2);
  ASSERT_EQ(dsa_sign(PUBKEY_ALGO_DSA, sig.get(), hash.get(), shared.get()), 0);
  struct row {
    size_t index;
    const char* value;  // NULL: missing
    int public_rc, secret_rc;
  };
  // A missing x does not disturb verification, hence the 0 in its row. For p or q of 0 or 1 the
  // code depends on the operation: signing and the secret-key check blame the secret key,
  // verification the public one.
  const row rows[] = {
      {0, nullptr, ERR_BAD_MPI, ERR_BAD_MPI},
      {1, nullptr, ERR_BAD_MPI, ERR_BAD_MPI},
      {2, nullptr, ERR_BAD_MPI, ERR_BAD_MPI},
      {3, nullptr, ERR_BAD_MPI, ERR_BAD_MPI},
      {4, nullptr, 0, ERR_BAD_MPI},
      {0, "0", ERR_BAD_PUBLIC_KEY, ERR_BAD_SECRET_KEY},
      {0, "1", ERR_BAD_PUBLIC_KEY, ERR_BAD_SECRET_KEY},
      {1, "0", ERR_BAD_PUBLIC_KEY, ERR_BAD_SECRET_KEY},
      {1, "1", ERR_BAD_PUBLIC_KEY, ERR_BAD_SECRET_KEY},
  };
  for (const auto& r : rows) {
    mpi_array key({shared[0], shared[1], shared[2], shared[3], shared[4]});
    key.reset(r.index, r.value ? mpi_from_text(r.value).release() : nullptr);
    std::string what = std::to_string(r.index) + "=" + (r.value ? r.value : "missing");
    EXPECT_EQ(dsa_verify(PUBKEY_ALGO_DSA, hash.get(), sig.get(), key.get()), r.public_rc)
        << what;
    mpi_array out(2);
    EXPECT_EQ(dsa_sign(PUBKEY_ALGO_DSA, out.get(), hash.get(), key.get()), r.secret_rc) << what;
    // A refused signing must leave the output slot empty, with no partial result for the caller to
    // free.
    EXPECT_EQ(out[0], nullptr);
    EXPECT_EQ(dsa_check_secret_key(PUBKEY_ALGO_DSA, key.get()), r.secret_rc) << what;
  }
  mpi_array out(2), half({sig[0]});
  EXPECT_EQ(dsa_sign(PUBKEY_ALGO_DSA, out.get(), nullptr, shared.get()), ERR_BAD_MPI);
  EXPECT_EQ(dsa_verify(PUBKEY_ALGO_DSA, nullptr, sig.get(), shared.get()), ERR_BAD_MPI);
  EXPECT_EQ(dsa_verify(PUBKEY_ALGO_DSA, hash.get(), half.get(), shared.get()), ERR_BAD_MPI);
  EXPECT_EQ(dsa_verify(PUBKEY_ALGO_DSA, hash.get(), nullptr, shared.get()), ERR_BAD_MPI);
  // A wrong y is caught by the secret-key check.
  mpi_array wrong({shared[0], shared[1], shared[2], shared[3], shared[4]});
  // All five numbers are still present; only the relation y = g^x mod p is broken.
  mpi_add_ui(wrong[3], wrong[3], 1);
  EXPECT_EQ(dsa_check_secret_key(PUBKEY_ALGO_DSA, wrong.get()), ERR_BAD_SECRET_KEY);
  // Other ids.
  EXPECT_EQ(dsa_sign(PUBKEY_ALGO_RSA, out.get(), hash.get(), shared.get()),
            ERR_UNKNOWN_PUBKEY_ALGORITHM);
  EXPECT_EQ(dsa_verify(PUBKEY_ALGO_ELG_E, hash.get(), sig.get(), shared.get()),
            ERR_UNKNOWN_PUBKEY_ALGORITHM);
  // The size query returns a bit count and has no room for an error code, so a foreign id gives 0.
  EXPECT_EQ(dsa_get_nbits(PUBKEY_ALGO_RSA, shared.get()), 0u);
}

TEST_F(DsaTest, CompositeSubgroupOrdersFailCleanly) {
  // q = 15 is not prime: an s or a k sharing its factor has no inverse.
  mpi_array key({shared[0], mpi_from_text("15").get(), shared[2], shared[3],
                 mpi_from_text("7").get()});
  mpi_ptr hash(mpi_from_text("4"));
  // s = 3 shares the factor 3 with q = 15, so verification finds no inverse and must report a bad
  // signature.
  mpi_array sig({mpi_from_text("1").get(), mpi_from_text("3").get()});
  EXPECT_EQ(dsa_verify(PUBKEY_ALGO_DSA, hash.get(), sig.get(), key.get()), ERR_BAD_SIGNATURE);
  mpi_ptr k(mpi_from_text("5"));
  // k = 5 shares the factor 5 with q. It is forced, since a random k would hit such a value only
  // sometimes.
  pubkey_test_set_k(k.get());
  mpi_array out(2);
  EXPECT_EQ(dsa_sign(PUBKEY_ALGO_DSA, out.get(), hash.get(), key.get()), ERR_BAD_SECRET_KEY);
  // With q = 2 every k is 1: signing ends.
  mpi_array tiny({shared[0], mpi_from_text("2").get(), shared[2], shared[3],
                  mpi_from_text("1").get()});
  // The hash 4 is 0 modulo 2 and x is 1, so with k = 1 s equals r modulo 2, and an odd g makes
  // both 1. Only the return code is checked, not the signature.
  EXPECT_EQ(dsa_sign(PUBKEY_ALGO_DSA, out.get(), hash.get(), tiny.get()), 0);
}

}  // namespace
}  // namespace ovk
