/*
 * Routes each public-key call to the module that serves its algorithm id. setup_pubkey_table fills
 * the table from the constant modules list; the dispatchers find a descriptor there with lookup
 * and call through its function pointers. An operation that an id lacks is filled with a stub
 * returning an error, so the pointers need no null test. The second half holds helpers for the
 * algorithm modules: random numbers, secret exponents and a preset nonce for tests. The disable
 * list and that nonce are plain globals without a lock.
 */
#include "crypto/pubkey.h"

#include <cstring>

#include "crypto/dsa.h"
#include "crypto/elgamal.h"
#include "crypto/mpi/mpicoder.h"
#include "crypto/random.h"
#include "crypto/registry.h"
#include "crypto/rsa.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

int crypto_debug_flag = 0;

namespace {

constexpr int DISABLE_SLOTS = 10;

// 0 marks a free slot. Slots fill from the front and are emptied only all together, so nothing in
// use follows a free one.
int disabled_pubkey_algos[DISABLE_SLOTS];
// An owned copy, freed when it is replaced or taken.
mpi* test_k = nullptr;

// What an algorithm lacks: the callers check usage first, so reaching one of
// these is refused, not trusted.
int no_encrypt(int, mpi**, mpi*, mpi**) { return ERR_UNUSABLE_PUBKEY_ALGORITHM; }
int no_decrypt(int, mpi**, mpi**, mpi**) { return ERR_UNUSABLE_PUBKEY_ALGORITHM; }
int no_sign(int, mpi**, mpi*, mpi**) { return ERR_UNUSABLE_PUBKEY_ALGORITHM; }
int no_verify(int, mpi*, mpi**, mpi**) { return ERR_UNUSABLE_PUBKEY_ALGORITHM; }

// One registered id: its module's get-info, which answers the name, counts
// and usage, and the operations the id serves.
struct pubkey_module {
  pubkey_get_info_fn get_info;
  pubkey_descriptor ops;
};

// The order in which lookups meet the algorithms. Name, counts and usage
// (the zeros) are left to the get-info.
constexpr pubkey_module modules[] = {
    {elg_get_info,
     {nullptr, PUBKEY_ALGO_ELG_E, 0, 0, 0, 0, 0, elg_generate, elg_check_secret_key, elg_encrypt, elg_decrypt, no_sign, no_verify, elg_get_nbits}},
    {dsa_get_info,
     {nullptr, PUBKEY_ALGO_DSA, 0, 0, 0, 0, 0, dsa_generate, dsa_check_secret_key, no_encrypt, no_decrypt, dsa_sign, dsa_verify, dsa_get_nbits}},
    {rsa_get_info,
     {nullptr, PUBKEY_ALGO_RSA, 0, 0, 0, 0, 0, rsa_generate, rsa_check_secret_key, rsa_encrypt, rsa_decrypt, rsa_sign, rsa_verify, rsa_get_nbits}},
    {rsa_get_info,
     {nullptr, PUBKEY_ALGO_RSA_E, 0, 0, 0, 0, 0, rsa_generate, rsa_check_secret_key, rsa_encrypt, rsa_decrypt, no_sign, no_verify, rsa_get_nbits}},
    {rsa_get_info,
     {nullptr, PUBKEY_ALGO_RSA_S, 0, 0, 0, 0, 0, rsa_generate, rsa_check_secret_key, no_encrypt, no_decrypt, rsa_sign, rsa_verify, rsa_get_nbits}},
};

descriptor_table<pubkey_descriptor, std::size(modules)> pubkey_table(setup_pubkey_table);

const pubkey_descriptor* lookup(int algo) { return pubkey_table.find(algo); }

// Id 0 matches any free slot. That does no harm because both check functions look the id up first,
// and 0 is not registered.
bool is_disabled(int algo) {
  for (int slot : disabled_pubkey_algos)
    if (slot == algo) return true;
  return false;
}

// With a null array it still logs n lines, each for a null MPI.
void dump_mpis(const char* label, mpi** a, int n) {
  for (int i = 0; i < n; i++) mpi_log_dump(label, a ? a[i] : nullptr);
}

}  // namespace

void setup_pubkey_table() {
  pubkey_table.begin_fill();
  for (const auto& m : modules) {
    pubkey_descriptor& d = pubkey_table.slot(m.ops.algo);
    // The copy has to come before the get-info call: it carries zeros for the counts and usage and
    // would wipe out what get-info stored. The id is passed along because one RSA function answers
    // for three ids.
    d = m.ops;
    d.name = m.get_info(d.algo, &d.npkey, &d.nskey, &d.nenc, &d.nsig, &d.usage);
    pubkey_table.add("setup_pubkey_table");
  }
}

const char* pubkey_algo_name(int algo) {
  if (algo == PUBKEY_ALGO_ELG) return "ELG";
  const pubkey_descriptor* d = lookup(algo);
  return d ? d->name : nullptr;
}

// Never yields 20: that id has no table entry, so the "ELG" given out above does not map back to
// it.
int pubkey_name_to_algo(const char* name) {
  const pubkey_descriptor* d = pubkey_table.find_name(name);
  return d ? d->algo : 0;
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

// The fixed numbers are those of Elgamal: p, g and y in the public key, x added in the secret key,
// and two values each for a ciphertext and a signature.
int pubkey_public_mpi_count(int algo) { return mpi_count(algo, &pubkey_descriptor::npkey, 3); }
int pubkey_secret_mpi_count(int algo) { return mpi_count(algo, &pubkey_descriptor::nskey, 4); }
int pubkey_enc_mpi_count(int algo) { return mpi_count(algo, &pubkey_descriptor::nenc, 2); }
int pubkey_sig_mpi_count(int algo) { return mpi_count(algo, &pubkey_descriptor::nsig, 2); }

int pubkey_check_algo(int algo) {
  return lookup(algo) && !is_disabled(algo) ? 0 : ERR_UNKNOWN_PUBKEY_ALGORITHM;
}

int pubkey_check_algo_usage(int algo, int use) {
  // Compared for equality, not as a bit: id 20 asked for signing and encryption together (use 3)
  // stays 20 and is unknown. Once mapped, the usage test and the disable list both see 16.
  if (use == PUBKEY_USAGE_ENCRYPT && algo == PUBKEY_ALGO_ELG) algo = PUBKEY_ALGO_ELG_E;
  const pubkey_descriptor* d = lookup(algo);
  if (!d) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  if ((use & PUBKEY_USAGE_SIGN) && !(d->usage & PUBKEY_USAGE_SIGN))
    return ERR_UNUSABLE_PUBKEY_ALGORITHM;
  if ((use & PUBKEY_USAGE_ENCRYPT) && !(d->usage & PUBKEY_USAGE_ENCRYPT))
    return ERR_UNUSABLE_PUBKEY_ALGORITHM;
  // Tested last, so an id that is disabled and also lacks the usage asked for reports the missing
  // usage.
  return is_disabled(algo) ? ERR_UNKNOWN_PUBKEY_ALGORITHM : 0;
}

// Stopping at the first free or equal slot is enough to avoid duplicates, since no used slot lies
// behind a free one. Disabling an id twice takes one slot.
void pubkey_disable_algo(int algo) {
  for (int& slot : disabled_pubkey_algos)
    if (!slot || slot == algo) {
      slot = algo;
      return;
    }
  log_fatal("can't disable pubkey algo %d: table full\n", algo);
}

unsigned pubkey_nbits(int algo, mpi** pkey) {
  // The first public MPI is the prime p, whose length is the key size. A missing key counts as 0
  // bits.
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
    // Runs before id 20 is mapped to 16, so the log shows the id the caller passed; the count
    // function knows 20 as well.
    dump_mpis("  pkey:", pkey, pubkey_public_mpi_count(algo));
    // The input is a framed session key: never shown, only its length.
    log_secret_length("  data:", data ? (mpi_bit_length(data) + 7) / 8 : 0);
  }
  if (algo == PUBKEY_ALGO_ELG) algo = PUBKEY_ALGO_ELG_E;
  const pubkey_descriptor* d = lookup(algo);
  if (!d) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  int rc = d->encrypt(algo, result, data, pkey);
  // The result entries are read only after success, when they have been stored.
  if (!rc && crypto_debug_flag) dump_mpis("  encr:", result, d->nenc);
  return rc;
}

int pubkey_decrypt(int algo, mpi** result, mpi** data, mpi** skey) {
  *result = nullptr;
  // Only the encrypted value is logged here, neither the secret key nor the recovered data.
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
  // Id 20 is not mapped to 16 as it is for encryption, so signing with it ends as an unknown
  // algorithm.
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
  // Whole bytes are drawn and no bits are masked off: nbits = 13 gives 2 bytes, so the number can
  // have up to 16 bits. A caller needing an exact range must reduce or reject it.
  xptr<unsigned char> bytes(random_alloc_bits(nbits, level, secure));
  mpi_set_from_bytes(a, bytes.get(), (nbits + 7) / 8, 0);
}

// Draws until a value falls in the range instead of reducing it, which would favour some values. n
// must be above 2, or no x fits and the loop does not end.
mpi* pubkey_gen_secret_x(unsigned xbits, mpi* n, const progress_hook& hook) {
  mpi_ptr x(mpi_alloc_secure(mpi_get_nlimbs(n) + 1));
  mpi_ptr n_1(mpi_alloc(mpi_get_nlimbs(n) + 1));
  mpi_sub_ui(n_1.get(), n, 1);
  xptr<unsigned char> buf;
  do {
    if (crypto_debug_flag) hook.emit('.');
    // release hands the old buffer over and reset takes back the one returned, so it has one owner
    // throughout. The first round passes null and gets a full draw.
    buf.reset(pubkey_redraw_random(buf.release(), xbits, RANDOM_LEVEL_VERY_STRONG, 2));
    mpi_set_from_bytes(x.get(), buf.get(), (xbits + 7) / 8, 0);
    // Bits 0 to xbits stay. With xbits = 13 the two bytes hold 16 bits, and bits 14 and 15 are
    // cleared.
    mpi_clear_bits_from(x.get(), xbits + 1);
  } while (mpi_cmp_ui(x.get(), 0) <= 0 || mpi_cmp(x.get(), n_1.get()) >= 0);
  return x.release();
}

int pubkey_check_power(mpi* p, mpi* g, mpi* y, mpi* x) {
  mpi_ptr t(mpi_alloc(mpi_get_nlimbs(p) + 1));
  // A failure of the power itself is passed on as its own code, apart from a mismatch.
  if (int rc = mpi_pow_mod(t.get(), g, x, p)) return rc;
  return mpi_cmp(t.get(), y) ? ERR_BAD_SECRET_KEY : 0;
}

unsigned char* pubkey_redraw_random(unsigned char* buf, unsigned nbits, int level, size_t count) {
  xptr<unsigned char> old(buf);
  // The buffer's length is not known here, so buf must come from a call with the same nbits. For
  // nbits = 160 and count = 2, 16 bits are drawn and the other 18 bytes stay.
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
  // Cleared at once, so the nonce serves a single operation and the global does not point to the
  // copy that set frees on return.
  test_k = nullptr;
  mpi* k = mpi_alloc_secure(mpi_get_nlimbs(set.get()) + 1);
  mpi_set(k, set.get());
  return k;
}

void pubkey_test_set_k(mpi* k) {
  mpi_free(test_k);
  // The caller keeps its own k.
  test_k = k ? mpi_copy(k) : nullptr;
}

// A nonce set for a test is left in place.
void pubkey_test_reset() {
  for (int& slot : disabled_pubkey_algos) slot = 0;
}

}  // namespace ovk
