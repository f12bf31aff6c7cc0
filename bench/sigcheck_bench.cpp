// Checking every certification of a key with 10,000 certifications by 100
// signers (whose blocks sit in an in-memory key database): the first pass
// verifies each one, a second pass over the same block takes every result
// from the signature cache and must run no public-key operation. Prints
// verifications per second beside OpenSSL's RSA verifications of the same
// key size, and the verifications each pass ran.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frontend/services.h"
#include "openpgp/getkey.h"
#include "openpgp/kbnode.h"
#include "openpgp/sigcheck-stats.h"
#include "openpgp/sigcheck.h"
#include "runtime/datetime.h"
#include "runtime/secmem.h"
#include "tests/support/capture.h"
#include "tests/support/key_maker.h"
#include "tests/support/memory_keydb.h"
#include "tests/support/openssl_pubkey.h"

namespace {

using namespace ovk;
using test::key_maker;

constexpr int kCerts = 10000;
constexpr int kSigners = 100;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One pass over every certification of the block: the number that checked
// good, the seconds it took and the verifications it ran.
struct pass {
  int good = 0;
  double seconds = 0;
  uint64_t verifications = 0;
};

pass check_all(key_node* kb) {
  pass p;
  uint64_t before = sigcheck_pubkey_verifications();
  auto start = std::chrono::steady_clock::now();
  for (key_node* n = kb; n; n = n->next)
    if (n->pkt->pkttype == PKT_SIGNATURE && sigcheck_key_signature(kb, n, nullptr) == 0) p.good++;
  p.seconds = seconds_since(start);
  p.verifications = sigcheck_pubkey_verifications() - before;
  return p;
}

// OpenSSL's PKCS#1 SHA-256 verifications per second with the same RSA key.
double openssl_verifications_per_second(const std::string& key_bytes) {
  kbnode_ptr kb(test::first_keyblock(key_bytes));
  test::pkey_ptr pkey = test::openssl_rsa(kb->pkt->pkt.secret_key->skey);
  unsigned char digest[32] = {1, 2, 3};
  unsigned char sig[512];
  size_t siglen = sizeof sig;
  test::pkey_ctx_ptr sctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  EVP_PKEY_sign_init(sctx.get());
  EVP_PKEY_CTX_set_rsa_padding(sctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(sctx.get(), EVP_sha256());
  if (EVP_PKEY_sign(sctx.get(), sig, &siglen, digest, sizeof digest) != 1) return 0;
  test::pkey_ctx_ptr vctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  EVP_PKEY_verify_init(vctx.get());
  EVP_PKEY_CTX_set_rsa_padding(vctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(vctx.get(), EVP_sha256());
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCerts; i++)
    if (EVP_PKEY_verify(vctx.get(), sig, siglen, digest, sizeof digest) != 1) return 0;
  return kCerts / seconds_since(start);
}

}  // namespace

int main() {
  // Secret key material (the signer's) lives in the secure pool.
  secmem_init(1 << 20);
  std::string key_bytes = test::read_file(test::data_path("interop/js-alice.key"));
  key_maker km(key_bytes);
  if (!km.ok()) {
    std::fprintf(stderr, "sigcheck_bench: no usable signing key in the fixtures\n");
    return 1;
  }
  uint32_t t = current_time() - 1000000;
  key_maker::key target = km.make_key(t);
  std::vector<key_maker::key> signers;
  for (int i = 0; i < kSigners; i++) {
    signers.push_back(km.make_key(t + 1 + static_cast<uint32_t>(i)));
    const key_maker::key& s = signers.back();
    test::memory_keydb_add(key_maker::key_packet(s, 6) + key_maker::uid_packet("signer") +
                           km.cert(s, s, "signer", 0x13, s.created + 1));
  }
  auto made = std::chrono::steady_clock::now();
  std::string block = key_maker::key_packet(target, 6) + key_maker::uid_packet("target");
  for (int i = 0; i < kCerts; i++)
    block += km.cert(signers[static_cast<size_t>(i % kSigners)], target, "target", 0x10,
                     t + 1000 + static_cast<uint32_t>(i));
  std::printf("made %d certifications in %.1f s\n", kCerts, seconds_since(made));

  kbnode_ptr kb(test::first_keyblock(block));
  pass first = check_all(kb.get());
  pass second = check_all(kb.get());
  opt.no_sig_cache = 1;
  pass uncached = check_all(kb.get());
  opt.no_sig_cache = 0;
  double openssl = openssl_verifications_per_second(key_bytes);

  std::printf("first pass:  %d good of %d, %llu verifications, %.3f s, %.0f verifications/s\n",
              first.good, kCerts, static_cast<unsigned long long>(first.verifications),
              first.seconds, first.verifications / first.seconds);
  std::printf("cached pass: %d good, %llu verifications, %.4f s, %.0f certifications/s\n",
              second.good, static_cast<unsigned long long>(second.verifications), second.seconds,
              second.good / second.seconds);
  std::printf("no cache:    %d good, %llu verifications, %.3f s, %.0f verifications/s\n",
              uncached.good, static_cast<unsigned long long>(uncached.verifications),
              uncached.seconds, uncached.verifications / uncached.seconds);
  std::printf("OpenSSL RSA-2048 PKCS#1 SHA-256: %.0f verifications/s (ovk at %.2f of it)\n",
              openssl, openssl ? (uncached.verifications / uncached.seconds) / openssl : 0);
  // The first pass also verifies each signer's self-signature once, when
  // its key is fetched.
  bool ok = first.good == kCerts && second.good == kCerts && uncached.good == kCerts &&
            second.verifications == 0 && first.verifications >= static_cast<uint64_t>(kCerts);
  if (!ok)
    std::printf("FAILED: every certification must check good, the cached pass verify none\n");
  return ok ? 0 : 1;
}
