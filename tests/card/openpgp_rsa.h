// RSA around the test card's keys for the card tests: the modulus and
// signature recovery by OpenSSL, and ovk's RSA verification, encryption
// and version 4 fingerprint of the same keys.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "openpgp/keyid.h"
#include "openpgp/packet.h"
#include "tests/card/scripted_reader.h"
#include "tests/support/mpi_array.h"
#include "tests/support/test_card.h"

namespace ovk::test {

// n of a card key, by OpenSSL.
inline bytes modulus(const test_card::rsa_key& k) {
  BIGNUM* p = BN_bin2bn(k.p.data(), int(k.p.size()), nullptr);
  BIGNUM* q = BN_bin2bn(k.q.data(), int(k.q.size()), nullptr);
  BIGNUM* n = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  EXPECT_TRUE(BN_mul(n, p, q, ctx));
  bytes out(size_t(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  BN_free(p), BN_free(q), BN_free(n), BN_CTX_free(ctx);
  return out;
}

// What OpenSSL recovers from a PKCS #1 v1.5 signature by the key; empty
// when it is not one.
inline bytes openssl_recover(const test_card::rsa_key& k, const bytes& sig) {
  bytes n = modulus(k);
  RSA* rsa = RSA_new();
  RSA_set0_key(rsa, BN_bin2bn(n.data(), int(n.size()), nullptr),
               BN_bin2bn(k.e.data(), int(k.e.size()), nullptr), nullptr);
  bytes out(n.size());
  int len = RSA_public_decrypt(int(sig.size()), sig.data(), out.data(), rsa, RSA_PKCS1_PADDING);
  RSA_free(rsa);
  out.resize(len > 0 ? size_t(len) : 0);
  return out;
}

// ovk's RSA verification of the signature over the frame of `info`.
inline int ovk_verify(const test_card::rsa_key& k, const bytes& info, const bytes& sig) {
  bytes n = modulus(k);
  bytes frame(n.size(), 0xFF);
  frame[0] = 0, frame[1] = 1;
  frame[n.size() - info.size() - 1] = 0;
  std::copy(info.begin(), info.end(), frame.end() - long(info.size()));
  mpi_array key({mpi_from_bytes(n).get(), mpi_from_bytes(k.e).get()});
  mpi_array s({mpi_from_bytes(sig).get()});
  mpi_ptr h = mpi_from_bytes(frame);
  return pubkey_verify(PUBKEY_ALGO_RSA, h.get(), s.get(), key.get());
}

// ovk's RSA encryption of `message` in a PKCS #1 v1.5 block for the key.
inline bytes ovk_encrypt(const test_card::rsa_key& k, const bytes& message) {
  bytes n = modulus(k);
  bytes frame(n.size(), 0);
  frame[1] = 2;
  size_t pad = n.size() - 3 - message.size();
  for (size_t i = 0; i < pad; i++) {
    do random_fill_buffer(&frame[2 + i], 1, RANDOM_LEVEL_WEAK);
    while (!frame[2 + i]);
  }
  std::copy(message.begin(), message.end(), frame.end() - long(message.size()));
  mpi_array key({mpi_from_bytes(n).get(), mpi_from_bytes(k.e).get()});
  mpi_array enc(1);
  mpi_ptr m = mpi_from_bytes(frame);
  EXPECT_EQ(pubkey_encrypt(PUBKEY_ALGO_RSA, enc.get(), m.get(), key.get()), 0);
  return mpi_bytes(enc[0], n.size());
}

// Subsystem 3's fingerprint of a version 4 RSA key.
inline bytes packet_fingerprint(const bytes& n, const bytes& e, uint32_t created) {
  public_key pk{};
  pk.version = 4;
  pk.pubkey_algo = PUBKEY_ALGO_RSA;
  pk.created = created;
  mpi_ptr mn = mpi_from_bytes(n), me = mpi_from_bytes(e);
  pk.public_mpis[0] = mn.get();
  pk.public_mpis[1] = me.get();
  unsigned char fpr[MAX_FINGERPRINT_LEN];
  size_t len = 0;
  fingerprint_from_public_key(&pk, fpr, &len);
  return bytes(fpr, fpr + len);
}

}  // namespace ovk::test
