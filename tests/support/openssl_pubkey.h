// ovk's public-key MPIs as OpenSSL keys and back, for the interop test and
// the benchmark (which measure ovk against OpenSSL on the same keys). Header
// only: the test support library itself does not link OpenSSL.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

#include "crypto/mpi/mpicoder.h"
#include "crypto/mpi/mpiutil.h"
#include "runtime/memory.h"
#include "tests/support/openssl_owners.h"

namespace ovk::test {

struct pkey_free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
struct pkey_ctx_free {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free>;

inline bn_ptr to_bn(const mpi* a) {
  unsigned n = 0;
  unsigned char* p = mpi_get_bytes(a, &n, nullptr, 0);
  BIGNUM* b = BN_bin2bn(p, static_cast<int>(n), nullptr);
  xfree(p);
  return bn_ptr(b);
}

// A new plain MPI (secure when asked) of an OpenSSL number.
inline mpi* from_bn(const BIGNUM* b, bool secure = false) {
  std::vector<unsigned char> buf(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, buf.data());
  mpi* a = secure ? mpi_alloc_secure(0) : mpi_alloc(0);
  mpi_set_from_bytes(a, buf.data(), static_cast<unsigned>(buf.size()), 0);
  return a;
}

// A key pair of `type` from the built parameters (NULL on failure); frees bld.
inline pkey_ptr pkey_from_params(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params) != 1)
    pkey = nullptr;
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return pkey_ptr(pkey);
}

// OpenSSL's form of an ovk RSA secret key {n, e, d, p, q, u}.
inline pkey_ptr openssl_rsa(mpi** key) {
  bn_ptr n = to_bn(key[0]), e = to_bn(key[1]), d = to_bn(key[2]), p = to_bn(key[3]),
         q = to_bn(key[4]);
  bn_ptr dp(BN_new()), dq(BN_new()), qinv(BN_new()), t(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  BN_sub(t.get(), p.get(), BN_value_one());
  BN_mod(dp.get(), d.get(), t.get(), ctx);
  BN_sub(t.get(), q.get(), BN_value_one());
  BN_mod(dq.get(), d.get(), t.get(), ctx);
  BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx);
  BN_CTX_free(ctx);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
  return pkey_from_params("RSA", bld);
}

// ovk's form {n, e, d, p, q, u} (p < q) of an OpenSSL RSA key, into key[0..5];
// false when a part cannot be read.
inline bool ovk_rsa(EVP_PKEY* pkey, mpi** key) {
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                         OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2};
  for (int i = 0; i < 5; i++) {
    BIGNUM* b = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, names[i], &b) != 1) return false;
    key[i] = from_bn(b, i >= 2);
    BN_clear_free(b);
  }
  if (mpi_cmp(key[3], key[4]) > 0) mpi_swap(key[3], key[4]);
  key[5] = mpi_alloc_secure(0);
  return mpi_inv_mod(key[5], key[3], key[4]) == 0;
}

// OpenSSL's form of an ovk DSA secret key {p, q, g, y, x}.
inline pkey_ptr openssl_dsa(mpi** key) {
  bn_ptr p = to_bn(key[0]), q = to_bn(key[1]), g = to_bn(key[2]), y = to_bn(key[3]),
         x = to_bn(key[4]);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, q.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, y.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, x.get());
  return pkey_from_params("DSA", bld);
}

enum class rsa_raw_op { encrypt, decrypt, sign, recover };

// One raw RSA operation (RSA_NO_PADDING) of OpenSSL on a value of the
// modulus' length through a context made for it; the output length, or -1.
inline long rsa_raw(EVP_PKEY_CTX* ctx, rsa_raw_op op, const unsigned char* in, size_t inlen,
                    unsigned char* out, size_t outlen) {
  int ok = 0;
  switch (op) {
    case rsa_raw_op::encrypt: ok = EVP_PKEY_encrypt(ctx, out, &outlen, in, inlen); break;
    case rsa_raw_op::decrypt: ok = EVP_PKEY_decrypt(ctx, out, &outlen, in, inlen); break;
    case rsa_raw_op::sign: ok = EVP_PKEY_sign(ctx, out, &outlen, in, inlen); break;
    case rsa_raw_op::recover: ok = EVP_PKEY_verify_recover(ctx, out, &outlen, in, inlen); break;
  }
  return ok == 1 ? static_cast<long>(outlen) : -1;
}

// A context for rsa_raw, set up for `op` without padding; NULL on failure.
inline pkey_ctx_ptr rsa_raw_context(EVP_PKEY* pkey, rsa_raw_op op) {
  pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
  int ok = 0;
  switch (op) {
    case rsa_raw_op::encrypt: ok = EVP_PKEY_encrypt_init(ctx.get()); break;
    case rsa_raw_op::decrypt: ok = EVP_PKEY_decrypt_init(ctx.get()); break;
    case rsa_raw_op::sign: ok = EVP_PKEY_sign_init(ctx.get()); break;
    case rsa_raw_op::recover: ok = EVP_PKEY_verify_recover_init(ctx.get()); break;
  }
  if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) ctx.reset();
  return ctx;
}

}  // namespace ovk::test
