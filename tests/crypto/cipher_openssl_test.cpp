// CFB, OpenPGP-resynchronised CFB and CBC cross-checked against OpenSSL's
// libcrypto, for the ciphers it has, over random keys, IVs and lengths,
// fed to ovk's handles at random cuts. AES runs both of its paths.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "platform/platform.h"
#include "tests/support/vectors.h"

namespace ovk {
namespace {

using bytes = std::vector<unsigned char>;
using handle_ptr = std::unique_ptr<cipher_handle, cipher_closer>;

struct reference {
  int algo;
  const char* cfb;
  const char* cbc;
};

const reference references[] = {
    {CIPHER_ALGO_AES, "AES-128-CFB", "AES-128-CBC"},
    {CIPHER_ALGO_AES192, "AES-192-CFB", "AES-192-CBC"},
    {CIPHER_ALGO_AES256, "AES-256-CFB", "AES-256-CBC"},
    {CIPHER_ALGO_3DES, "DES-EDE3-CFB", "DES-EDE3-CBC"},
    {CIPHER_ALGO_BLOWFISH, "BF-CFB", "BF-CBC"},
    {CIPHER_ALGO_CAST5, "CAST5-CFB", "CAST5-CBC"},
    {CIPHER_ALGO_CAMELLIA128, "CAMELLIA-128-CFB", "CAMELLIA-128-CBC"},
    {CIPHER_ALGO_CAMELLIA192, "CAMELLIA-192-CFB", "CAMELLIA-192-CBC"},
    {CIPHER_ALGO_CAMELLIA256, "CAMELLIA-256-CFB", "CAMELLIA-256-CBC"},
};

// Whether this OpenSSL has the cipher. A missing one is noted in `missing`
// and skipped alone: the others are still checked.
bool in_openssl(const char* name, std::string& missing) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_free(cipher);
  if (!cipher) missing += std::string(missing.empty() ? "" : ", ") + name;
  return cipher != nullptr;
}

// Marks the test skipped (after its checks ran) when a cipher was missing.
void skip_missing(const std::string& missing) {
  if (!missing.empty()) GTEST_SKIP() << "not in this OpenSSL: " << missing;
}

// One OpenSSL pass over `in` with the given key and IV; empty when this
// OpenSSL lacks the cipher.
bytes openssl_crypt(const char* name, const bytes& key, const bytes& iv, const bytes& in,
                    bool decrypt) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (!cipher) return {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), decrypt ? 0 : 1), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  bytes out(in.size() + 32);
  int n = 0, m = 0;
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
  out.resize(static_cast<size_t>(n + m));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return out;
}

bytes random_bytes(std::mt19937& rng, size_t n) {
  bytes b(n);
  for (auto& x : b) x = static_cast<unsigned char>(rng());
  return b;
}

// Runs the handle over `in` at random cuts.
bytes ovk_crypt(cipher_handle* h, const bytes& in, bool decrypt, std::mt19937& rng) {
  bytes out(in.size());
  for (size_t pos = 0; pos < in.size();) {
    size_t n = std::min<size_t>(rng() % 200, in.size() - pos);
    (decrypt ? cipher_decrypt : cipher_encrypt)(h, out.data() + pos, in.data() + pos, n);
    pos += n;
  }
  return out;
}

class OpenSslCrossCheck : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
  }
  void SetUp() override { platform_force_portable(GetParam()); }
  void TearDown() override { platform_force_portable(false); }
};

TEST_P(OpenSslCrossCheck, Cfb) {
  std::mt19937 rng(1);
  std::string missing;
  for (const auto& r : references) {
    SCOPED_TRACE(r.cfb);
    if (!in_openssl(r.cfb, missing)) continue;
    for (int round = 0; round < 20; round++) {
      handle_ptr h(cipher_open(r.algo, CIPHER_MODE_CFB, 0));
      bytes key = random_bytes(rng, cipher_algo_keylen(r.algo) / 8);
      bytes iv = random_bytes(rng, h->blocksize);
      bytes data = random_bytes(rng, rng() % 600);
      for (bool decrypt : {false, true}) {
        bytes expect = openssl_crypt(r.cfb, key, iv, data, decrypt);
        int rc = cipher_setkey(h.get(), key.data(), static_cast<unsigned>(key.size()));
        ASSERT_EQ(rc, 0);  // none of these random keys is weak
        cipher_setiv(h.get(), iv.data(), h->blocksize);
        EXPECT_EQ(ovk_crypt(h.get(), data, decrypt, rng), expect);
      }
    }
  }
  skip_missing(missing);
}

// The OpenPGP CFB of encrypted data packets: a zero IV, the prefix of
// block length plus two bytes, resynchronisation, then plain CFB with the
// last block length of ciphertext bytes as IV.
TEST_P(OpenSslCrossCheck, ResyncCfb) {
  std::mt19937 rng(2);
  std::string missing;
  for (const auto& r : references) {
    SCOPED_TRACE(r.cfb);
    if (!in_openssl(r.cfb, missing)) continue;
    for (int round = 0; round < 10; round++) {
      handle_ptr h(cipher_open(r.algo, CIPHER_MODE_AUTO_CFB, 0));
      const size_t b = h->blocksize;
      bytes key = random_bytes(rng, cipher_algo_keylen(r.algo) / 8);
      bytes prefix = random_bytes(rng, b + 2);
      bytes data = random_bytes(rng, 1 + rng() % 500);
      bytes head = openssl_crypt(r.cfb, key, bytes(b, 0), prefix, false);
      bytes body = openssl_crypt(r.cfb, key, bytes(head.begin() + 2, head.end()), data, false);
      ASSERT_EQ(cipher_setkey(h.get(), key.data(), static_cast<unsigned>(key.size())), 0);
      cipher_setiv(h.get(), nullptr, 0);
      EXPECT_EQ(ovk_crypt(h.get(), prefix, false, rng), head);
      cipher_resync(h.get());
      EXPECT_EQ(ovk_crypt(h.get(), data, false, rng), body);
      // And back.
      cipher_setiv(h.get(), nullptr, 0);
      EXPECT_EQ(ovk_crypt(h.get(), head, true, rng), prefix);
      cipher_resync(h.get());
      EXPECT_EQ(ovk_crypt(h.get(), body, true, rng), data);
    }
  }
  skip_missing(missing);
}

TEST_P(OpenSslCrossCheck, Cbc) {
  std::mt19937 rng(3);
  std::string missing;
  for (const auto& r : references) {
    SCOPED_TRACE(r.cbc);
    if (!in_openssl(r.cbc, missing)) continue;
    handle_ptr h(cipher_open(r.algo, CIPHER_MODE_CBC, 0));
    const size_t b = h->blocksize;
    bytes key = random_bytes(rng, cipher_algo_keylen(r.algo) / 8);
    bytes iv = random_bytes(rng, b);
    bytes data = random_bytes(rng, b * (1 + rng() % 20));
    bytes expect = openssl_crypt(r.cbc, key, iv, data, false);
    ASSERT_EQ(cipher_setkey(h.get(), key.data(), static_cast<unsigned>(key.size())), 0);
    cipher_setiv(h.get(), iv.data(), static_cast<unsigned>(b));
    bytes out(data.size());
    cipher_encrypt(h.get(), out.data(), data.data(), data.size());
    EXPECT_EQ(out, expect);
  }
  skip_missing(missing);
}

INSTANTIATE_TEST_SUITE_P(Paths, OpenSslCrossCheck, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Native"; });

}  // namespace
}  // namespace ovk
