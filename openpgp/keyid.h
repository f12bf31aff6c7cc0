// Key IDs, fingerprints and the short texts that name keys (RFC 4880,
// 12.2): the canonical hashing of a public key packet that fingerprints,
// key IDs and the key-signature checks rest on; key IDs of keys,
// signatures and fingerprints; the key-ID texts in the configured format
// (opt.keyid_format); key sizes, algorithm and usage letters; the date
// texts of listings and messages.
//
// A key record caches its key ID: {0, 0} means not computed yet, and both
// words all ones mark a key whose ID cannot be computed (version 2/3 keys
// of a non-RSA algorithm), so that it is computed only once. Computing a
// key ID or fingerprint cannot fail; an unknown algorithm gives the fixed
// values described below.
//
// Every returned text lives in a static buffer of the function that
// returned it and stays valid until the next call of that same function.
// A key-ID format outside 0 to 3 is an internal error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/md.h"
#include "openpgp/keydesc.h"
#include "openpgp/packet.h"

namespace ovk {

// 20 bytes for version 4 keys (SHA-1), 16 for version 2/3 keys (MD5).
inline constexpr size_t MAX_FINGERPRINT_LEN = 20;

// Values of opt.keyid_format.
inline constexpr int KEYID_FORMAT_SHORT = 0;
inline constexpr int KEYID_FORMAT_LONG = 1;
inline constexpr int KEYID_FORMAT_0XSHORT = 2;
inline constexpr int KEYID_FORMAT_0XLONG = 3;

// Feeds the canonical form of the key packet to `md`: 0x99, a 2-byte
// length, the version, the creation time, for version 2/3 the validity in
// days, the algorithm, then each public MPI as its bit count (taken from
// the value) and its magnitude; an algorithm without known MPIs gives the
// opaque value of slot 0 instead.
void hash_public_key_packet(md_handle* md, public_key* pk);

// The low word of the key ID, computed and cached on first use; the two
// words {high, low} go to `keyid` when given. Version 4: bytes 12-19 of
// the fingerprint; version 2/3 RSA: the low 64 bits of the modulus; other
// version 2/3 keys: all ones.
uint32_t keyid_from_public_key(public_key* pk, uint32_t* keyid);
// The same rules over the public part of a secret key, except that a
// version 4 key of an algorithm without known MPIs gets all ones.
uint32_t keyid_from_secret_key(secret_key* sk, uint32_t* keyid);
// The issuer key ID.
uint32_t keyid_from_signature(const signature* sig, uint32_t* keyid);
// A 20-byte fingerprint gives its bytes 12-19. Any other length is taken
// as a version 3 fingerprint and its key is looked up (see
// keyid_set_fpr_lookup); when none is found, an error is logged and the
// key ID is {0, 0}.
uint32_t keyid_from_fingerprint(const uint8_t* fpr, size_t length, uint32_t* keyid);

// How keyid_from_fingerprint finds the key of a version 3 fingerprint:
// key lookup installs its fingerprint search here (0 and `pk` filled when
// found; the caller releases pk's fields). Until one is installed no key
// is found. NULL removes it.
using pubkey_by_fpr_fn = int (*)(public_key* pk, const uint8_t* fpr, size_t length);
void keyid_set_fpr_lookup(pubkey_by_fpr_fn lookup);

// The fingerprint into `buffer` (at least MAX_FINGERPRINT_LEN bytes), or
// into a new allocation of its length when `buffer` is NULL (the caller
// frees it with xfree); its length goes to `length` when given. Version 4:
// the SHA-1 of the canonical hashing, and the public-key form caches the
// key ID on the way; version 2/3 RSA: the MD5 of the magnitudes of modulus
// and exponent; other version 2/3 keys: 16 zero bytes. A version 4 secret
// key of an algorithm without known MPIs gets 20 zero bytes.
unsigned char* fingerprint_from_public_key(public_key* pk, unsigned char* buffer,
                                           size_t* length);
unsigned char* fingerprint_from_secret_key(secret_key* sk, unsigned char* buffer,
                                           size_t* length);

// The key ID {high, low} in the configured format, upper-case hex: short
// "%08lX" of the low word, long "%08lX%08lX" (the short form when the high
// word is 0), and both with "0x" in front.
const char* keystr(const uint32_t* keyid);
// The length of a keystr text in the configured format: 8, 16, 10 or 18.
size_t keystrlen();
const char* keystr_from_public_key(public_key* pk);
const char* keystr_from_secret_key(secret_key* sk);
// Key-ID descriptions give their key ID, a 20-byte fingerprint its bytes
// 12-19, a 16-byte one "?v3 fpr?"; a fingerprint of either length
// (DESC_MODE_FPR_ANY) is taken as 16 bytes when its last 4 bytes are
// zero. A name mode is an internal error.
const char* keystr_from_desc(const key_search_desc* desc);

// The key size in bits, from the public parameters.
unsigned public_key_nbits(public_key* pk);
unsigned secret_key_nbits(secret_key* sk);

// The RIPEMD-160 of the attribute data of an attribute, else of the name:
// 20 bytes computed on first use and kept in (owned by) the record.
const uint8_t* user_id_namehash(user_id* uid);

// 'R' RSA, 'r' RSA encrypt-only, 's' RSA sign-only, 'g' Elgamal encrypt-only,
// 'D' DSA, 'G' Elgamal; '?' for any other id.
char pubkey_algo_letter(int algo);
// "SCEA" for the usage bits sign, certify, encrypt, authenticate, those
// present packed to the left and padded with blanks to 4 characters.
const char* key_usage_letters(const public_key* pk);

// Date texts: "YYYY-MM-DD" of the UTC date for every 32-bit time; only a
// time the calendar conversion cannot represent gives "????-??-??". The
// expiry and revocation texts give the translated "never     " (10
// characters) for 0.
const char* date_string_from_sig(const signature* sig);
const char* date_string_from_public_key(const public_key* pk);
const char* date_string_from_secret_key(const secret_key* sk);
const char* expire_string_from_sig(const signature* sig);
const char* expire_string_from_public_key(const public_key* pk);
const char* expire_string_from_secret_key(const secret_key* sk);
const char* revoke_string_from_public_key(const public_key* pk);

// The colon-listing forms: a date, or with opt.fixed_list_mode the number
// of seconds ("%lu"). colon_expire_from_sig and colon_time_string give the
// empty text for 0.
const char* colon_date_from_sig(const signature* sig);
const char* colon_date_from_public_key(const public_key* pk);
const char* colon_date_from_secret_key(const secret_key* sk);
const char* colon_expire_from_sig(const signature* sig);
const char* colon_time_string(uint32_t t);

}  // namespace ovk
