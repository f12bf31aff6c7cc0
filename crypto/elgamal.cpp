#include "crypto/elgamal.h"

#include "crypto/mpi/mpicoder.h"
#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

enum { P, G, Y, X };

progress_hook hook;

void progress(int c) { hook.emit(c); }

void debug_progress(int c) {
  if (crypto_debug_flag) progress(c);
}

// Bits of p up to -> bits of the subgroup that sizes the exponents.
struct subgroup_row {
  unsigned pbits, qbits;
};
constexpr subgroup_row subgroup_table[] = {
    {512, 119},  {768, 145},  {1024, 165}, {1280, 183}, {1536, 198}, {1792, 212},
    {2048, 225}, {2304, 237}, {2560, 249}, {2816, 259}, {3072, 269}, {3328, 279},
    {3584, 288}, {3840, 296}, {4096, 305}, {4352, 313}, {4608, 320}, {4864, 328},
    {5120, 335},
};

// A secret k with 0 < k < p - 1 and gcd(k, p - 1) = 1, or NULL when p is too
// short for the exponent size (such a p can only come from outside).
mpi* gen_k(mpi* p) {
  unsigned pbits = mpi_bit_length(p);
  unsigned kbits = elg_subgroup_bits(pbits) * 3 / 2;
  if (kbits >= pbits) return nullptr;
  if (mpi* k = pubkey_test_take_k()) return k;

  mpi_ptr k(mpi_alloc_secure(mpi_get_nlimbs(p) + 1));
  mpi_ptr temp(mpi_alloc(mpi_get_nlimbs(p) + 1));
  mpi_ptr p_1(mpi_copy(p));
  mpi_sub_ui(p_1.get(), p, 1);
  if (crypto_debug_flag) log_debug("choosing a random k of %u bits", kbits);
  xptr<unsigned char> buf;
  for (bool found = false; !found;) {
    buf.reset(pubkey_redraw_random(buf.release(), kbits, RANDOM_LEVEL_STRONG, 4));
    mpi_set_from_bytes(k.get(), buf.get(), (kbits + 7) / 8, 0);
    for (;;) {
      if (mpi_cmp(k.get(), p_1.get()) >= 0) {
        debug_progress('+');
        break;
      }
      if (!mpi_cmp_ui(k.get(), 0)) {
        debug_progress('-');
        break;
      }
      if (mpi_gcd(temp.get(), k.get(), p_1.get())) {
        found = true;
        break;
      }
      mpi_add_ui(k.get(), k.get(), 1);
      debug_progress('.');
    }
  }
  debug_progress('\n');
  return k.release();
}

int check_public(mpi** pkey) {
  if (!pkey || !pkey[P] || !pkey[G] || !pkey[Y]) return ERR_BAD_MPI;
  return 0;
}

int check_secret(mpi** skey) {
  if (!skey || !skey[P] || !skey[G] || !skey[Y] || !skey[X]) return ERR_BAD_MPI;
  if (mpi_cmp_ui(skey[P], 2) < 0) return ERR_BAD_SECRET_KEY;
  return 0;
}

// a = g^k mod p, b = y^k * input mod p with a fresh k; ERR_BAD_PUBLIC_KEY
// when p leaves no room for k (a p that has room is far from zero).
int encrypt_values(mpi* a, mpi* b, mpi* input, mpi** pkey) {
  mpi_ptr k(gen_k(pkey[P]));
  if (!k) return ERR_BAD_PUBLIC_KEY;
  // A p with room for k is nonzero: the powers cannot fail.
  static_cast<void>(mpi_pow_mod(a, pkey[G], k.get(), pkey[P]));
  static_cast<void>(mpi_pow_mod(b, pkey[Y], k.get(), pkey[P]));
  mpi_mul_mod(b, b, input, pkey[P]);
  return 0;
}

// output = b * (a^x)^-1 mod p; ERR_BAD_MPI when a^x has no inverse (a is
// a multiple of p, or shares a factor with a p that is not prime).
int decrypt_values(mpi* output, mpi* a, mpi* b, mpi** skey) {
  mpi_ptr t1(mpi_alloc_secure(mpi_get_nlimbs(skey[P]) + 1));
  mpi_ptr t2(mpi_alloc_secure(mpi_get_nlimbs(skey[P]) + 1));
  if (int rc = mpi_pow_mod(t1.get(), a, skey[X], skey[P])) return rc;
  if (int rc = mpi_inv_mod(t2.get(), t1.get(), skey[P])) return rc;
  mpi_mul_mod(output, b, t2.get(), skey[P]);
  return 0;
}

}  // namespace

unsigned elg_subgroup_bits(unsigned pbits) {
  for (const auto& row : subgroup_table)
    if (pbits <= row.pbits) return row.qbits;
  return pbits / 8 + 200;
}

void elg_set_progress_handler(progress_callback cb, void* opaque) {
  hook.cb = cb;
  hook.opaque = opaque;
}

const char* elg_get_info(int algo, int* npkey, int* nskey, int* nenc, int* nsig, int* usage) {
  *npkey = 3;
  *nskey = 4;
  *nenc = 2;
  *nsig = 2;
  if (algo == PUBKEY_ALGO_ELG_E) {
    *usage = PUBKEY_USAGE_ENCRYPT;
    return "ELG-E";
  }
  *usage = 0;
  return nullptr;
}

int elg_generate(int algo, unsigned nbits, mpi** skey, mpi*** factors) {
  if (algo != PUBKEY_ALGO_ELG_E) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  unsigned qbits = elg_subgroup_bits(nbits);
  qbits += qbits & 1;
  if (!elg_prime_sizes_possible(0, nbits, qbits)) return ERR_INVALID_ARGUMENT;
  mpi_ptr g(mpi_alloc(1));
  mpi_ptr p(generate_elg_prime(0, nbits, qbits, g.get(), factors));
  unsigned xbits = qbits * 3 / 2;
  if (xbits >= nbits) log_bug_here();

  unsigned nl = mpi_get_nlimbs(p.get()) + 1;
  if (crypto_debug_flag) log_debug("choosing a random x of size %u", xbits);
  mpi_ptr x(pubkey_gen_secret_x(xbits, p.get(), hook));

  mpi_ptr y(mpi_alloc(nl));
  static_cast<void>(mpi_pow_mod(y.get(), g.get(), x.get(), p.get()));  // p is a prime: cannot fail
  if (crypto_debug_flag) {
    progress('\n');
    mpi_log_dump("elg  p= ", p.get());
    mpi_log_dump("elg  g= ", g.get());
    mpi_log_dump("elg  y= ", y.get());
  }

  skey[P] = p.release();
  skey[G] = g.release();
  skey[Y] = y.release();
  skey[X] = x.release();

  // Self-test: a random value below p survives encryption and decryption.
  unsigned tbits = nbits - 64;
  mpi_ptr test(mpi_alloc(nl)), a(mpi_alloc(nl)), b(mpi_alloc(nl)), out(mpi_alloc_secure(nl));
  pubkey_random_mpi(test.get(), tbits, RANDOM_LEVEL_WEAK, 0);
  if (encrypt_values(a.get(), b.get(), test.get(), skey) ||
      decrypt_values(out.get(), a.get(), b.get(), skey) || mpi_cmp(test.get(), out.get()))
    log_fatal("Elgamal operation: encrypt, decrypt failed\n");
  return 0;
}

int elg_check_secret_key(int algo, mpi** skey) {
  if (algo != PUBKEY_ALGO_ELG_E) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  if (int rc = check_secret(skey)) return rc;
  return pubkey_check_power(skey[P], skey[G], skey[Y], skey[X]);
}

int elg_encrypt(int algo, mpi** result, mpi* data, mpi** pkey) {
  if (algo != PUBKEY_ALGO_ELG_E) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  if (!data) return ERR_BAD_MPI;
  if (int rc = check_public(pkey)) return rc;
  unsigned nl = mpi_get_nlimbs(pkey[P]) + 1;
  mpi_ptr a(mpi_alloc(nl)), b(mpi_alloc(nl));
  if (int rc = encrypt_values(a.get(), b.get(), data, pkey)) return rc;
  result[0] = a.release();
  result[1] = b.release();
  return 0;
}

int elg_decrypt(int algo, mpi** result, mpi** data, mpi** skey) {
  if (algo != PUBKEY_ALGO_ELG_E) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  if (!data || !data[0] || !data[1]) return ERR_BAD_MPI;
  if (int rc = check_secret(skey)) return rc;
  mpi_ptr out(mpi_alloc_secure(mpi_get_nlimbs(skey[P]) + 1));
  if (int rc = decrypt_values(out.get(), data[0], data[1], skey)) return rc;
  *result = out.release();
  return 0;
}

unsigned elg_get_nbits(int algo, mpi** pkey) {
  if (algo != PUBKEY_ALGO_ELG_E || !pkey || !pkey[P]) return 0;
  return mpi_bit_length(pkey[P]);
}

}  // namespace ovk
