// Session keys and the two PKCS#1 v1.5 frames: layout byte by byte, the
// checksum, the padding minimum, secure memory, and the DSA digest rules.
#include "openpgp/seskey.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/cipher.h"
#include "crypto/mpi/mpicoder.h"
#include "crypto/pubkey.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "runtime/secmem.h"
#include "tests/support/capture.h"
#include "tests/support/secure_pool.h"
#include "tests/support/vectors.h"

namespace ovk {
namespace {

using namespace test;

// Builds both frames and the bare DSA value from known inputs and compares them with positions and
// bytes worked out by hand. Each encoder hands back an integer through its last argument, and
// frame_bytes turns that into bytes again. digest_of_abc supplies finished digests and SHA256_ABC
// their expected value. The refusal cases also read what was logged on descriptor 2. The base
// fixture supplies the secure memory pool that the secmem_contains checks ask about.
class SeskeyTest : public secure_pool_test {};

// The frame's bytes with the leading zero the integer does not keep.
std::string frame_bytes(const mpi* a) {
  unsigned n = 0;
  int sign = 0;
  xptr<unsigned char> b(mpi_get_bytes(a, &n, &sign, 1));
  // Both frames start with 0 followed by 1 or 2, so the integer drops exactly one byte and one is
  // put back. A bare DSA value has no such zero, and its test cuts this one off again.
  return std::string(1, '\0') + std::string(reinterpret_cast<char*>(b.get()), n);
}

TEST_F(SeskeyTest, RandomSessionKeysFitTheirCipher) {
  for (int algo : {CIPHER_ALGO_3DES, CIPHER_ALGO_CAST5, CIPHER_ALGO_BLOWFISH, CIPHER_ALGO_AES,
                   CIPHER_ALGO_AES192, CIPHER_ALGO_AES256, CIPHER_ALGO_TWOFISH,
                   CIPHER_ALGO_CAMELLIA128, CIPHER_ALGO_CAMELLIA256}) {
    dek_ptr a(dek_alloc()), b(dek_alloc());
    EXPECT_TRUE(secmem_contains(a.get()));
    a->algo = b->algo = algo;
    make_random_session_key(a.get());
    make_random_session_key(b.get());
    EXPECT_EQ(a->keylen, static_cast<int>(cipher_algo_keylen(algo) / 8)) << algo;
    // Two draws for one cipher must differ; even 16 byte keys would agree by chance only once in
    // 2^128.
    EXPECT_NE(std::memcmp(a->key, b->key, static_cast<size_t>(a->keylen)), 0) << algo;
  }
}

TEST_F(SeskeyTest, SessionKeyFrameLayout) {
  struct row {
    int algo;
    unsigned char keybyte;
    unsigned nbits;
    // The frame less the 6 fixed bytes and the key: 1024 bits are 128 bytes, and 128 - 6 - 16
    // leaves 106.
    unsigned expect_random;
    // The plain sum of the key bytes in 16 bits: 32 x 0xFF is 8160, or 0x1FE0.
    unsigned expect_sum;
  };
  const row rows[] = {
      {CIPHER_ALGO_AES, 0x11, 1024, 106, 0x0110},  // 16 x 0x11
      {CIPHER_ALGO_AES256, 0xFF, 2048, 256 - 38, 0x1FE0},
      {CIPHER_ALGO_3DES, 0x80, 1023, 128 - 30, 0x0C00},  // nframe rounds up
      {CIPHER_ALGO_AES, 0x01, 240, 8, 0x0010},           // the smallest frame
  };
  for (const row& r : rows) {
    dek_ptr dek(dek_alloc());
    dek->algo = r.algo;
    dek->keylen = static_cast<int>(cipher_algo_keylen(r.algo) / 8);
    std::memset(dek->key, r.keybyte, static_cast<size_t>(dek->keylen));
    mpi* raw = nullptr;
    ASSERT_EQ(encode_session_key_frame(dek.get(), r.nbits, &raw), 0);
    mpi_ptr frame(raw);
    // The frame holds the session key in the clear, so it must not leave secure memory.
    EXPECT_TRUE(frame->flags & MPI_FLAG_SECURE);
    EXPECT_TRUE(secmem_contains(frame->d));
    std::string f = frame_bytes(frame.get());
    size_t k = static_cast<size_t>(dek->keylen);
    // Fatal when wrong, since the offsets below are computed from this size. 1023 bits round up to
    // 128 bytes.
    ASSERT_EQ(f.size(), (r.nbits + 7) / 8);
    EXPECT_EQ(f[0], 0);
    EXPECT_EQ(f[1], 2);
    size_t rlen = f.size() - 6 - k;
    EXPECT_EQ(rlen, r.expect_random);
    // The receiver finds the key by the first zero after the 2, so a zero in here would end the
    // padding too early.
    for (size_t i = 0; i < rlen; i++) EXPECT_NE(f[2 + i], 0) << "padding byte " << i;
    EXPECT_EQ(f[2 + rlen], 0);
    EXPECT_EQ(static_cast<unsigned char>(f[3 + rlen]), r.algo);
    EXPECT_EQ(f.substr(4 + rlen, k), std::string(k, static_cast<char>(r.keybyte)));
    // Where char is signed, a byte such as 0xE0 would be sign extended without the casts and spoil
    // the sum.
    unsigned sum = (static_cast<unsigned char>(f[f.size() - 2]) << 8) |
                   static_cast<unsigned char>(f[f.size() - 1]);
    EXPECT_EQ(sum, r.expect_sum);
  }
}

// The padding of a 4096-bit frame draws a zero byte with a probability of
// 85%: twenty frames replace zeros many times over.
TEST_F(SeskeyTest, SessionKeyFramePaddingHasNoZeroByte) {
  dek_ptr dek(dek_alloc());
  dek->algo = CIPHER_ALGO_AES;
  dek->keylen = 16;
  for (int i = 0; i < 20; i++) {
    mpi* raw = nullptr;
    ASSERT_EQ(encode_session_key_frame(dek.get(), 4096, &raw), 0);
    mpi_ptr frame(raw);
    std::string f = frame_bytes(frame.get());
    ASSERT_EQ(f.size(), 512u);
    // The first zero behind the two leading bytes has to be the separator, at 2 + 490 = 492. The
    // key bytes were not set here and do not matter, as the search stops before them.
    EXPECT_EQ(f.find('\0', 2), 2 + 512u - 6 - 16) << "a zero byte in the padding of frame " << i;
  }
}

const unsigned char SHA256_ABC[] = {
    0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
    0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};

// The context comes back finalized, ready for the encoders. A nonzero `secure` asks for one in
// secure memory, and the frame made from it has to follow.
md_ptr digest_of_abc(int algo, int secure) {
  md_ptr md(md_open(algo, secure));
  md_write(md.get(), "abc", 3);
  md_final(md.get());
  return md;
}

TEST_F(SeskeyTest, DigestFrameLayout) {
  for (int secure : {0, 1}) {
    md_ptr md = digest_of_abc(DIGEST_ALGO_SHA256, secure);
    int asnlen = 0, dlen = 0;
    const unsigned char* asn = md_asn_prefix(DIGEST_ALGO_SHA256, &asnlen, &dlen);
    mpi* raw = nullptr;
    ASSERT_EQ(
        encode_digest_pkcs1_frame(md.get(), DIGEST_ALGO_SHA256, dlen, 1024, asn, asnlen, &raw), 0);
    mpi_ptr frame(raw);
    EXPECT_EQ(secmem_contains(frame->d), secure != 0);
    std::string f = frame_bytes(frame.get());
    ASSERT_EQ(f.size(), 128u);
    // The literal starts with a NUL, hence the explicit length of 2. The padding is 128 - 32 - 19
    // - 3 = 74 bytes of 0xFF with nothing random in it, so the frame can be compared as a whole.
    std::string expect = std::string("\x00\x01", 2) + std::string(128 - 32 - 19 - 3, '\xff') +
                         std::string(1, '\0') +
                         std::string(reinterpret_cast<const char*>(asn), 19) +
                         std::string(reinterpret_cast<const char*>(SHA256_ABC), 32);
    EXPECT_EQ(f, expect);
  }
}

TEST_F(SeskeyTest, FramesWithFewerThanEightPaddingBytesAreRefused) {
  log_test_reset();
  dek_ptr dek(dek_alloc());
  dek->algo = CIPHER_ALGO_AES;
  dek->keylen = 16;
  // Not a usable pointer: it shows that a refusal stores NULL instead of leaving the caller's
  // value in place.
  mpi* raw = reinterpret_cast<mpi*>(1);
  {
    // 29 bytes leave 7 padding bytes.
    fd_capture err(2);
    EXPECT_EQ(encode_session_key_frame(dek.get(), 232, &raw), ERR_BAD_PUBLIC_KEY);
    EXPECT_EQ(raw, nullptr);
    // Zero bits must be refused too, although 0 less the overhead would wrap around in unsigned
    // arithmetic.
    EXPECT_EQ(encode_session_key_frame(dek.get(), 0, &raw), ERR_BAD_PUBLIC_KEY);
    EXPECT_NE(err.release().find("can't encode a 128 bit key in a 232 bits frame"),
              std::string::npos);
  }
  md_ptr md = digest_of_abc(DIGEST_ALGO_SHA256, 0);
  int asnlen = 0, dlen = 0;
  const unsigned char* asn = md_asn_prefix(DIGEST_ALGO_SHA256, &asnlen, &dlen);
  {
    // 32 + 19 + 3 + 7 bytes: one padding byte short.
    fd_capture err(2);
    EXPECT_EQ(
        encode_digest_pkcs1_frame(md.get(), DIGEST_ALGO_SHA256, dlen, 61 * 8, asn, asnlen, &raw),
        ERR_BAD_PUBLIC_KEY);
    EXPECT_EQ(raw, nullptr);
    EXPECT_NE(err.release().find("can't encode a 256 bit MD into a 488 bits frame"),
              std::string::npos);
  }
  // One byte more gives 62 - 54 = 8 padding bytes, the smallest count accepted.
  ASSERT_EQ(
      encode_digest_pkcs1_frame(md.get(), DIGEST_ALGO_SHA256, dlen, 62 * 8, asn, asnlen, &raw), 0);
  mpi_free(raw);
}

// A DSA public key whose q has `qbits` bits.
struct dsa_key {
  public_key pk{};
  explicit dsa_key(unsigned qbits) {
    pk.version = 4;
    pk.pubkey_algo = PUBKEY_ALGO_DSA;
    for (int i = 0; i < 4; i++) pk.public_mpis[i] = mpi_alloc_set_ui(3 + i);
    // The second integer is q. Bit qbits - 1 on top of the small value 4 gives it exactly that
    // length, such as bit 159 for 160 bits. Only the length counts here, so the numbers need not
    // form a real key.
    mpi_set_bit(pk.public_mpis[1], qbits - 1);
  }
  ~dsa_key() {
    for (mpi* m : pk.public_mpis) mpi_free(m);
  }
};

TEST_F(SeskeyTest, DsaTakesTheLeadingDigestBytesOfItsSubgroupSize) {
  struct row {
    unsigned qbits;
    int digest;
    const char* error;  // NULL: accepted
  };
  // A q of 160 bits takes the first 20 of the 32 digest bytes. A digest shorter than q is refused,
  // as with SHA-1's 20 bytes against 32. 152 is a multiple of 8 but too small, and 161 is no
  // multiple.
  const row rows[] = {
      {160, DIGEST_ALGO_SHA256, nullptr},
      {256, DIGEST_ALGO_SHA256, nullptr},
      {256, DIGEST_ALGO_SHA1, "requires a 256 bit or larger hash"},
      {1024, DIGEST_ALGO_SHA512, "requires a 1024 bit or larger hash"},
      {152, DIGEST_ALGO_SHA256, "uses an unsafe (152 bit) hash"},
      {161, DIGEST_ALGO_SHA256, "DSA requires the hash length to be a multiple of 8 bits"},
  };
  for (const row& r : rows) {
    dsa_key key(r.qbits);
    md_ptr md = digest_of_abc(r.digest, 0);
    mpi* raw = nullptr;
    fd_capture err(2);
    int rc = encode_digest_for_signature(&key.pk, nullptr, md.get(), r.digest, &raw);
    std::string log = err.release();
    mpi_ptr value(raw);
    if (r.error) {
      EXPECT_EQ(rc, ERR_GENERAL) << r.qbits;
      EXPECT_EQ(raw, nullptr);
      EXPECT_NE(log.find(r.error), std::string::npos) << log;
      continue;
    }
    ASSERT_EQ(rc, 0) << log;
    // Drops the zero that frame_bytes put in front. The digest starts with 0xba, so the integer
    // itself lost nothing.
    std::string f = frame_bytes(value.get()).substr(1);
    EXPECT_EQ(f, std::string(reinterpret_cast<const char*>(SHA256_ABC), r.qbits / 8));
  }
  // The secret key is used when no public key is given.
  dsa_key key(256);
  secret_key sk{};
  sk.version = 4;
  sk.pubkey_algo = PUBKEY_ALGO_DSA;
  // Borrowed from `key`, whose destructor frees them.
  for (int i = 0; i < 4; i++) sk.skey[i] = key.pk.public_mpis[i];
  md_ptr md = digest_of_abc(DIGEST_ALGO_SHA1, 0);
  mpi* raw = nullptr;
  fd_capture err(2);
  // With no public key given, the 256 bits named in the refusal can only come from q in the secret
  // key.
  EXPECT_EQ(encode_digest_for_signature(nullptr, &sk, md.get(), DIGEST_ALGO_SHA1, &raw),
            ERR_GENERAL);
  EXPECT_NE(err.release().find("requires a 256 bit or larger hash"), std::string::npos);
}

TEST_F(SeskeyTest, RsaSignaturesTakeTheFrameOfTheModulusLength) {
  public_key pk{};
  pk.version = 4;
  pk.pubkey_algo = PUBKEY_ALGO_RSA;
  pk.public_mpis[0] = mpi_alloc_set_ui(1);
  mpi_set_bit(pk.public_mpis[0], 1023);
  pk.public_mpis[1] = mpi_alloc_set_ui(65537);
  md_ptr md = digest_of_abc(DIGEST_ALGO_SHA256, 0);
  mpi* raw = nullptr;
  ASSERT_EQ(encode_digest_for_signature(&pk, nullptr, md.get(), DIGEST_ALGO_SHA256, &raw), 0);
  mpi_ptr frame(raw);
  std::string f = frame_bytes(frame.get());
  EXPECT_EQ(f.size(), 128u);
  EXPECT_EQ(f.substr(f.size() - 32), std::string(reinterpret_cast<const char*>(SHA256_ABC), 32));
  mpi_free(pk.public_mpis[0]);
  mpi_free(pk.public_mpis[1]);
  // The statement runs in a child process, so the abort does not end this test. The bars are
  // escaped because the expected text is a regular expression.
  EXPECT_DEATH(
      {
        mpi* r = nullptr;
        (void)encode_digest_for_signature(nullptr, nullptr, md.get(), DIGEST_ALGO_SHA256, &r);
      },
      "pk \\|\\| sk");
}

}  // namespace
}  // namespace ovk
