#include "crypto/dsa.h"

#include "crypto/mpi/mpicoder.h"
#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

enum { P, Q, G, Y, X };

progress_hook hook;

void progress(int c) {
  if (crypto_debug_flag) hook.emit(c);
}

// r = (g^k mod p) mod q, s = k^-1 (hash + x r) mod q with a fresh secret
// 0 < k < q. ERR_BAD_SECRET_KEY when k has no inverse, which a prime q
// never allows.
int sign_values(mpi* r, mpi* s, mpi* hash, mpi** skey) {
  mpi* q = skey[Q];
  unsigned qbits = mpi_bit_length(q);
  unsigned nl = mpi_get_nlimbs(q) + 1;
  mpi* k = pubkey_test_take_k();
  if (!k) {
    k = mpi_alloc_secure(nl);
    if (crypto_debug_flag) log_debug("choosing a random k ");
    unsigned char* buf = nullptr;
    for (;;) {
      progress('.');
      buf = pubkey_redraw_random(buf, qbits, RANDOM_LEVEL_STRONG, 4);
      mpi_set_from_bytes(k, buf, (qbits + 7) / 8, 0);
      mpi_clear_bits_from(k, qbits);
      if (mpi_cmp(k, q) >= 0) {
        progress('+');
        continue;
      }
      if (!mpi_cmp_ui(k, 0)) {
        progress('-');
        continue;
      }
      break;
    }
    xfree(buf);
    progress('\n');
  }

  static_cast<void>(mpi_pow_mod(r, skey[G], k, skey[P]));  // p > q > k: nonzero
  mpi_mod(r, r, q);

  mpi* kinv = mpi_alloc_secure(nl);
  mpi* tmp = mpi_alloc_secure(mpi_get_nlimbs(skey[P]) + 1);
  int rc = mpi_inv_mod(kinv, k, q) ? ERR_BAD_SECRET_KEY : 0;
  if (!rc) {
    mpi_mul(tmp, skey[X], r);
    mpi_add(tmp, tmp, hash);
    mpi_mul_mod(s, kinv, tmp, q);
  }
  mpi_free(k);
  mpi_free(kinv);
  mpi_free(tmp);
  return rc;
}

// 1 when {r, s} is a good signature of hash under the public key.
bool verify_values(mpi* r, mpi* s, mpi* hash, mpi** pkey) {
  mpi* q = pkey[Q];
  if (!(mpi_cmp_ui(r, 0) > 0 && mpi_cmp(r, q) < 0)) return false;
  if (!(mpi_cmp_ui(s, 0) > 0 && mpi_cmp(s, q) < 0)) return false;

  unsigned nl = mpi_get_nlimbs(pkey[P]) + 1;
  mpi* w = mpi_alloc(nl);
  mpi* u1 = mpi_alloc(nl);
  mpi* u2 = mpi_alloc(nl);
  mpi* v = mpi_alloc(nl);
  bool good = false;
  // s can lack an inverse only for a q that is not prime. With one, w is
  // prime to q and u2 = r w is not 0 mod q, so the product of powers has
  // the nonzero exponent it needs.
  if (!mpi_inv_mod(w, s, q)) {
    mpi_mul_mod(u1, hash, w, q);
    mpi_mul_mod(u2, r, w, q);
    mpi* bases[3] = {pkey[G], pkey[Y], nullptr};
    mpi* exps[3] = {u1, u2, nullptr};
    if (!mpi_multi_pow_mod(v, bases, exps, pkey[P])) {
      mpi_mod(v, v, q);
      good = mpi_cmp(v, r) == 0;
    }
  }
  mpi_free(w);
  mpi_free(u1);
  mpi_free(u2);
  mpi_free(v);
  return good;
}

int check_public(mpi** pkey) {
  if (!pkey || !pkey[P] || !pkey[Q] || !pkey[G] || !pkey[Y]) return ERR_BAD_MPI;
  if (mpi_cmp_ui(pkey[P], 2) < 0 || mpi_cmp_ui(pkey[Q], 2) < 0) return ERR_BAD_PUBLIC_KEY;
  return 0;
}

int check_secret(mpi** skey) {
  if (!skey || !skey[X]) return ERR_BAD_MPI;
  if (int rc = check_public(skey)) return rc == ERR_BAD_PUBLIC_KEY ? ERR_BAD_SECRET_KEY : rc;
  return 0;
}

int generate(unsigned nbits, unsigned qbits, mpi** skey, mpi*** ret_factors) {
  mpi** factors = nullptr;
  mpi* p = generate_elg_prime(1, nbits, qbits, nullptr, &factors);
  mpi* q = mpi_copy(factors[0]);
  if (mpi_bit_length(q) != qbits) log_bug_here();

  unsigned nl = mpi_get_nlimbs(p) + 1;
  mpi* e = mpi_alloc(nl);
  mpi* g = mpi_alloc(nl);
  mpi* h = mpi_alloc(nl);
  mpi_sub_ui(e, p, 1);
  mpi_div_floor(e, e, q);
  mpi_set_ui(h, 1);
  do {
    mpi_add_ui(h, h, 1);
    static_cast<void>(mpi_pow_mod(g, h, e, p));  // p is a prime: cannot fail
  } while (!mpi_cmp_ui(g, 1));
  mpi_free(e);
  mpi_free(h);

  if (crypto_debug_flag) log_debug("choosing a random x ");
  mpi* x = pubkey_gen_secret_x(qbits, q, hook);

  mpi* y = mpi_alloc(nl);
  static_cast<void>(mpi_pow_mod(y, g, x, p));  // as for g
  if (crypto_debug_flag) {
    progress('\n');
    mpi_log_dump("dsa  p= ", p);
    mpi_log_dump("dsa  q= ", q);
    mpi_log_dump("dsa  g= ", g);
    mpi_log_dump("dsa  y= ", y);
  }
  skey[P] = p;
  skey[Q] = q;
  skey[G] = g;
  skey[Y] = y;
  skey[X] = x;

  // Self-test: a random value signed with the new key verifies.
  mpi* test = mpi_alloc(mpi_get_nlimbs(q) + 1);
  pubkey_random_mpi(test, qbits, RANDOM_LEVEL_WEAK, 0);
  mpi* r = mpi_alloc(nl);
  mpi* s = mpi_alloc(nl);
  if (sign_values(r, s, test, skey) || !verify_values(r, s, test, skey))
    log_fatal("DSA:: sign, verify failed\n");
  mpi_free(test);
  mpi_free(r);
  mpi_free(s);

  *ret_factors = factors;
  return 0;
}

}  // namespace

void dsa_set_progress_handler(progress_callback cb, void* opaque) {
  hook.cb = cb;
  hook.opaque = opaque;
}

const char* dsa_get_info(int algo, int* npkey, int* nskey, int* nenc, int* nsig, int* usage) {
  *npkey = 4;
  *nskey = 5;
  *nenc = 0;
  *nsig = 2;
  if (algo == PUBKEY_ALGO_DSA) {
    *usage = PUBKEY_USAGE_SIGN;
    return "DSA";
  }
  *usage = 0;
  return nullptr;
}

int dsa_generate(int algo, unsigned nbits, mpi** skey, mpi*** factors) {
  if (algo != PUBKEY_ALGO_DSA) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  if (nbits < 512) log_bug_here("nbits >= 512");
  if (!factors) log_bug_here("retfactors");
  return generate(nbits, 160, skey, factors);
}

int dsa2_generate(int algo, unsigned nbits, unsigned qbits, mpi** skey, mpi*** factors) {
  if (algo != PUBKEY_ALGO_DSA) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  if (nbits < 512) log_bug_here("nbits >= 512");
  if (qbits < 160) log_bug_here("qbits >= 160");
  if (qbits % 8) log_bug_here("qbits %8 == 0");
  if (!factors) log_bug_here("retfactors");
  return generate(nbits, qbits, skey, factors);
}

int dsa_check_secret_key(int algo, mpi** skey) {
  if (algo != PUBKEY_ALGO_DSA) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  if (int rc = check_secret(skey)) return rc;
  return pubkey_check_power(skey[P], skey[G], skey[Y], skey[X]);
}

int dsa_sign(int algo, mpi** result, mpi* hash, mpi** skey) {
  if (algo != PUBKEY_ALGO_DSA) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  if (!hash) return ERR_BAD_MPI;
  if (int rc = check_secret(skey)) return rc;
  unsigned nl = mpi_get_nlimbs(skey[P]) + 1;
  mpi* r = mpi_alloc(nl);
  mpi* s = mpi_alloc(nl);
  if (int rc = sign_values(r, s, hash, skey)) {
    mpi_free(r);
    mpi_free(s);
    return rc;
  }
  result[0] = r;
  result[1] = s;
  return 0;
}

int dsa_verify(int algo, mpi* hash, mpi** sig, mpi** pkey) {
  if (algo != PUBKEY_ALGO_DSA) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  if (!hash || !sig || !sig[0] || !sig[1]) return ERR_BAD_MPI;
  if (int rc = check_public(pkey)) return rc;
  return verify_values(sig[0], sig[1], hash, pkey) ? 0 : ERR_BAD_SIGNATURE;
}

unsigned dsa_get_nbits(int algo, mpi** pkey) {
  if (algo != PUBKEY_ALGO_DSA || !pkey || !pkey[P]) return 0;
  return mpi_bit_length(pkey[P]);
}

}  // namespace ovk
