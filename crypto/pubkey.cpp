#include "crypto/pubkey.h"

#include <cstring>

#include "crypto/dsa.h"
#include "crypto/elgamal.h"
#include "crypto/mpi/mpicoder.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

int crypto_debug_flag = 0;

namespace {

constexpr int TABLE_SIZE = 5;
constexpr int DISABLE_SLOTS = 10;

// Five registered algorithms, then an entry whose name is NULL.
pubkey_descriptor pubkey_table[TABLE_SIZE + 1];
bool table_ready = false;
int disabled_pubkey_algos[DISABLE_SLOTS];
mpi* test_k = nullptr;

// What an algorithm lacks: the callers check usage first, so reaching one of
// these is refused, not trusted.
int no_encrypt(int, mpi**, mpi*, mpi**) { return ERR_UNUSABLE_PUBKEY_ALGORITHM; }
int no_decrypt(int, mpi**, mpi**, mpi**) { return ERR_UNUSABLE_PUBKEY_ALGORITHM; }
int no_sign(int, mpi**, mpi*, mpi**) { return ERR_UNUSABLE_PUBKEY_ALGORITHM; }
int no_verify(int, mpi*, mpi**, mpi**) { return ERR_UNUSABLE_PUBKEY_ALGORITHM; }

void fill(pubkey_descriptor& d, int algo, pubkey_get_info_fn info) {
  d.algo = algo;
  d.name = info(algo, &d.npkey, &d.nskey, &d.nenc, &d.nsig, &d.usage);
  if (!d.name) log_bug_here();
}

const pubkey_descriptor* lookup(int algo) {
  for (int pass = 0; pass < 2; pass++) {
    for (const pubkey_descriptor* d = pubkey_table; d->name; d++)
      if (d->algo == algo) return d;
    if (table_ready) break;
    setup_pubkey_table();
  }
  return nullptr;
}

bool is_disabled(int algo) {
  for (int slot : disabled_pubkey_algos)
    if (slot == algo) return true;
  return false;
}

void dump_mpis(const char* label, mpi** a, int n) {
  for (int i = 0; i < n; i++) mpi_log_dump(label, a ? a[i] : nullptr);
}

}  // namespace

void setup_pubkey_table() {
  pubkey_descriptor* d = pubkey_table;
  fill(*d, PUBKEY_ALGO_ELG_E, elg_get_info);
  d->generate = elg_generate;
  d->check_secret_key = elg_check_secret_key;
  d->encrypt = elg_encrypt;
  d->decrypt = elg_decrypt;
  d->sign = no_sign;
  d->verify = no_verify;
  d->get_nbits = elg_get_nbits;
  d++;
  fill(*d, PUBKEY_ALGO_DSA, dsa_get_info);
  d->generate = dsa_generate;
  d->check_secret_key = dsa_check_secret_key;
  d->encrypt = no_encrypt;
  d->decrypt = no_decrypt;
  d->sign = dsa_sign;
  d->verify = dsa_verify;
  d->get_nbits = dsa_get_nbits;
  d++;
  for (int algo : {PUBKEY_ALGO_RSA, PUBKEY_ALGO_RSA_E, PUBKEY_ALGO_RSA_S}) {
    fill(*d, algo, rsa_get_info);
    d->generate = rsa_generate;
    d->check_secret_key = rsa_check_secret_key;
    d->encrypt = algo == PUBKEY_ALGO_RSA_S ? no_encrypt : rsa_encrypt;
    d->decrypt = algo == PUBKEY_ALGO_RSA_S ? no_decrypt : rsa_decrypt;
    d->sign = algo == PUBKEY_ALGO_RSA_E ? no_sign : rsa_sign;
    d->verify = algo == PUBKEY_ALGO_RSA_E ? no_verify : rsa_verify;
    d->get_nbits = rsa_get_nbits;
    d++;
  }
  d->name = nullptr;
  table_ready = true;
}

const char* pubkey_algo_name(int algo) {
  if (algo == PUBKEY_ALGO_ELG) return "ELG";
  const pubkey_descriptor* d = lookup(algo);
  return d ? d->name : nullptr;
}

int pubkey_name_to_algo(const char* name) {
  if (!table_ready) setup_pubkey_table();
  for (const pubkey_descriptor* d = pubkey_table; d->name; d++)
    if (!ascii_strcasecmp(d->name, name)) return d->algo;
  return 0;
}

namespace {

// One MPI count of an id; id 20 has the counts of Elgamal without being
// registered.
int mpi_count(int algo, int pubkey_descriptor::*count, int elg_count) {
  if (algo == PUBKEY_ALGO_ELG) return elg_count;
  const pubkey_descriptor* d = lookup(algo);
  return d ? d->*count : 0;
}

}  // namespace

int pubkey_public_mpi_count(int algo) { return mpi_count(algo, &pubkey_descriptor::npkey, 3); }
int pubkey_secret_mpi_count(int algo) { return mpi_count(algo, &pubkey_descriptor::nskey, 4); }
int pubkey_enc_mpi_count(int algo) { return mpi_count(algo, &pubkey_descriptor::nenc, 2); }
int pubkey_sig_mpi_count(int algo) { return mpi_count(algo, &pubkey_descriptor::nsig, 2); }

int pubkey_check_algo(int algo) {
  return lookup(algo) && !is_disabled(algo) ? 0 : ERR_UNKNOWN_PUBKEY_ALGORITHM;
}

int pubkey_check_algo_usage(int algo, int use) {
  if (use == PUBKEY_USAGE_ENCRYPT && algo == PUBKEY_ALGO_ELG) algo = PUBKEY_ALGO_ELG_E;
  const pubkey_descriptor* d = lookup(algo);
  if (!d) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  if ((use & PUBKEY_USAGE_SIGN) && !(d->usage & PUBKEY_USAGE_SIGN))
    return ERR_UNUSABLE_PUBKEY_ALGORITHM;
  if ((use & PUBKEY_USAGE_ENCRYPT) && !(d->usage & PUBKEY_USAGE_ENCRYPT))
    return ERR_UNUSABLE_PUBKEY_ALGORITHM;
  return is_disabled(algo) ? ERR_UNKNOWN_PUBKEY_ALGORITHM : 0;
}

void pubkey_disable_algo(int algo) {
  for (int& slot : disabled_pubkey_algos)
    if (!slot || slot == algo) {
      slot = algo;
      return;
    }
  log_fatal("can't disable pubkey algo %d: table full\n", algo);
}

unsigned pubkey_nbits(int algo, mpi** pkey) {
  if (algo == PUBKEY_ALGO_ELG) return pkey && pkey[0] ? mpi_bit_length(pkey[0]) : 0;
  const pubkey_descriptor* d = lookup(algo);
  return d ? d->get_nbits(algo, pkey) : 0;
}

int pubkey_generate(int algo, unsigned nbits, mpi** skey, mpi*** factors) {
  const pubkey_descriptor* d = lookup(algo);
  return d ? d->generate(algo, nbits, skey, factors) : ERR_UNKNOWN_PUBKEY_ALGORITHM;
}

int pubkey_check_secret_key(int algo, mpi** skey) {
  const pubkey_descriptor* d = lookup(algo);
  return d ? d->check_secret_key(algo, skey) : ERR_UNKNOWN_PUBKEY_ALGORITHM;
}

int pubkey_encrypt(int algo, mpi** result, mpi* data, mpi** pkey) {
  if (crypto_debug_flag) {
    log_debug("pubkey_encrypt: algo=%d\n", algo);
    dump_mpis("  pkey:", pkey, pubkey_public_mpi_count(algo));
    // The input is a framed session key: never shown, only its length.
    log_secret_length("  data:", data ? (mpi_bit_length(data) + 7) / 8 : 0);
  }
  if (algo == PUBKEY_ALGO_ELG) algo = PUBKEY_ALGO_ELG_E;
  const pubkey_descriptor* d = lookup(algo);
  if (!d) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  int rc = d->encrypt(algo, result, data, pkey);
  if (!rc && crypto_debug_flag) dump_mpis("  encr:", result, d->nenc);
  return rc;
}

int pubkey_decrypt(int algo, mpi** result, mpi** data, mpi** skey) {
  *result = nullptr;
  if (crypto_debug_flag) {
    log_debug("pubkey_decrypt: algo=%d\n", algo);
    dump_mpis("  data:", data, pubkey_enc_mpi_count(algo));
  }
  if (algo == PUBKEY_ALGO_ELG) algo = PUBKEY_ALGO_ELG_E;
  const pubkey_descriptor* d = lookup(algo);
  return d ? d->decrypt(algo, result, data, skey) : ERR_UNKNOWN_PUBKEY_ALGORITHM;
}

int pubkey_sign(int algo, mpi** result, mpi* hash, mpi** skey) {
  if (crypto_debug_flag) {
    log_debug("pubkey_sign: algo=%d\n", algo);
    mpi_log_dump("  data:", hash);
  }
  const pubkey_descriptor* d = lookup(algo);
  if (!d) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  int rc = d->sign(algo, result, hash, skey);
  if (!rc && crypto_debug_flag) dump_mpis("   sig:", result, d->nsig);
  return rc;
}

int pubkey_verify(int algo, mpi* hash, mpi** data, mpi** pkey) {
  const pubkey_descriptor* d = lookup(algo);
  return d ? d->verify(algo, hash, data, pkey) : ERR_UNKNOWN_PUBKEY_ALGORITHM;
}

void pubkey_random_mpi(mpi* a, unsigned nbits, int level, int secure) {
  xptr<unsigned char> bytes(random_alloc_bits(nbits, level, secure));
  mpi_set_from_bytes(a, bytes.get(), (nbits + 7) / 8, 0);
}

mpi* pubkey_gen_secret_x(unsigned xbits, mpi* n, const progress_hook& hook) {
  mpi_ptr x(mpi_alloc_secure(mpi_get_nlimbs(n) + 1));
  mpi_ptr n_1(mpi_alloc(mpi_get_nlimbs(n) + 1));
  mpi_sub_ui(n_1.get(), n, 1);
  xptr<unsigned char> buf;
  do {
    if (crypto_debug_flag) hook.emit('.');
    buf.reset(pubkey_redraw_random(buf.release(), xbits, RANDOM_LEVEL_VERY_STRONG, 2));
    mpi_set_from_bytes(x.get(), buf.get(), (xbits + 7) / 8, 0);
    mpi_clear_bits_from(x.get(), xbits + 1);
  } while (mpi_cmp_ui(x.get(), 0) <= 0 || mpi_cmp(x.get(), n_1.get()) >= 0);
  return x.release();
}

int pubkey_check_power(mpi* p, mpi* g, mpi* y, mpi* x) {
  mpi_ptr t(mpi_alloc(mpi_get_nlimbs(p) + 1));
  if (int rc = mpi_pow_mod(t.get(), g, x, p)) return rc;
  return mpi_cmp(t.get(), y) ? ERR_BAD_SECRET_KEY : 0;
}

unsigned char* pubkey_redraw_random(unsigned char* buf, unsigned nbits, int level, size_t count) {
  xptr<unsigned char> old(buf);
  if (old && nbits >= count * 8) {
    xptr<unsigned char> fresh(random_alloc_bits(static_cast<unsigned>(count * 8), level, 1));
    std::memcpy(old.get(), fresh.get(), count);
    return old.release();
  }
  // Given back before the new one is taken, so that the pool can reuse it.
  old.reset();
  return random_alloc_bits(nbits, level, 1);
}

mpi* pubkey_test_take_k() {
  if (!test_k) return nullptr;
  mpi_ptr set(test_k);
  test_k = nullptr;
  mpi* k = mpi_alloc_secure(mpi_get_nlimbs(set.get()) + 1);
  mpi_set(k, set.get());
  return k;
}

void pubkey_test_set_k(mpi* k) {
  mpi_free(test_k);
  test_k = k ? mpi_copy(k) : nullptr;
}

void pubkey_test_reset() {
  for (int& slot : disabled_pubkey_algos) slot = 0;
}

}  // namespace ovk
