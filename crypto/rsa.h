// RSA in its raw form, behind the registry entries RSA (1), RSA-E (2) and
// RSA-S (3): key generation with e starting at 65537 and a self-test of the
// fresh pair, the public operation (encrypt, verify) and the secret one by
// the Chinese Remainder Theorem (decrypt, sign), the secret-key check and the
// key size. Callers frame the values themselves (PKCS#1 is the OpenPGP
// layer's job) and compare or unpack the results.
//
// Public key {n, e}; secret key {n, e, d, p, q, u} with p < q and
// u = p^-1 mod q; encrypted value {c}; signature {s}. Result MPIs are new and
// belong to the caller; decrypted values live in the secure pool.
//
// Every entry returns ERR_UNKNOWN_PUBKEY_ALGORITHM for an id it does not
// serve, ERR_BAD_MPI when an MPI is missing, ERR_BAD_PUBLIC_KEY or
// ERR_BAD_SECRET_KEY for a modulus or prime below 2 (values from packets
// are never trusted to be usable), ERR_BAD_SIGNATURE for a signature that
// does not match.
//
// Decryption and signing blind the value first: it is multiplied by r^e
// for a fresh random r below 2^64 (prime to n), and the result divided by r,
// so the secret powers never see a value the caller chose. The results are
// those of the unblinded operation; the key generator's self-test, on a
// value of its own, runs unblinded.
//
// CT: the secret powers run the fixed sequence of products of the
// big-integer module's secret path; the divisions that reduce the blinded
// halves, Garner's recombination, the division by r and the inverse of n
// mod r branch on their values, which blinding makes independent of the
// caller's input.
#pragma once

#include <cstdint>

#include "crypto/mpi/mpiutil.h"

namespace ovk {

// Name and MPI counts (2, 6, 1, 1) and the usage of an RSA id; NULL and
// usage 0 for any other id.
const char* rsa_get_info(int algo, int* npkey, int* nskey, int* nenc, int* nsig, int* usage);

// A new key of nbits bits (an odd size is raised by one) into skey[0..5];
// `factors`, when given, receives an empty list (just the NULL end).
// ERR_INVALID_ARGUMENT below 64 bits, where the self-test has no room.
[[nodiscard]] int rsa_generate(int algo, unsigned nbits, mpi** skey, mpi*** factors);
// 0 when p * q equals n, else ERR_BAD_SECRET_KEY.
[[nodiscard]] int rsa_check_secret_key(int algo, mpi** skey);
// result[0] = data^e mod n.
[[nodiscard]] int rsa_encrypt(int algo, mpi** result, mpi* data, mpi** pkey);
// *result = the secret operation on data[0], in the secure pool.
[[nodiscard]] int rsa_decrypt(int algo, mpi** result, mpi** data, mpi** skey);
// result[0] = the secret operation on hash.
[[nodiscard]] int rsa_sign(int algo, mpi** result, mpi* hash, mpi** skey);
// 0 when sig[0]^e mod n equals hash, else ERR_BAD_SIGNATURE.
[[nodiscard]] int rsa_verify(int algo, mpi* hash, mpi** sig, mpi** pkey);
// The bit length of n; 0 for other ids or a missing n.
unsigned rsa_get_nbits(int algo, mpi** pkey);

// Test hooks: the next blinding tries r first (drawn again when r is below
// 2 or shares a factor with n); the number of blinded operations so far.
void rsa_test_set_blinding(uint64_t r);
unsigned long rsa_test_blinding_count();
// Gives back the secure block that holds the spare random bytes of later
// blindings (kept across operations otherwise), so that a test can see a
// pool with no block in use.
void rsa_test_release_spare();

}  // namespace ovk
