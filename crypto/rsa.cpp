#include "crypto/rsa.h"

#include "crypto/mpi/mpicoder.h"
#include "crypto/primegen.h"
#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

enum { N, E, D, P, Q, U };

// Keys and values come from packets: a missing MPI or a modulus below 2
// (which would reach a division by zero) is refused before any arithmetic.
int check_public(mpi** pkey) {
  if (!pkey || !pkey[N] || !pkey[E]) return ERR_BAD_MPI;
  if (mpi_cmp_ui(pkey[N], 2) < 0) return ERR_BAD_PUBLIC_KEY;
  return 0;
}

int check_secret(mpi** skey) {
  if (!skey) return ERR_BAD_MPI;
  for (int i = N; i <= U; i++)
    if (!skey[i]) return ERR_BAD_MPI;
  if (mpi_cmp_ui(skey[N], 2) < 0 || mpi_cmp_ui(skey[P], 2) < 0 || mpi_cmp_ui(skey[Q], 2) < 0)
    return ERR_BAD_SECRET_KEY;
  return 0;
}

// n is at least 2 here (check_public), so the power cannot fail.
void rsa_public(mpi* output, mpi* input, mpi** pkey) {
  static_cast<void>(mpi_pow_mod(output, input, pkey[E], pkey[N]));
}

// output = input^d mod n by Garner's recombination:
// m1 + p * ((m2 - m1) * p^-1 mod q). p and q are at least 2 (check_secret).
// The two half-size powers run side by side.
void rsa_secret(mpi* output, mpi* input, mpi** skey) {
  unsigned nl = mpi_get_nlimbs(skey[N]) + 1;
  mpi* m1 = mpi_alloc_secure(nl);
  mpi* m2 = mpi_alloc_secure(nl);
  mpi* h = mpi_alloc_secure(nl);
  mpi* h2 = mpi_alloc_secure(nl);

  mpi_sub_ui(h, skey[P], 1);
  mpi_mod(h, skey[D], h);
  mpi_sub_ui(h2, skey[Q], 1);
  mpi_mod(h2, skey[D], h2);
  // Prime moduli: neither power can fail.
  static_cast<void>(mpi_pow_mod_pair(m1, input, h, skey[P], m2, input, h2, skey[Q]));
  mpi_sub(h, m2, m1);
  if (mpi_is_neg(h)) mpi_add(h, h, skey[Q]);
  mpi_mul_mod(h, skey[U], h, skey[Q]);
  mpi_mul(h, h, skey[P]);
  mpi_add(output, m1, h);

  mpi_free(h2);
  mpi_free(h);
  mpi_free(m1);
  mpi_free(m2);
}

// Encrypts and decrypts, then signs and verifies, a random value below n.
void self_test(unsigned nbits, mpi** skey) {
  unsigned tbits = nbits - 64;
  unsigned nl = mpi_get_nlimbs(skey[N]) + 1;
  mpi* test = mpi_alloc(nl);
  mpi* out1 = mpi_alloc(nl);
  mpi* out2 = mpi_alloc_secure(nl);
  pubkey_random_mpi(test, tbits, RANDOM_LEVEL_WEAK, 0);

  rsa_public(out1, test, skey);
  rsa_secret(out2, out1, skey);
  if (mpi_cmp(test, out2)) log_fatal("RSA operation: public, secret failed\n");
  rsa_secret(out1, test, skey);
  rsa_public(out2, out1, skey);
  if (mpi_cmp(test, out2)) log_fatal("RSA operation: secret, public failed\n");
  mpi_free(test);
  mpi_free(out1);
  mpi_free(out2);
}

bool serves(int algo) {
  return algo == PUBKEY_ALGO_RSA || algo == PUBKEY_ALGO_RSA_E || algo == PUBKEY_ALGO_RSA_S;
}

}  // namespace

const char* rsa_get_info(int algo, int* npkey, int* nskey, int* nenc, int* nsig, int* usage) {
  *npkey = 2;
  *nskey = 6;
  *nenc = 1;
  *nsig = 1;
  switch (algo) {
    case PUBKEY_ALGO_RSA:
      *usage = PUBKEY_USAGE_SIGN | PUBKEY_USAGE_ENCRYPT;
      return "RSA";
    case PUBKEY_ALGO_RSA_E:
      *usage = PUBKEY_USAGE_ENCRYPT;
      return "RSA-E";
    case PUBKEY_ALGO_RSA_S:
      *usage = PUBKEY_USAGE_SIGN;
      return "RSA-S";
    default:
      *usage = 0;
      return nullptr;
  }
}

int rsa_generate(int algo, unsigned nbits, mpi** skey, mpi*** factors) {
  if (!serves(algo)) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  if (nbits < 64) return ERR_INVALID_ARGUMENT;
  nbits += nbits & 1;

  mpi *p, *q, *n;
  for (;;) {
    p = generate_secret_prime(nbits / 2);
    q = generate_secret_prime(nbits / 2);
    int order = mpi_cmp(p, q);
    if (order > 0) mpi_swap(p, q);
    n = mpi_alloc(mpi_bits_to_nlimbs(nbits));
    mpi_mul(n, p, q);
    if (order && mpi_bit_length(n) == nbits) break;
    mpi_free(p);
    mpi_free(q);
    mpi_free(n);
  }

  unsigned nl = mpi_get_nlimbs(n) + 1;
  mpi* t1 = mpi_alloc_secure(nl);
  mpi* t2 = mpi_alloc_secure(nl);
  mpi* phi = mpi_alloc_secure(nl);
  mpi* g = mpi_alloc_secure(nl);
  mpi* f = mpi_alloc_secure(nl);
  mpi_sub_ui(t1, p, 1);
  mpi_sub_ui(t2, q, 1);
  mpi_mul(phi, t1, t2);
  static_cast<void>(mpi_gcd(g, t1, t2));  // g itself is what is wanted
  mpi_div_floor(f, phi, g);

  mpi* e = mpi_alloc(1);
  mpi_set_ui(e, 65537);
  while (!mpi_gcd(t1, e, phi)) mpi_add_ui(e, e, 2);

  mpi* d = mpi_alloc_secure(nl);
  mpi* u = mpi_alloc_secure(nl);
  // Both inverses exist: gcd(e, phi) = 1 and p, q are different primes.
  static_cast<void>(mpi_inv_mod(d, e, f));
  static_cast<void>(mpi_inv_mod(u, p, q));

  if (crypto_debug_flag) {
    mpi_log_dump("  n= ", n);
    mpi_log_dump("  e= ", e);
  }
  mpi_free(t1);
  mpi_free(t2);
  mpi_free(phi);
  mpi_free(g);
  mpi_free(f);

  skey[N] = n;
  skey[E] = e;
  skey[D] = d;
  skey[P] = p;
  skey[Q] = q;
  skey[U] = u;
  self_test(nbits, skey);
  if (factors) *factors = xcalloc_array<mpi*>(1);
  return 0;
}

int rsa_check_secret_key(int algo, mpi** skey) {
  if (!serves(algo)) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  if (!skey) return ERR_BAD_MPI;
  for (int i = N; i <= U; i++)
    if (!skey[i]) return ERR_BAD_MPI;
  mpi* t = mpi_alloc_secure(mpi_get_nlimbs(skey[P]) + mpi_get_nlimbs(skey[Q]) + 1);
  mpi_mul(t, skey[P], skey[Q]);
  int rc = mpi_cmp(t, skey[N]) ? ERR_BAD_SECRET_KEY : 0;
  mpi_free(t);
  return rc;
}

int rsa_encrypt(int algo, mpi** result, mpi* data, mpi** pkey) {
  if (algo != PUBKEY_ALGO_RSA && algo != PUBKEY_ALGO_RSA_E) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  if (!data) return ERR_BAD_MPI;
  if (int rc = check_public(pkey)) return rc;
  result[0] = mpi_alloc(mpi_get_nlimbs(pkey[N]) + 1);
  rsa_public(result[0], data, pkey);
  return 0;
}

int rsa_decrypt(int algo, mpi** result, mpi** data, mpi** skey) {
  if (algo != PUBKEY_ALGO_RSA && algo != PUBKEY_ALGO_RSA_E) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  if (!data || !data[0]) return ERR_BAD_MPI;
  if (int rc = check_secret(skey)) return rc;
  *result = mpi_alloc_secure(mpi_get_nlimbs(skey[N]) + 1);
  rsa_secret(*result, data[0], skey);
  return 0;
}

int rsa_sign(int algo, mpi** result, mpi* hash, mpi** skey) {
  if (algo != PUBKEY_ALGO_RSA && algo != PUBKEY_ALGO_RSA_S) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  if (!hash) return ERR_BAD_MPI;
  if (int rc = check_secret(skey)) return rc;
  result[0] = mpi_alloc(mpi_get_nlimbs(skey[N]) + 1);
  rsa_secret(result[0], hash, skey);
  return 0;
}

int rsa_verify(int algo, mpi* hash, mpi** sig, mpi** pkey) {
  if (algo != PUBKEY_ALGO_RSA && algo != PUBKEY_ALGO_RSA_S) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  if (!hash || !sig || !sig[0]) return ERR_BAD_MPI;
  if (int rc = check_public(pkey)) return rc;
  mpi* result = mpi_alloc(mpi_get_nlimbs(pkey[N]) + 1);
  rsa_public(result, sig[0], pkey);
  int rc = mpi_cmp(result, hash) ? ERR_BAD_SIGNATURE : 0;
  mpi_free(result);
  return rc;
}

unsigned rsa_get_nbits(int algo, mpi** pkey) {
  if (!serves(algo) || !pkey || !pkey[N]) return 0;
  return mpi_bit_length(pkey[N]);
}

}  // namespace ovk
