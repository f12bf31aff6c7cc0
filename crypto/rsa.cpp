#include "crypto/rsa.h"

#include <cstdint>

#include "crypto/mpi/mpicoder.h"
#include "crypto/primegen.h"
#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "platform/platform.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"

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

// The blinding of one secret operation: a random r below 2^64, prime to n.
// r is small so that dividing by it mod n is a short exact division instead
// of a full inversion (which costs more than the secret operation itself);
// 64 random bits keep the blinded input unpredictable. Both words live in
// the secure pool, and r also as a secure MPI for the arithmetic.
struct blinding_words {
  uint64_t r;
  uint64_t n_inv;  // n^-1 mod r
};

struct blinding {
  xptr<blinding_words> w;
  mpi_ptr r;
};

uint64_t test_r = 0;  // the next r to try, when set
unsigned long blinded_count = 0;

// a^-1 mod m for a, m below 2^64; 0 when they share a factor. CT: the steps
// of Euclid's algorithm depend on a and m (r and n mod r).
uint64_t inverse_u64(uint64_t a, uint64_t m) {
  __int128 t = 0, next_t = 1;
  uint64_t rem = m, next_rem = a;
  while (next_rem) {
    uint64_t q = rem / next_rem;
    __int128 nt = t - static_cast<__int128>(q) * next_t;
    t = next_t;
    next_t = nt;
    uint64_t nr = rem - q * next_rem;
    rem = next_rem;
    next_rem = nr;
  }
  if (rem != 1) return 0;
  if (t < 0) t += m;
  return static_cast<uint64_t>(t);
}

// The value of a, which is below 2^64.
uint64_t get_u64(const mpi* a) {
  uint32_t words[2];
  mpi_get_low64(a, words);
  uint64_t v = (static_cast<uint64_t>(words[0]) << 32) | words[1];
  wipememory(words, sizeof words);
  return v;
}

void set_u64(mpi* a, uint64_t v) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; i++) bytes[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
  mpi_set_from_bytes(a, bytes, 8, 0);
  wipememory(bytes, sizeof bytes);
}

// Random bytes for the blinding values, taken from the pool 32 values at a
// time: every pool read mixes both pools, which alone would cost more than
// the blinding arithmetic. The block lives in the secure pool; each value's
// bytes are wiped as they are taken.
struct blinding_bytes {
  unsigned char* bytes = nullptr;
  size_t used = 0;
  unsigned epoch = 0;
};
constexpr size_t BLINDING_BYTES = 32 * 8;
blinding_bytes spare;

uint64_t next_blinding_word() {
  if (!spare.bytes || spare.epoch != secmem_epoch()) {
    // A block of an earlier pool went with that pool.
    spare.bytes = static_cast<unsigned char*>(xmalloc_secure(BLINDING_BYTES));
    spare.epoch = secmem_epoch();
    spare.used = BLINDING_BYTES;
  }
  if (spare.used == BLINDING_BYTES) {
    random_fill_buffer(spare.bytes, BLINDING_BYTES, RANDOM_LEVEL_WEAK);
    spare.used = 0;
  }
  unsigned char* p = spare.bytes + spare.used;
  uint64_t r = 0;
  for (int i = 0; i < 8; i++) r = (r << 8) | p[i];
  wipememory(p, 8);
  spare.used += 8;
  return r;
}

// Draws r until it is at least 2 and prime to n (a small test key can share
// a factor with it).
void draw_blinding(blinding* b, mpi** skey) {
  b->w.reset(static_cast<blinding_words*>(xmalloc_secure_zeroed(sizeof(blinding_words))));
  b->r.reset(mpi_alloc_secure(2));
  mpi_ptr n_mod_r(mpi_alloc_secure(2));
  uint64_t& r = b->w->r;
  do {
    if (test_r) {
      r = test_r;
      test_r = 0;
    } else {
      r = next_blinding_word();
    }
    if (r < 2) continue;
    set_u64(b->r.get(), r);
    mpi_mod(n_mod_r.get(), skey[N], b->r.get());
    b->w->n_inv = inverse_u64(get_u64(n_mod_r.get()), r);
  } while (!b->w->n_inv);
}

// output = input / r mod n, with t and km as scratch: for
// k = -input n^-1 mod r, input + k n is a multiple of r below (r + 1) n,
// and its quotient by r is below 2n.
void unblind(mpi* output, mpi* input, const blinding& b, mpi** skey, mpi* t, mpi* km) {
  uint64_t r = b.w->r;
  mpi_mod(t, input, b.r.get());
  uint64_t rem = get_u64(t);
  set_u64(km, static_cast<uint64_t>(static_cast<unsigned __int128>(r - rem) *
                                    b.w->n_inv % r));
  mpi_mul(t, skey[N], km);
  mpi_add(t, t, input);
  mpi_div_floor(output, t, b.r.get());
  if (mpi_cmp(output, skey[N]) >= 0) mpi_sub(output, output, skey[N]);
}

// output = input^d mod n by Garner's recombination:
// m1 + p * ((m2 - m1) * p^-1 mod q). p and q are at least 2 (check_secret).
// The two half-size powers run side by side. With a blinding, both halves of
// the input are multiplied by the matching half of r^e first, so the powers
// give m1 r and m2 r, and the result is divided by r at the end.
void rsa_secret(mpi* output, mpi* input, mpi** skey, const blinding* b) {
  unsigned nl = mpi_get_nlimbs(skey[N]) + 1;
  mpi_ptr m1(mpi_alloc_secure(nl)), m2(mpi_alloc_secure(nl));
  mpi_ptr h(mpi_alloc_secure(nl)), h2(mpi_alloc_secure(nl));
  mpi* base1 = input;
  mpi* base2 = input;
  if (b) {
    // The halves of r^e, side by side as the secret powers below; the input
    // is reduced first, so that each product is one of half-size values.
    static_cast<void>(mpi_pow_mod_pair(m1.get(), b->r.get(), skey[E], skey[P], m2.get(),
                                       b->r.get(), skey[E], skey[Q]));
    mpi_mod(h.get(), input, skey[P]);
    mpi_mul_mod(m1.get(), h.get(), m1.get(), skey[P]);
    mpi_mod(h2.get(), input, skey[Q]);
    mpi_mul_mod(m2.get(), h2.get(), m2.get(), skey[Q]);
    base1 = m1.get();
    base2 = m2.get();
  }

  mpi_sub_ui(h.get(), skey[P], 1);
  mpi_mod(h.get(), skey[D], h.get());
  mpi_sub_ui(h2.get(), skey[Q], 1);
  mpi_mod(h2.get(), skey[D], h2.get());
  // Prime moduli: neither power can fail.
  static_cast<void>(mpi_pow_mod_pair(m1.get(), base1, h.get(), skey[P], m2.get(), base2, h2.get(),
                                     skey[Q]));
  mpi_sub(h.get(), m2.get(), m1.get());
  if (mpi_is_neg(h.get())) mpi_add(h.get(), h.get(), skey[Q]);
  mpi_mul_mod(h.get(), skey[U], h.get(), skey[Q]);
  mpi_mul(h.get(), h.get(), skey[P]);
  if (!b) {
    mpi_add(output, m1.get(), h.get());
    return;
  }
  mpi_add(h2.get(), m1.get(), h.get());
  unblind(output, h2.get(), *b, skey, m1.get(), h.get());
}

// The secret operation on a value from outside (a signature's hash, an
// encrypted session key), blinded by a fresh r.
void rsa_blinded_secret(mpi* output, mpi* input, mpi** skey) {
  blinding b;
  draw_blinding(&b, skey);
  rsa_secret(output, input, skey, &b);
  blinded_count++;
}

// Encrypts and decrypts, then signs and verifies, a random value below n.
// The value is our own, so these secret operations go unblinded.
void self_test(unsigned nbits, mpi** skey) {
  unsigned tbits = nbits - 64;
  unsigned nl = mpi_get_nlimbs(skey[N]) + 1;
  mpi_ptr test(mpi_alloc(nl)), out1(mpi_alloc(nl)), out2(mpi_alloc_secure(nl));
  pubkey_random_mpi(test.get(), tbits, RANDOM_LEVEL_WEAK, 0);

  rsa_public(out1.get(), test.get(), skey);
  rsa_secret(out2.get(), out1.get(), skey, nullptr);
  if (mpi_cmp(test.get(), out2.get())) log_fatal("RSA operation: public, secret failed\n");
  rsa_secret(out1.get(), test.get(), skey, nullptr);
  rsa_public(out2.get(), out1.get(), skey);
  if (mpi_cmp(test.get(), out2.get())) log_fatal("RSA operation: secret, public failed\n");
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

  mpi_ptr p, q, n;
  for (;;) {
    p.reset(generate_secret_prime(nbits / 2));
    q.reset(generate_secret_prime(nbits / 2));
    int order = mpi_cmp(p.get(), q.get());
    if (order > 0) mpi_swap(p.get(), q.get());
    n.reset(mpi_alloc(mpi_bits_to_nlimbs(nbits)));
    mpi_mul(n.get(), p.get(), q.get());
    if (order && mpi_bit_length(n.get()) == nbits) break;
  }

  unsigned nl = mpi_get_nlimbs(n.get()) + 1;
  mpi_ptr e(mpi_alloc(1)), d, u;
  {
    mpi_ptr t1(mpi_alloc_secure(nl)), t2(mpi_alloc_secure(nl)), phi(mpi_alloc_secure(nl));
    mpi_ptr g(mpi_alloc_secure(nl)), f(mpi_alloc_secure(nl));
    mpi_sub_ui(t1.get(), p.get(), 1);
    mpi_sub_ui(t2.get(), q.get(), 1);
    mpi_mul(phi.get(), t1.get(), t2.get());
    static_cast<void>(mpi_gcd(g.get(), t1.get(), t2.get()));  // g itself is what is wanted
    mpi_div_floor(f.get(), phi.get(), g.get());

    mpi_set_ui(e.get(), 65537);
    while (!mpi_gcd(t1.get(), e.get(), phi.get())) mpi_add_ui(e.get(), e.get(), 2);

    d.reset(mpi_alloc_secure(nl));
    u.reset(mpi_alloc_secure(nl));
    // Both inverses exist: gcd(e, phi) = 1 and p, q are different primes.
    static_cast<void>(mpi_inv_mod(d.get(), e.get(), f.get()));
    static_cast<void>(mpi_inv_mod(u.get(), p.get(), q.get()));

    if (crypto_debug_flag) {
      mpi_log_dump("  n= ", n.get());
      mpi_log_dump("  e= ", e.get());
    }
    // The temporaries go back before the self-test, in the order they
    // came, so that its values reuse their blocks.
    t1.reset();
    t2.reset();
    phi.reset();
  }

  skey[N] = n.release();
  skey[E] = e.release();
  skey[D] = d.release();
  skey[P] = p.release();
  skey[Q] = q.release();
  skey[U] = u.release();
  self_test(nbits, skey);
  if (factors) *factors = xcalloc_array<mpi*>(1);
  return 0;
}

int rsa_check_secret_key(int algo, mpi** skey) {
  if (!serves(algo)) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  if (!skey) return ERR_BAD_MPI;
  for (int i = N; i <= U; i++)
    if (!skey[i]) return ERR_BAD_MPI;
  mpi_ptr t(mpi_alloc_secure(mpi_get_nlimbs(skey[P]) + mpi_get_nlimbs(skey[Q]) + 1));
  mpi_mul(t.get(), skey[P], skey[Q]);
  return mpi_cmp(t.get(), skey[N]) ? ERR_BAD_SECRET_KEY : 0;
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
  rsa_blinded_secret(*result, data[0], skey);
  return 0;
}

int rsa_sign(int algo, mpi** result, mpi* hash, mpi** skey) {
  if (algo != PUBKEY_ALGO_RSA && algo != PUBKEY_ALGO_RSA_S) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  if (!hash) return ERR_BAD_MPI;
  if (int rc = check_secret(skey)) return rc;
  result[0] = mpi_alloc(mpi_get_nlimbs(skey[N]) + 1);
  rsa_blinded_secret(result[0], hash, skey);
  return 0;
}

int rsa_verify(int algo, mpi* hash, mpi** sig, mpi** pkey) {
  if (algo != PUBKEY_ALGO_RSA && algo != PUBKEY_ALGO_RSA_S) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  if (!hash || !sig || !sig[0]) return ERR_BAD_MPI;
  if (int rc = check_public(pkey)) return rc;
  mpi_ptr result(mpi_alloc(mpi_get_nlimbs(pkey[N]) + 1));
  rsa_public(result.get(), sig[0], pkey);
  return mpi_cmp(result.get(), hash) ? ERR_BAD_SIGNATURE : 0;
}

void rsa_test_set_blinding(uint64_t r) { test_r = r; }

unsigned long rsa_test_blinding_count() { return blinded_count; }

unsigned rsa_get_nbits(int algo, mpi** pkey) {
  if (!serves(algo) || !pkey || !pkey[N]) return 0;
  return mpi_bit_length(pkey[N]);
}

void rsa_test_release_spare() {
  if (spare.bytes && spare.epoch == secmem_epoch()) xfree(spare.bytes);
  spare = blinding_bytes{};
}

}  // namespace ovk
