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

// A fresh secret 0 < k < q from the random pool (or the one a test set).
mpi_ptr draw_k(mpi* q) {
  if (mpi_ptr k{pubkey_test_take_k()}) return k;
  unsigned qbits = mpi_bit_length(q);
  mpi_ptr k(mpi_alloc_secure(mpi_get_nlimbs(q) + 1));
  if (crypto_debug_flag) log_debug("choosing a random k ");
  xptr<unsigned char> buf;
  for (;;) {
    progress('.');
    buf.reset(pubkey_redraw_random(buf.release(), qbits, RANDOM_LEVEL_STRONG, 4));
    mpi_set_from_bytes(k.get(), buf.get(), (qbits + 7) / 8, 0);
    mpi_clear_bits_from(k.get(), qbits);
    if (mpi_cmp(k.get(), q) >= 0) {
      progress('+');
      continue;
    }
    if (!mpi_cmp_ui(k.get(), 0)) {
      progress('-');
      continue;
    }
    break;
  }
  progress('\n');
  return k;
}

// kinv = k^-1 mod q. For a prime q that is k^(q-2) mod q, computed by the
// secret power, whose sequence of products does not depend on k. Which way
// to go is decided on q alone: a q that fails the Fermat test (only a key
// from outside has one) gets the general inverse, and ERR_BAD_SECRET_KEY
// when k has none.
int invert_k(mpi* kinv, mpi* k, mpi* q) {
  if (!fermat_base2(q)) return mpi_inv_mod(kinv, k, q) ? ERR_BAD_SECRET_KEY : 0;
  mpi_ptr e(mpi_alloc(mpi_get_nlimbs(q) + 1));
  mpi_sub_ui(e.get(), q, 2);
  static_cast<void>(mpi_pow_mod(kinv, k, e.get(), q));  // q is a prime
  return 0;
}

// r = (g^k mod p) mod q, s = k^-1 (hash + x r) mod q with a fresh secret
// 0 < k < q. ERR_BAD_SECRET_KEY when k has no inverse, which a prime q
// never allows.
int sign_values(mpi* r, mpi* s, mpi* hash, mpi** skey) {
  mpi* q = skey[Q];
  mpi_ptr k(draw_k(q));
  static_cast<void>(mpi_pow_mod(r, skey[G], k.get(), skey[P]));  // p > q > k: nonzero
  mpi_mod(r, r, q);

  mpi_ptr kinv(mpi_alloc_secure(mpi_get_nlimbs(q) + 1));
  if (int rc = invert_k(kinv.get(), k.get(), q)) return rc;
  mpi_ptr tmp(mpi_alloc_secure(mpi_get_nlimbs(skey[P]) + 1));
  mpi_mul(tmp.get(), skey[X], r);
  mpi_add(tmp.get(), tmp.get(), hash);
  mpi_mul_mod(s, kinv.get(), tmp.get(), q);
  return 0;
}

// 1 when {r, s} is a good signature of hash under the public key.
bool verify_values(mpi* r, mpi* s, mpi* hash, mpi** pkey) {
  mpi* q = pkey[Q];
  if (!(mpi_cmp_ui(r, 0) > 0 && mpi_cmp(r, q) < 0)) return false;
  if (!(mpi_cmp_ui(s, 0) > 0 && mpi_cmp(s, q) < 0)) return false;

  unsigned nl = mpi_get_nlimbs(pkey[P]) + 1;
  mpi_ptr w(mpi_alloc(nl)), u1(mpi_alloc(nl)), u2(mpi_alloc(nl)), v(mpi_alloc(nl));
  // s can lack an inverse only for a q that is not prime. With one, w is
  // prime to q and u2 = r w is not 0 mod q, so the product of powers has
  // the nonzero exponent it needs.
  if (mpi_inv_mod(w.get(), s, q)) return false;
  mpi_mul_mod(u1.get(), hash, w.get(), q);
  mpi_mul_mod(u2.get(), r, w.get(), q);
  mpi* bases[3] = {pkey[G], pkey[Y], nullptr};
  mpi* exps[3] = {u1.get(), u2.get(), nullptr};
  if (mpi_multi_pow_mod(v.get(), bases, exps, pkey[P])) return false;
  mpi_mod(v.get(), v.get(), q);
  return mpi_cmp(v.get(), r) == 0;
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
  if (!elg_prime_sizes_possible(1, nbits, qbits)) return ERR_INVALID_ARGUMENT;
  mpi** factors = nullptr;
  mpi_ptr p(generate_elg_prime(1, nbits, qbits, nullptr, &factors));
  mpi_ptr q(mpi_copy(factors[0]));
  if (mpi_bit_length(q.get()) != qbits) log_bug_here();

  unsigned nl = mpi_get_nlimbs(p.get()) + 1;
  mpi_ptr g(mpi_alloc(nl));
  {
    mpi_ptr e(mpi_alloc(nl)), h(mpi_alloc(nl));
    mpi_sub_ui(e.get(), p.get(), 1);
    mpi_div_floor(e.get(), e.get(), q.get());
    mpi_set_ui(h.get(), 1);
    do {
      mpi_add_ui(h.get(), h.get(), 1);
      static_cast<void>(mpi_pow_mod(g.get(), h.get(), e.get(), p.get()));  // p is a prime
    } while (!mpi_cmp_ui(g.get(), 1));
  }

  if (crypto_debug_flag) log_debug("choosing a random x ");
  mpi_ptr x(pubkey_gen_secret_x(qbits, q.get(), hook));

  mpi_ptr y(mpi_alloc(nl));
  static_cast<void>(mpi_pow_mod(y.get(), g.get(), x.get(), p.get()));  // as for g
  if (crypto_debug_flag) {
    progress('\n');
    mpi_log_dump("dsa  p= ", p.get());
    mpi_log_dump("dsa  q= ", q.get());
    mpi_log_dump("dsa  g= ", g.get());
    mpi_log_dump("dsa  y= ", y.get());
  }
  skey[P] = p.release();
  skey[Q] = q.release();
  skey[G] = g.release();
  skey[Y] = y.release();
  skey[X] = x.release();

  // Self-test: a random value signed with the new key verifies.
  mpi_ptr test(mpi_alloc(mpi_get_nlimbs(skey[Q]) + 1));
  pubkey_random_mpi(test.get(), qbits, RANDOM_LEVEL_WEAK, 0);
  mpi_ptr r(mpi_alloc(nl)), s(mpi_alloc(nl));
  if (sign_values(r.get(), s.get(), test.get(), skey) ||
      !verify_values(r.get(), s.get(), test.get(), skey))
    log_fatal("DSA:: sign, verify failed\n");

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
  mpi_ptr r(mpi_alloc(nl)), s(mpi_alloc(nl));
  if (int rc = sign_values(r.get(), s.get(), hash, skey)) return rc;
  result[0] = r.release();
  result[1] = s.release();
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
