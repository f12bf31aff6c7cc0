// Interop at the algorithm level with independent implementations: keys
// that ovk generates pass OpenSSL's checks (RSA key check, primality of every
// prime, the DSA subgroup) and Python's (the Elgamal prime's factor
// structure and generator); signatures and ciphertexts made by ovk are
// accepted by them, and theirs by ovk. RSA goes through raw operations
// (RSA_NO_PADDING), DSA through DER-encoded signatures.
#include <gtest/gtest.h>
#include <openssl/dsa.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/dsa.h"
#include "crypto/elgamal.h"
#include "crypto/mpi/mpicoder.h"
#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "runtime/errors.h"
#include "runtime/memory.h"
#include "tests/support/capture.h"
#include "tests/support/mpi_array.h"
#include "tests/support/mpi_values.h"
#include "tests/support/openssl_pubkey.h"
#include "tests/support/secure_pool.h"

namespace ovk {
namespace {

using bytes = std::vector<unsigned char>;
using test::free_factor_list;
using test::mpi_array;
using test::mpi_bytes;
using test::mpi_from_bytes;
using test::mpi_from_text;
using test::mpi_to_text;
using test::bn_ptr;
using test::from_bn;
using test::openssl_dsa;
using test::openssl_rsa;
using test::ovk_rsa;
using test::pkey_ctx_ptr;
using test::pkey_ptr;
using test::rsa_raw;
using test::rsa_raw_context;
using test::rsa_raw_op;
using test::to_bn;

class PubkeyOpenssl : public test::secure_pool_test {};

// BN_check_prime returns 1 for a probable prime, 0 for a composite and -1 on an error, so
// comparing with 1 makes an error count as not prime.
bool openssl_prime(const mpi* a) {
  bn_ptr b = to_bn(a);
  BN_CTX* ctx = BN_CTX_new();
  int rc = BN_check_prime(b.get(), ctx, nullptr);
  BN_CTX_free(ctx);
  return rc == 1;
}

// A random value below 2^(8 * (len - 1)): below any modulus of len bytes.
bytes random_value(size_t len) {
  // Byte 0 stays zero because the random fill starts at index 1. For a 1024-bit modulus, len is
  // 128 and the value stays below 2^1016, while the modulus is at least 2^1023. len must be at
  // least 1, or len - 1 wraps.
  bytes v(len, 0);
  random_fill_buffer(v.data() + 1, len - 1, RANDOM_LEVEL_WEAK);
  return v;
}

// ---- RSA ----

// One raw RSA operation of OpenSSL on a value of the modulus' length.
bytes openssl_raw(EVP_PKEY* pkey, rsa_raw_op op, const bytes& in) {
  pkey_ctx_ptr ctx = rsa_raw_context(pkey, op);
  EXPECT_TRUE(ctx);
  bytes out(static_cast<size_t>(EVP_PKEY_get_size(pkey)));
  // EXPECT_TRUE does not stop the function, so a null context has to be turned into a length of -1
  // here instead of being dereferenced.
  long len = ctx ? rsa_raw(ctx.get(), op, in.data(), in.size(), out.data(), out.size()) : -1;
  EXPECT_GE(len, 0);
  // A failed operation gives an empty vector, which cannot equal the k-byte value that callers
  // compare it with.
  out.resize(len > 0 ? static_cast<size_t>(len) : 0);
  return out;
}

// Both directions of signing and encryption between ovk and OpenSSL.
void rsa_both_ways(mpi** key, EVP_PKEY* pkey) {
  size_t k = static_cast<size_t>(EVP_PKEY_get_size(pkey));
  // ovk signs, OpenSSL recovers the value; OpenSSL signs, ovk verifies.
  bytes m = random_value(k);
  mpi_ptr mv = mpi_from_bytes(m);
  mpi_array sig(1);
  ASSERT_EQ(pubkey_sign(PUBKEY_ALGO_RSA, sig.get(), mv.get(), key), 0);
  // Without padding the RSA input must be exactly as long as the modulus, hence the explicit k: an
  // integer does not record its leading zero bytes.
  EXPECT_EQ(openssl_raw(pkey, rsa_raw_op::recover, mpi_bytes(sig[0], k)), m);
  m = random_value(k);
  mv = mpi_from_bytes(m);
  mpi_array theirs({mpi_from_bytes(openssl_raw(pkey, rsa_raw_op::sign, m)).get()});
  EXPECT_EQ(pubkey_verify(PUBKEY_ALGO_RSA, mv.get(), theirs.get(), key), 0);
  // ovk encrypts, OpenSSL decrypts; OpenSSL encrypts, ovk decrypts.
  m = random_value(k);
  mv = mpi_from_bytes(m);
  mpi_array enc(1);
  ASSERT_EQ(pubkey_encrypt(PUBKEY_ALGO_RSA, enc.get(), mv.get(), key), 0);
  EXPECT_EQ(openssl_raw(pkey, rsa_raw_op::decrypt, mpi_bytes(enc[0], k)), m);
  m = random_value(k);
  mpi_array cipher({mpi_from_bytes(openssl_raw(pkey, rsa_raw_op::encrypt, m)).get()});
  mpi* plain = nullptr;
  ASSERT_EQ(pubkey_decrypt(PUBKEY_ALGO_RSA, &plain, cipher.get(), key), 0);
  // The decrypted value is handed over as a raw pointer; owning it here frees it on return, while
  // plain stays usable for the comparison below.
  mpi_ptr owned(plain);
  // m begins with a zero byte that the integer form loses, so the plaintext is written out at k
  // bytes before the vectors are compared.
  EXPECT_EQ(mpi_bytes(plain, k), m);
}

TEST_F(PubkeyOpenssl, RsaKeysOfOvk) {
  for (unsigned nbits : {1024u, 2048u}) {
    mpi_array key(6);
    ASSERT_EQ(pubkey_generate(PUBKEY_ALGO_RSA, nbits, key.get(), nullptr), 0);
    // Entries 3 and 4 of the secret key array are the two prime factors of the modulus.
    EXPECT_TRUE(openssl_prime(key[3]));
    EXPECT_TRUE(openssl_prime(key[4]));
    pkey_ptr pkey = openssl_rsa(key.get());
    ASSERT_TRUE(pkey);
    EXPECT_EQ(EVP_PKEY_get_bits(pkey.get()), static_cast<int>(nbits));
    pkey_ctx_ptr check(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_check(check.get()), 1) << "OpenSSL's RSA key check";
    rsa_both_ways(key.get(), pkey.get());
  }
}

TEST_F(PubkeyOpenssl, RsaKeysOfOpenssl) {
  pkey_ptr pkey(EVP_RSA_gen(2048));
  ASSERT_TRUE(pkey);
  mpi_array key(6);
  ASSERT_TRUE(ovk_rsa(pkey.get(), key.get()));
  // The reverse of the test above: here ovk's own consistency check has to accept a key whose
  // numbers OpenSSL chose.
  EXPECT_EQ(pubkey_check_secret_key(PUBKEY_ALGO_RSA, key.get()), 0);
  EXPECT_EQ(pubkey_nbits(PUBKEY_ALGO_RSA, key.get()), 2048u);
  rsa_both_ways(key.get(), pkey.get());
}

// ---- DSA ----

TEST_F(PubkeyOpenssl, DsaKeysAndSignatures) {
  struct row {
    unsigned nbits, qbits;
  };
  for (const row& r : {row{1024, 160}, row{2048, 224}}) {
    mpi_array key(5);
    mpi** factors = nullptr;
    ASSERT_EQ(dsa2_generate(PUBKEY_ALGO_DSA, r.nbits, r.qbits, key.get(), &factors), 0);
    // The factors of p - 1 are not needed here, but the caller owns the list and has to free it.
    free_factor_list(factors);
    // p and q prime, q | p - 1, g of order q, y = g^x, by OpenSSL's numbers.
    EXPECT_TRUE(openssl_prime(key[0]));
    EXPECT_TRUE(openssl_prime(key[1]));
    bn_ptr p = to_bn(key[0]), q = to_bn(key[1]), g = to_bn(key[2]), y = to_bn(key[3]),
           x = to_bn(key[4]);
    // t and u are scratch numbers. u is overwritten by each computation below, so every result is
    // checked before the next one starts.
    bn_ptr t(BN_new()), u(BN_new());
    BN_CTX* bctx = BN_CTX_new();
    BN_sub(t.get(), p.get(), BN_value_one());
    BN_mod(u.get(), t.get(), q.get(), bctx);
    EXPECT_TRUE(BN_is_zero(u.get())) << "q divides p - 1";
    // q was found prime above, so g^q = 1 mod p leaves q as the only possible order of a g other
    // than 1.
    BN_mod_exp(u.get(), g.get(), q.get(), p.get(), bctx);
    EXPECT_TRUE(BN_is_one(u.get())) << "g has order q";
    BN_mod_exp(u.get(), g.get(), x.get(), p.get(), bctx);
    EXPECT_EQ(BN_cmp(u.get(), y.get()), 0);
    BN_CTX_free(bctx);
    EXPECT_EQ(BN_num_bits(q.get()), static_cast<int>(r.qbits));

    pkey_ptr pkey = openssl_dsa(key.get());
    ASSERT_TRUE(pkey);
    // The hash is made exactly as long as q, 160 / 8 = 20 or 224 / 8 = 28 bytes, so neither side
    // has to shorten it and both work on the same number.
    size_t qlen = r.qbits / 8;
    for (int round = 0; round < 3; round++) {
      // ovk signs, OpenSSL verifies the DER form.
      bytes h(qlen);
      random_fill_buffer(h.data(), h.size(), RANDOM_LEVEL_WEAK);
      mpi_ptr hash = mpi_from_bytes(h);
      mpi_array sig(2);
      ASSERT_EQ(pubkey_sign(PUBKEY_ALGO_DSA, sig.get(), hash.get(), key.get()), 0);
      DSA_SIG* ds = DSA_SIG_new();
      // DSA_SIG_set0 takes ownership of both numbers, hence the release() calls; DSA_SIG_free
      // below frees them with the signature.
      DSA_SIG_set0(ds, to_bn(sig[0]).release(), to_bn(sig[1]).release());
      unsigned char* der = nullptr;
      // With der null, i2d_DSA_SIG allocates the buffer itself, which is why it is released with
      // OPENSSL_free after the verification.
      int derlen = i2d_DSA_SIG(ds, &der);
      DSA_SIG_free(ds);
      pkey_ctx_ptr vctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
      // No digest is set on the context, so OpenSSL takes h as the finished hash and does not hash
      // it again.
      ASSERT_EQ(EVP_PKEY_verify_init(vctx.get()), 1);
      EXPECT_EQ(EVP_PKEY_verify(vctx.get(), der, static_cast<size_t>(derlen), h.data(), h.size()),
                1);
      OPENSSL_free(der);

      // OpenSSL signs, ovk verifies.
      pkey_ctx_ptr sctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
      ASSERT_EQ(EVP_PKEY_sign_init(sctx.get()), 1);
      bytes out(static_cast<size_t>(EVP_PKEY_get_size(pkey.get())));
      // EVP_PKEY_get_size gives the maximum length. The signing call lowers outlen to the real
      // one, which varies because DER integers have no fixed width.
      size_t outlen = out.size();
      ASSERT_EQ(EVP_PKEY_sign(sctx.get(), out.data(), &outlen, h.data(), h.size()), 1);
      // d2i_DSA_SIG advances the pointer it is given, so it gets a separate one.
      const unsigned char* in = out.data();
      DSA_SIG* theirs = d2i_DSA_SIG(nullptr, &in, static_cast<long>(outlen));
      ASSERT_NE(theirs, nullptr);
      const BIGNUM *tr = nullptr, *ts = nullptr;
      // The get0 call only lends tr and ts, which still belong to the signature, so they are
      // converted before DSA_SIG_free.
      DSA_SIG_get0(theirs, &tr, &ts);
      mpi_array rs(2);
      rs.reset(0, from_bn(tr));
      rs.reset(1, from_bn(ts));
      DSA_SIG_free(theirs);
      EXPECT_EQ(pubkey_verify(PUBKEY_ALGO_DSA, hash.get(), rs.get(), key.get()), 0);
      // The same signature must fail for a hash one higher, and with the bad-signature code rather
      // than some other error. This changes hash, so it has to stay the last use in the round.
      mpi_add_ui(hash.get(), hash.get(), 1);
      EXPECT_EQ(pubkey_verify(PUBKEY_ALGO_DSA, hash.get(), rs.get(), key.get()), ERR_BAD_SIGNATURE);
    }
  }
}

// ---- Elgamal, checked by Python ----

std::string hex_of(const mpi* a) { return mpi_to_text(a).substr(2); }

TEST_F(PubkeyOpenssl, ElgamalKeysAndCiphertextsWithPython) {
  for (unsigned nbits : {512u, 1024u}) {
    mpi_array key(4);
    mpi** factors = nullptr;
    ASSERT_EQ(elg_generate(PUBKEY_ALGO_ELG_E, nbits, key.get(), &factors), 0);
    // The message has 121 significant bits, well below even the 512-bit p, so decryption can
    // return it unreduced.
    mpi_ptr m(mpi_from_text("0x0123456789ABCDEF0123456789ABCDEF"));
    mpi_array enc(2);
    ASSERT_EQ(pubkey_encrypt(PUBKEY_ALGO_ELG_E, enc.get(), m.get(), key.get()), 0);

    test::temp_dir dir;
    std::string file = dir.file("elgamal.txt");
    {
      // The enclosing block destroys the stream, which flushes and closes the file before the
      // Python process reads it.
      std::ofstream out(file);
      const char* names[] = {"p", "g", "y", "x"};
      for (size_t i = 0; i < 4; i++) out << names[i] << " = " << hex_of(key[i]) << "\n";
      // The list ends with a null pointer; each factor gets its own "f" line, so their number may
      // vary with the key size.
      for (mpi** f = factors; *f; f++) out << "f = " << hex_of(*f) << "\n";
      out << "m = " << hex_of(m.get()) << "\na = " << hex_of(enc[0]) << "\nb = " << hex_of(enc[1])
          << "\n";
    }
    free_factor_list(factors);
    std::string command = std::string(OVK_PYTHON) + " " + OVK_ELGAMAL_CHECK + " " + file;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // The reply is one line of three hex numbers. At 1024 bits each has up to 256 digits, about
    // 770 characters in all, which fits.
    char line[4096] = {};
    bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    // pclose waits for the script and returns its exit status, so it comes after the read.
    // Checking it before got reports a failed check as such, not as missing output.
    ASSERT_EQ(pclose(pipe), 0) << "the Python check failed for " << nbits << " bits";
    ASSERT_TRUE(got);

    // Python's own ciphertext, decrypted by ovk.
    std::istringstream in(line);
    std::string m2, a2, b2;
    in >> m2 >> a2 >> b2;
    mpi_array theirs({mpi_from_text("0x" + a2).get(), mpi_from_text("0x" + b2).get()});
    mpi* plain = nullptr;
    ASSERT_EQ(pubkey_decrypt(PUBKEY_ALGO_ELG_E, &plain, theirs.get(), key.get()), 0);
    mpi_ptr owned(plain);
    // Both values pass through mpi_to_text, so the script's letter case or leading zeros cannot
    // cause a mismatch.
    EXPECT_EQ(mpi_to_text(plain), mpi_to_text(mpi_from_text("0x" + m2)));
  }
}

}  // namespace
}  // namespace ovk
