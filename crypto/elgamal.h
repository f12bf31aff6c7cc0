// Elgamal encryption over a prime field, behind the registry entry ELG-E
// (16; the registry carries out 20 as 16): key generation with a prime whose
// p - 1 has a known factor structure and a generator chosen for it, secret
// exponents sized by a subgroup-size table, encryption with a fresh random
// k, decryption and the secret-key check. There is no signing.
//
// Public key {p, g, y = g^x mod p}; secret key {p, g, y, x}; encrypted value
// {a = g^k mod p, b = y^k m mod p}. Result MPIs are new and belong to the
// caller; decrypted values live in the secure pool.
//
// Every entry returns ERR_UNKNOWN_PUBKEY_ALGORITHM for an id other than 16
// and ERR_BAD_MPI for a missing MPI. Keys from packets are checked before
// use: a p too short for the exponent size (below 179 bits) or of 2 and less
// gives ERR_BAD_PUBLIC_KEY (ERR_BAD_SECRET_KEY for a secret key); a value a
// that is a multiple of p, which has no inverse, gives ERR_BAD_MPI.
//
// CT: a^x and the inverse follow the big-integer module's timing, which
// depends on x and on a.
#pragma once

#include "crypto/mpi/mpiutil.h"
#include "crypto/primegen.h"

namespace ovk {

const char* elg_get_info(int algo, int* npkey, int* nskey, int* nenc, int* nsig, int* usage);

// A new key of nbits bits into skey[0..3]; `factors`, when given, receives
// the factor list of the prime generation. ERR_INVALID_ARGUMENT for a size
// too small for the prime generator's factors of p - 1.
[[nodiscard]] int elg_generate(int algo, unsigned nbits, mpi** skey, mpi*** factors);
// 0 when g^x mod p equals y, else ERR_BAD_SECRET_KEY.
[[nodiscard]] int elg_check_secret_key(int algo, mpi** skey);
// result[0] = a, result[1] = b for the value `data`.
[[nodiscard]] int elg_encrypt(int algo, mpi** result, mpi* data, mpi** pkey);
// *result = b * (a^x)^-1 mod p for data = {a, b}.
[[nodiscard]] int elg_decrypt(int algo, mpi** result, mpi** data, mpi** skey);
// The bit length of p; 0 for other ids or a missing p.
unsigned elg_get_nbits(int algo, mpi** pkey);

void elg_set_progress_handler(progress_callback cb, void* opaque);

// The subgroup size in bits that sizes the secret exponents for a p of
// `pbits` bits.
unsigned elg_subgroup_bits(unsigned pbits);

}  // namespace ovk
