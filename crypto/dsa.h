// The Digital Signature Algorithm (FIPS 186) behind the registry entry DSA
// (17): key generation with a 160-bit q (dsa_generate) or a larger q in
// whole bytes (dsa2_generate, called directly by key generation), signing
// with a fresh secret k per signature, verification by simultaneous
// exponentiation, and the secret-key check. The hash arrives already cut to
// the size of q; this module does not touch digests.
//
// Public key {p, q, g, y = g^x mod p}; secret key {p, q, g, y, x};
// signature {r, s}. Result MPIs are new and belong to the caller.
//
// Every entry returns ERR_UNKNOWN_PUBKEY_ALGORITHM for an id other than 17
// and ERR_BAD_MPI for a missing MPI. A p or q below 2 (possible only in keys
// from outside) gives ERR_BAD_PUBLIC_KEY or ERR_BAD_SECRET_KEY; a signature
// that cannot be checked (r or s outside (0, q), or an s without inverse, as
// a composite q allows) is a bad signature, and a k without inverse when
// signing with such a q gives ERR_BAD_SECRET_KEY.
//
// CT: g^k mod p and the inverse of k (k^(q-2) mod q, q being prime) run the
// fixed sequence of products of the big-integer module's secret power, so
// neither branches nor reads memory by k's bits; whether a q is treated as
// prime is decided by a Fermat test of q alone. What may still leak: the
// divisions that bring values into and out of Montgomery form and reduce
// r, the product x r and the final reduction of s (their timing follows
// the values), and the bit length of k through the size of the values.
#pragma once

#include "crypto/mpi/mpiutil.h"
#include "crypto/primegen.h"

namespace ovk {

const char* dsa_get_info(int algo, int* npkey, int* nskey, int* nenc, int* nsig, int* usage);

// A new key with a p of nbits bits (at least 512) and a 160-bit q into
// skey[0..4]; `factors` (required) receives the factor list of the prime
// generation, q first.
[[nodiscard]] int dsa_generate(int algo, unsigned nbits, mpi** skey, mpi*** factors);
// The same with a q of qbits bits (at least 160, a multiple of 8).
// ERR_INVALID_ARGUMENT (from either) when p has no room for the factors of
// p - 1 that the prime generator needs beside q.
[[nodiscard]] int dsa2_generate(int algo, unsigned nbits, unsigned qbits, mpi** skey,
                                mpi*** factors);
// 0 when g^x mod p equals y, else ERR_BAD_SECRET_KEY.
[[nodiscard]] int dsa_check_secret_key(int algo, mpi** skey);
// result[0] = r, result[1] = s.
[[nodiscard]] int dsa_sign(int algo, mpi** result, mpi* hash, mpi** skey);
// 0 for a good signature {r, s}, else ERR_BAD_SIGNATURE.
[[nodiscard]] int dsa_verify(int algo, mpi* hash, mpi** sig, mpi** pkey);
// The bit length of p; 0 for other ids or a missing p.
unsigned dsa_get_nbits(int algo, mpi** pkey);

void dsa_set_progress_handler(progress_callback cb, void* opaque);

}  // namespace ovk
