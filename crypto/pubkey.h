// The public-key registry: every public-key operation of ovk goes through
// here. It maps the OpenPGP algorithm ids to descriptors (name, MPI counts of
// public key, secret key, encrypted value and signature, usage, and seven
// operations) and dispatches key generation, secret-key checks, encryption,
// decryption, signing, verification and key sizes to RSA (crypto/rsa.h),
// Elgamal (crypto/elgamal.h) and DSA (crypto/dsa.h). It also keeps the list
// of ids disabled by option, which only the two check functions consult.
//
// Id 20 (Elgamal for both purposes, found in older data) is not registered:
// the query functions answer its name and counts themselves, encryption and
// decryption run as id 16, everything else treats it as unknown.
//
// Dispatch returns ERR_UNKNOWN_PUBKEY_ALGORITHM for an unregistered id and
// ERR_UNUSABLE_PUBKEY_ALGORITHM for an operation the algorithm lacks
// (signing with an encrypt-only id, and so on); the algorithms' own codes
// pass through. MPIs stored into result arrays (room for nenc or nsig
// entries) are new and belong to the caller.
#pragma once

#include "crypto/mpi/mpiutil.h"
#include "crypto/primegen.h"

namespace ovk {

inline constexpr int PUBKEY_ALGO_RSA = 1;
inline constexpr int PUBKEY_ALGO_RSA_E = 2;
inline constexpr int PUBKEY_ALGO_RSA_S = 3;
inline constexpr int PUBKEY_ALGO_ELG_E = 16;
inline constexpr int PUBKEY_ALGO_DSA = 17;
inline constexpr int PUBKEY_ALGO_ELG = 20;

inline constexpr int PUBKEY_USAGE_SIGN = 1;
inline constexpr int PUBKEY_USAGE_ENCRYPT = 2;
inline constexpr int PUBKEY_USAGE_CERT = 4;
inline constexpr int PUBKEY_USAGE_AUTH = 8;
inline constexpr int PUBKEY_USAGE_UNKNOWN = 0x80;

// The operations of one algorithm; MPI arrays as the counts say.
using pubkey_generate_fn = int (*)(int algo, unsigned nbits, mpi** skey, mpi*** factors);
using pubkey_check_secret_key_fn = int (*)(int algo, mpi** skey);
using pubkey_encrypt_fn = int (*)(int algo, mpi** result, mpi* data, mpi** pkey);
using pubkey_decrypt_fn = int (*)(int algo, mpi** result, mpi** data, mpi** skey);
using pubkey_sign_fn = int (*)(int algo, mpi** result, mpi* data, mpi** skey);
using pubkey_verify_fn = int (*)(int algo, mpi* hash, mpi** data, mpi** pkey);
using pubkey_get_nbits_fn = unsigned (*)(int algo, mpi** pkey);
// name = fn (algo, &npkey, &nskey, &nenc, &nsig, &usage); NULL for an id the
// module does not serve.
using pubkey_get_info_fn = const char* (*)(int algo, int* npkey, int* nskey, int* nenc,
                                           int* nsig, int* usage);

struct pubkey_descriptor {
  const char* name;
  int algo;
  int npkey;
  int nskey;
  int nenc;
  int nsig;
  int usage;
  pubkey_generate_fn generate;
  pubkey_check_secret_key_fn check_secret_key;
  pubkey_encrypt_fn encrypt;
  pubkey_decrypt_fn decrypt;
  pubkey_sign_fn sign;
  pubkey_verify_fn verify;
  pubkey_get_nbits_fn get_nbits;
};

// Enables the debug dumps of the public-key code (never of secret values);
// the front end sets it from its debug option.
extern int crypto_debug_flag;

void setup_pubkey_table();

// Names and counts; NULL or 0 for an unregistered id.
const char* pubkey_algo_name(int algo);
int pubkey_name_to_algo(const char* name);
int pubkey_public_mpi_count(int algo);
int pubkey_secret_mpi_count(int algo);
int pubkey_enc_mpi_count(int algo);
int pubkey_sig_mpi_count(int algo);

// 0 when the id is registered and not disabled, else
// ERR_UNKNOWN_PUBKEY_ALGORITHM.
[[nodiscard]] int pubkey_check_algo(int algo);
// 0 when the id may be used for `use` (PUBKEY_USAGE_* bits; 0 only checks
// registration and the disable list); ERR_UNUSABLE_PUBKEY_ALGORITHM when its
// usage lacks a bit asked for, ERR_UNKNOWN_PUBKEY_ALGORITHM when it is
// unregistered or disabled.
[[nodiscard]] int pubkey_check_algo_usage(int algo, int use);
// Adds an id to the disable list (ten slots); a full list ends the program.
void pubkey_disable_algo(int algo);

unsigned pubkey_nbits(int algo, mpi** pkey);
[[nodiscard]] int pubkey_generate(int algo, unsigned nbits, mpi** skey, mpi*** factors);
[[nodiscard]] int pubkey_check_secret_key(int algo, mpi** skey);
[[nodiscard]] int pubkey_encrypt(int algo, mpi** result, mpi* data, mpi** pkey);
// Sets *result to NULL first; on success a new MPI in the secure pool.
[[nodiscard]] int pubkey_decrypt(int algo, mpi** result, mpi** data, mpi** skey);
[[nodiscard]] int pubkey_sign(int algo, mpi** result, mpi* hash, mpi** skey);
// 0 for a good signature, ERR_BAD_SIGNATURE for a bad one.
[[nodiscard]] int pubkey_verify(int algo, mpi* hash, mpi** data, mpi** pkey);

// ---- for the algorithm modules ----

// A random buffer of nbits bits at `level` in the secure pool for another
// round of a search: a buffer at least `count` bytes long keeps everything
// but its first `count` bytes, which are drawn anew; otherwise (or with no
// buffer yet) a whole new buffer replaces it.
unsigned char* pubkey_redraw_random(unsigned char* buf, unsigned nbits, int level, size_t count);

// a = a random number of (nbits + 7) / 8 bytes drawn at `level` (through the
// secure pool when `secure` is set).
void pubkey_random_mpi(mpi* a, unsigned nbits, int level, int secure);

// A new secret exponent x with 0 < x < n - 1, from (xbits + 7) / 8 very
// strong random bytes with the bits above bit xbits cleared; later draws
// replace only the first two bytes. In debug mode each draw shows a "." on
// the hook.
mpi* pubkey_gen_secret_x(unsigned xbits, mpi* n, const progress_hook& hook);

// 0 when g^x mod p equals y, else ERR_BAD_SECRET_KEY (p must not be zero):
// the secret-key check of the discrete-logarithm algorithms.
[[nodiscard]] int pubkey_check_power(mpi* p, mpi* g, mpi* y, mpi* x);

// The secret nonce that a test has set with pubkey_test_set_k, handed out
// once as a new secure MPI; NULL when none is set.
mpi* pubkey_test_take_k();

// ---- test hooks ----

// Makes the next DSA signature or Elgamal encryption use k as its secret
// nonce instead of a random one (known-answer tests). NULL clears it.
void pubkey_test_set_k(mpi* k);
// Empties the disable list.
void pubkey_test_reset();

}  // namespace ovk
