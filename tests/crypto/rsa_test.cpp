// RSA: the small worked key, the secret operation by CRT against the plain
// power, key generation and its sizes, and keys and values from outside
// that must give errors.
#include <gtest/gtest.h>

#include <string>

#include "crypto/pubkey.h"
#include "crypto/rsa.h"
#include "runtime/errors.h"
#include "tests/support/mpi_array.h"
#include "tests/support/mpi_values.h"
#include "tests/support/secure_pool.h"

namespace ovk {
namespace {

using test::factor_count;
using test::free_factor_list;
using test::mpi_array;
using test::mpi_from_text;
using test::mpi_to_text;

// The fixture adds nothing to secure_pool_test. Tests on the 3233 key use numbers that can be
// checked by hand, while tests on generated keys recompute the expected relations with plain mpi
// arithmetic.
class RsaTest : public test::secure_pool_test {};

// {n, e, d, p, q, u} from text.
void make_key(mpi_array& key, const char* n, const char* e, const char* d, const char* p,
              const char* q, const char* u) {
  // The slot order here is the one every test indexes by: 0 is n, 1 is e, 2 is d, 3 is p, 4 is q
  // and 5 is u. The array passed in needs six slots, and each slot takes over the released value.
  const char* text[] = {n, e, d, p, q, u};
  for (size_t i = 0; i < 6; i++) key.reset(i, mpi_from_text(text[i]).release());
}

// The reference result: one modular power with the full exponent, using neither p, q nor u. It
// checks with EXPECT because gtest's ASSERT macros only work in functions returning void.
std::string power(const mpi* base, const mpi* exp, const mpi* mod) {
  mpi_ptr r(mpi_alloc(0));
  EXPECT_EQ(mpi_pow_mod(r.get(), base, exp, mod), 0);
  return mpi_to_text(r);
}

TEST_F(RsaTest, WorkedSmallKey) {
  // p = 53, q = 61, e = 65537: d = 65537^-1 mod lcm(52, 60) = 413, u = 38.
  mpi_array key(6);
  // The numbers fit together as 53 * 61 = 3233, 53 * 38 = 2014 = 33 * 61 + 1, and 65537 * 413 = 1
  // mod 780, since 65537 mod 780 is 17 and 17 * 413 = 7021 = 9 * 780 + 1.
  make_key(key, "3233", "65537", "413", "53", "61", "38");
  EXPECT_EQ(rsa_check_secret_key(PUBKEY_ALGO_RSA, key.get()), 0);
  mpi_ptr m(mpi_from_text("65"));
  mpi_array sig(1);
  ASSERT_EQ(rsa_sign(PUBKEY_ALGO_RSA, sig.get(), m.get(), key.get()), 0);
  EXPECT_EQ(mpi_to_text(sig[0]), power(m.get(), key[2], key[0]));
  EXPECT_EQ(rsa_verify(PUBKEY_ALGO_RSA, m.get(), sig.get(), key.get()), 0);
  mpi_array enc(1);
  // Encrypting the signature applies the public exponent to it, which undoes the secret one and
  // must bring back 65, printed in hex as 0x41.
  ASSERT_EQ(rsa_encrypt(PUBKEY_ALGO_RSA, enc.get(), sig[0], key.get()), 0);
  EXPECT_EQ(mpi_to_text(enc[0]), "0x41");
  EXPECT_EQ(rsa_get_nbits(PUBKEY_ALGO_RSA, key.get()), 12u);
}

TEST_F(RsaTest, CrtAgreesWithThePlainPower) {
  mpi_array key(6);
  mpi** factors = nullptr;
  ASSERT_EQ(rsa_generate(PUBKEY_ALGO_RSA, 512, key.get(), &factors), 0);
  free_factor_list(factors);
  mpi* n = key[0];
  mpi* p = key[3];
  mpi* q = key[4];
  // Multiples of p or q (where one half of the CRT sees zero), the ends of
  // the range and an ordinary value.
  mpi_ptr v[8];
  for (auto& x : v) x.reset(mpi_alloc(0));
  // p and 2p are zero modulo p, while q, 3q and n - q are zero modulo q. The value 0 is zero in
  // both halves and n - 1 is -1 in both. With the small key n - q would be 3233 - 61 = 3172 = 52 *
  // 61.
  mpi_set(v[0].get(), p);
  mpi_mul_ui(v[1].get(), p, 2);
  mpi_set(v[2].get(), q);
  mpi_mul_ui(v[3].get(), q, 3);
  mpi_sub(v[4].get(), n, q);  // (p - 1) q
  mpi_sub_ui(v[5].get(), n, 1);
  mpi_set_ui(v[6].get(), 0);
  mpi_set_ui(v[7].get(), 0x12345678);
  for (auto& x : v) {
    mpi_array data({x.get()});
    mpi* out = nullptr;
    ASSERT_EQ(rsa_decrypt(PUBKEY_ALGO_RSA, &out, data.get(), key.get()), 0);
    // Ownership of the result passes to this pointer at once, so it is freed on each round; out
    // stays usable as a plain view of it.
    mpi_ptr owned(out);
    EXPECT_EQ(mpi_to_text(out), power(x.get(), key[2], n)) << mpi_to_text(x);
    EXPECT_TRUE(mpi_get_flags(out) & MPI_FLAG_SECURE);
  }
}

TEST_F(RsaTest, SignatureValueIsNotRangeChecked) {
  mpi_array key(6);
  make_key(key, "3233", "65537", "413", "53", "61", "38");
  mpi_ptr m(mpi_from_text("1000"));
  mpi_array sig(1);
  ASSERT_EQ(rsa_sign(PUBKEY_ALGO_RSA_S, sig.get(), m.get(), key.get()), 0);
  // sig + n is congruent to sig modulo n, so raising it to e gives the same 1000 and verification
  // must still succeed. A range check added to rsa_verify would make this test fail.
  mpi_add(sig[0], sig[0], key[0]);
  EXPECT_EQ(rsa_verify(PUBKEY_ALGO_RSA_S, m.get(), sig.get(), key.get()), 0);
}

// A digest equal to sig^e in its lowest limb (or in its low limbs) but not
// above is a bad signature: verification compares the whole value.
TEST_F(RsaTest, VerificationComparesEveryLimb) {
  // Verification needs only n and e, so two slots are enough. No secret key is needed either: the
  // signature is chosen first and the matching h is computed from it as sig^e mod n.
  mpi_array key(2);
  const char* n = "0xC8F1D3A0B6E2947F5D1C3B8A9E0F7264D5B3A1C9E8F70615243B5A6978D0E1F3";
  key.reset(0, mpi_from_text(n).release());
  key.reset(1, mpi_from_text("65537").release());
  mpi_array sig(1);
  sig.reset(0, mpi_from_text("0x1234567890ABCDEF1234567890ABCDEF1234567890ABCDEF").release());
  mpi_ptr h(mpi_from_text(power(sig[0], key[1], key[0])));
  ASSERT_GT(mpi_bit_length(h.get()), 192u) << "h must fill several limbs";
  EXPECT_EQ(rsa_verify(PUBKEY_ALGO_RSA_S, h.get(), sig.get(), key.get()), 0);
  // The first delta changes the lowest bits of h. The others leave its low 64 bits alone and
  // change it only higher up, so a comparison that stopped after the lowest limb would accept
  // them.
  for (const char* delta : {"1", "0x10000000000000000", "0x100000000000000000000000000000000",
                            "-0x1000000000000000000000000000000000000000000000000"}) {
    mpi_ptr bad(mpi_from_text(delta));
    mpi_add(bad.get(), bad.get(), h.get());
    EXPECT_EQ(rsa_verify(PUBKEY_ALGO_RSA_S, bad.get(), sig.get(), key.get()), ERR_BAD_SIGNATURE)
        << "h + " << delta;
  }
  // Only the low limb of h: the same lowest limb, shorter.
  mpi_ptr low(mpi_alloc(0));
  // Unlike the deltas above, this value also differs from h in length, so a comparison limited to
  // the limbs of the shorter operand would wrongly match.
  mpi_set_ui(low.get(), h->d[0]);
  EXPECT_EQ(rsa_verify(PUBKEY_ALGO_RSA_S, low.get(), sig.get(), key.get()), ERR_BAD_SIGNATURE);
}

TEST_F(RsaTest, GeneratedKeyIsConsistent) {
  mpi_array key(6);
  mpi** factors = nullptr;
  // An odd size is raised by one.
  ASSERT_EQ(rsa_generate(PUBKEY_ALGO_RSA_E, 1025, key.get(), &factors), 0);
  ASSERT_NE(factors, nullptr);
  // The list comes back allocated but empty, so it still has to be freed.
  EXPECT_EQ(factor_count(factors), 0u);
  free_factor_list(factors);
  mpi *n = key[0], *e = key[1], *d = key[2], *p = key[3], *q = key[4], *u = key[5];
  // 1025 becomes 1026, which splits evenly into two primes of 513 bits.
  EXPECT_EQ(mpi_bit_length(n), 1026u);
  EXPECT_EQ(mpi_bit_length(p), 513u);
  EXPECT_EQ(mpi_bit_length(q), 513u);
  EXPECT_LT(mpi_cmp(p, q), 0);
  EXPECT_EQ(mpi_to_text(e), "0x10001");  // unless 65537 divided (p-1)(q-1)
  mpi_ptr t(mpi_alloc(0)), one(mpi_alloc(0)), p1(mpi_alloc(0)), q1(mpi_alloc(0)), g(mpi_alloc(0));
  // u is the inverse of p modulo q, not of q modulo p; swapping the primes without recomputing u
  // would break this.
  mpi_mul_mod(t.get(), u, p, q);
  EXPECT_EQ(mpi_to_text(t), "0x1");
  // e d = 1 modulo lcm(p - 1, q - 1).
  mpi_sub_ui(p1.get(), p, 1);
  mpi_sub_ui(q1.get(), q, 1);
  static_cast<void>(mpi_gcd(g.get(), p1.get(), q1.get()));
  mpi_mul(t.get(), p1.get(), q1.get());
  // The lcm is the product divided by the gcd, and the division is exact. For the small key it is
  // 52 * 60 / 4 = 780.
  mpi_div_floor(t.get(), t.get(), g.get());
  mpi_mul_mod(one.get(), e, d, t.get());
  EXPECT_EQ(mpi_to_text(one), "0x1");
  // Slots 2 to 5 are the secret parts d, p, q and u; n and e are public and are not checked for
  // the flag.
  for (size_t i = 2; i < 6; i++) EXPECT_TRUE(mpi_get_flags(key[i]) & MPI_FLAG_SECURE) << i;
  EXPECT_EQ(rsa_check_secret_key(PUBKEY_ALGO_RSA_E, key.get()), 0);
}

TEST_F(RsaTest, SizesWithoutRoomForTheSelfTestAreRefused) {
  // 63 is refused even though rounding up to even would give 64, so the limit applies to the size
  // as requested.
  for (unsigned nbits : {0u, 16u, 32u, 63u}) {
    mpi_array key(6);
    mpi** factors = nullptr;
    EXPECT_EQ(rsa_generate(PUBKEY_ALGO_RSA, nbits, key.get(), &factors), ERR_INVALID_ARGUMENT)
        << nbits;
    EXPECT_EQ(key[0], nullptr);
    EXPECT_EQ(factors, nullptr);
  }
  mpi_array key(6);
  // 64 is the smallest size accepted, and a caller that does not want the factor list may pass
  // null for it.
  ASSERT_EQ(rsa_generate(PUBKEY_ALGO_RSA, 64, key.get(), nullptr), 0);
  EXPECT_EQ(mpi_bit_length(key[0]), 64u);
}

TEST_F(RsaTest, WrongIds) {
  mpi_array key(6), out(1);
  make_key(key, "3233", "65537", "413", "53", "61", "38");
  mpi_ptr m(mpi_from_text("65"));
  mpi* result = nullptr;
  EXPECT_EQ(rsa_encrypt(PUBKEY_ALGO_RSA_S, out.get(), m.get(), key.get()),
            ERR_UNKNOWN_PUBKEY_ALGORITHM);
  mpi_array data({m.get()});
  EXPECT_EQ(rsa_decrypt(PUBKEY_ALGO_RSA_S, &result, data.get(), key.get()),
            ERR_UNKNOWN_PUBKEY_ALGORITHM);
  EXPECT_EQ(rsa_sign(PUBKEY_ALGO_RSA_E, out.get(), m.get(), key.get()),
            ERR_UNKNOWN_PUBKEY_ALGORITHM);
  EXPECT_EQ(rsa_verify(PUBKEY_ALGO_RSA_E, m.get(), data.get(), key.get()),
            ERR_UNKNOWN_PUBKEY_ALGORITHM);
  EXPECT_EQ(rsa_check_secret_key(PUBKEY_ALGO_DSA, key.get()), ERR_UNKNOWN_PUBKEY_ALGORITHM);
  // 512 is a size that works with an RSA id, so the error can only come from the id.
  EXPECT_EQ(rsa_generate(PUBKEY_ALGO_ELG_E, 512, key.get(), nullptr),
            ERR_UNKNOWN_PUBKEY_ALGORITHM);
  EXPECT_EQ(rsa_get_nbits(PUBKEY_ALGO_DSA, key.get()), 0u);
  // usage starts at -1 so that the 0 expected below proves the call wrote it.
  int np, ns, ne, nsig, usage = -1;
  EXPECT_EQ(rsa_get_info(4, &np, &ns, &ne, &nsig, &usage), nullptr);
  EXPECT_EQ(usage, 0);
}

TEST_F(RsaTest, MalformedKeysAndValuesGiveErrors) {
  // Each row spoils one MPI of the worked key (NULL: missing) and names the
  // code every operation that reads it must give.
  struct row {
    size_t index;
    const char* value;  // NULL: missing
    // public_rc is for encrypt and verify, secret_rc for sign and decrypt, and check_rc for
    // rsa_check_secret_key. A 0 means the operation completes, not that its result is right.
    int public_rc, secret_rc, check_rc;
  };
  // A missing MPI gives ERR_BAD_MPI, while one that is present but 0 or 1 gives a bad key code. In
  // the last row 53 * 67 = 3551 is not 3233, which only the key check notices.
  const row rows[] = {
      {0, nullptr, ERR_BAD_MPI, ERR_BAD_MPI, ERR_BAD_MPI},
      {1, nullptr, ERR_BAD_MPI, ERR_BAD_MPI, ERR_BAD_MPI},
      {2, nullptr, 0, ERR_BAD_MPI, ERR_BAD_MPI},
      {5, nullptr, 0, ERR_BAD_MPI, ERR_BAD_MPI},
      {0, "0", ERR_BAD_PUBLIC_KEY, ERR_BAD_SECRET_KEY, ERR_BAD_SECRET_KEY},
      {0, "1", ERR_BAD_PUBLIC_KEY, ERR_BAD_SECRET_KEY, ERR_BAD_SECRET_KEY},
      {3, "0", 0, ERR_BAD_SECRET_KEY, ERR_BAD_SECRET_KEY},
      {3, "1", 0, ERR_BAD_SECRET_KEY, ERR_BAD_SECRET_KEY},
      {4, "0", 0, ERR_BAD_SECRET_KEY, ERR_BAD_SECRET_KEY},
      {4, "1", 0, ERR_BAD_SECRET_KEY, ERR_BAD_SECRET_KEY},
      {4, "67", 0, 0, ERR_BAD_SECRET_KEY},  // p q != n: wrong values, no crash
  };
  mpi_ptr m(mpi_from_text("65"));
  for (const auto& r : rows) {
    mpi_array key(6);
    // The key is rebuilt for each row so that exactly one MPI is spoiled at a time.
    make_key(key, "3233", "65537", "413", "53", "61", "38");
    key.reset(r.index, r.value ? mpi_from_text(r.value).release() : nullptr);
    std::string what = std::to_string(r.index) + "=" + (r.value ? r.value : "missing");
    mpi_array out(1);
    EXPECT_EQ(rsa_encrypt(PUBKEY_ALGO_RSA, out.get(), m.get(), key.get()), r.public_rc) << what;
    // The value 65 serves as both message and signature. It is not a valid signature of itself, so
    // with an intact public part verification must reach the comparison and fail there.
    mpi_array sig({m.get()});
    int verify = rsa_verify(PUBKEY_ALGO_RSA, m.get(), sig.get(), key.get());
    if (r.public_rc) {
      EXPECT_EQ(verify, r.public_rc) << what;
    } else {
      EXPECT_EQ(verify, ERR_BAD_SIGNATURE) << what;  // 65^65537 mod 3233 is 2790
    }
    mpi_array sig_out(1);
    EXPECT_EQ(rsa_sign(PUBKEY_ALGO_RSA, sig_out.get(), m.get(), key.get()), r.secret_rc) << what;
    // Starting from null keeps the mpi_free below from seeing an uninitialised pointer on rows
    // where decryption fails.
    mpi* plain = nullptr;
    EXPECT_EQ(rsa_decrypt(PUBKEY_ALGO_RSA, &plain, sig.get(), key.get()), r.secret_rc) << what;
    mpi_free(plain);
    EXPECT_EQ(rsa_check_secret_key(PUBKEY_ALGO_RSA, key.get()), r.check_rc) << what;
  }
  // Missing values and arrays.
  mpi_array key(6), out(1), none(1);
  make_key(key, "3233", "65537", "413", "53", "61", "38");
  mpi* plain = nullptr;
  // Both forms of absence are covered: a null argument, and the array none, whose single slot was
  // never set.
  EXPECT_EQ(rsa_encrypt(PUBKEY_ALGO_RSA, out.get(), nullptr, key.get()), ERR_BAD_MPI);
  EXPECT_EQ(rsa_encrypt(PUBKEY_ALGO_RSA, out.get(), m.get(), nullptr), ERR_BAD_MPI);
  EXPECT_EQ(rsa_sign(PUBKEY_ALGO_RSA, out.get(), nullptr, key.get()), ERR_BAD_MPI);
  EXPECT_EQ(rsa_verify(PUBKEY_ALGO_RSA, m.get(), none.get(), key.get()), ERR_BAD_MPI);
  EXPECT_EQ(rsa_verify(PUBKEY_ALGO_RSA, nullptr, none.get(), key.get()), ERR_BAD_MPI);
  EXPECT_EQ(rsa_decrypt(PUBKEY_ALGO_RSA, &plain, none.get(), key.get()), ERR_BAD_MPI);
  EXPECT_EQ(rsa_decrypt(PUBKEY_ALGO_RSA, &plain, nullptr, key.get()), ERR_BAD_MPI);
  // plain is not reset between the two failing decryptions, so this one check shows that neither
  // stored a result.
  EXPECT_EQ(plain, nullptr);
  EXPECT_EQ(rsa_get_nbits(PUBKEY_ALGO_RSA, none.get()), 0u);
}

}  // namespace
}  // namespace ovk
