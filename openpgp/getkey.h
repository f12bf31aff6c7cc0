// Key lookup and its caches: the public key with a key ID, the block with
// a fingerprint, the next block matching a list of descriptions, the
// secret key for a key ID, every secret key in turn. A lookup searches the
// key database (openpgp/keydb.h), merges the self-signatures of each
// candidate block (openpgp/selfsig.h), chooses within it the key that
// suits the requested usage and returns that key, the block, or both.
// A secret block is paired with the public block of the same primary key
// material, so that its records carry the public side's validity, usage
// and expiry.
//
// Linking key lookup installs getkey_find_pubkey_by_fpr as the version 3
// fingerprint search of openpgp/keyid.h.
//
// Two process-wide caches, both indexed by key ID: copies of public keys
// (at most PK_CACHE_LIMIT; at the limit it stops growing and keeps what it
// has) and the primary user ID of every block a lookup returned (at most
// UID_CACHE_LIMIT; at the limit the newest entry makes room).
//
// Results: 0, or ERR_PUBLIC_KEY_NOT_FOUND (public) / ERR_SECRET_KEY_NOT_
// AVAILABLE (secret) when nothing matches, ERR_UNUSABLE_PUBLIC_KEY /
// ERR_UNUSABLE_SECRET_KEY when blocks matched but none had a key for the
// requested usage, else the key database's code. Blocks and key copies
// handed out belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "openpgp/kbnode.h"
#include "openpgp/keydb.h"
#include "openpgp/keydesc.h"
#include "openpgp/packet.h"

namespace ovk {

// A lookup's repeated callers (signers, recipients) stay in memory; past
// this the cache stops growing rather than evicting.
inline constexpr int PK_CACHE_LIMIT = 4096;
// Key listings name the signers of thousands of certifications.
inline constexpr int UID_CACHE_LIMIT = 4096;

// A lookup that can be continued across calls.
struct lookup_ctx {
  int exact;                // return the key that matched, not the best of its block
  key_node* keyblock;       // the block being examined (inside one lookup only)
  key_node* found_key;      // node of the key chosen by the last successful lookup
  int last_result;
  int wanted_usage;         // only PUBKEY_USAGE_SIGN, _ENCRYPT and _CERT count
  int wanted_algo;          // carried; the choice does not read it
  keydb_handle* kdb_handle; // owned; public or secret
  int caller_owned;         // the context lives in the caller's storage
  int item_count;
  key_search_desc* items;   // item_count descriptions (after the record when allocated)
};

// A context with room for `item_count` descriptions, zeroed, in one
// allocation; getkey_pubkey_search_end frees it.
lookup_ctx* getkey_ctx_new(int item_count);

// Runs or continues the context's search until a block yields a usable
// key; hands the block (in secret mode the secret block) to *ret_keyblock
// and sets found_key. `ret_keyblock` must be given.
[[nodiscard]] int lookup(lookup_ctx* ctx, key_node** ret_keyblock, int secret_mode);

// lookup on a context of the name search; with both pk and ret_keyblock
// given, the chosen key (else the block's first) is copied into pk / sk.
[[nodiscard]] int getkey_pubkey_search_next(lookup_ctx* ctx, public_key* pk, key_node** ret_keyblock);
[[nodiscard]] int getkey_seckey_search_next(lookup_ctx* ctx, secret_key* sk, key_node** ret_keyblock);
// NULL is ignored; the handle is released, the context freed unless caller-owned.
void getkey_pubkey_search_end(lookup_ctx* ctx);
void getkey_seckey_search_end(lookup_ctx* ctx);
keydb_handle* getkey_ctx_keydb_handle(lookup_ctx* ctx);

// The public key with that key ID, merged and chosen for pk->wanted_usage;
// NULL pk only asks whether it exists. Any failure gives
// ERR_PUBLIC_KEY_NOT_FOUND. pk's fields are filled (the caller releases
// them with release_public_key_fields).
[[nodiscard]] int getkey_find_pubkey(public_key* pk, const uint32_t* keyid);
// The primary key with that key ID as stored (no merge, no choice); a
// subkey's key ID gives ERR_PUBLIC_KEY_NOT_FOUND.
[[nodiscard]] int getkey_find_pubkey_raw(public_key* pk, const uint32_t* keyid);
// The first key packet of the block with that fingerprint, as stored.
[[nodiscard]] int getkey_find_pubkey_by_fpr_raw(public_key* pk, const uint8_t* fpr, size_t length);
// The merged block, NULL on any failure.
key_node* getkey_find_pubkeyblock(const uint32_t* keyid);
// Fingerprints of 16 or 20 bytes; another length gives ERR_GENERAL.
[[nodiscard]] int getkey_find_pubkeyblock_by_fpr(key_node** ret_keyblock, const uint8_t* fpr,
                                                 size_t length);
[[nodiscard]] int getkey_find_pubkey_by_fpr(public_key* pk, const uint8_t* fpr, size_t length);
[[nodiscard]] int getkey_find_seckey_by_fpr(secret_key* sk, const uint8_t* fpr, size_t length);
// Only 20-byte fingerprints; 16 gives ERR_GENERAL without a search.
[[nodiscard]] int getkey_find_seckeyblock_by_fpr(key_node** ret_keyblock, const uint8_t* fpr,
                                                 size_t length);
// The secret key for a key ID (chosen for sk->wanted_usage), then made
// usable by unlock_secret_key, whose result is returned.
[[nodiscard]] int getkey_find_seckey(secret_key* sk, const uint32_t* keyid);
// 0 when a secret key ring holds a key or subkey with that key ID,
// ERR_SECRET_KEY_NOT_AVAILABLE when none does, else the search's code.
[[nodiscard]] int getkey_has_seckey(const uint32_t* keyid);

// Walks every secret key: each call copies the next one into sk; -1 at
// the end (and every call after). *state starts NULL; a NULL sk releases
// the state and clears *state. Keys without secret parts only with_stubs.
struct seckey_iterator;
[[nodiscard]] int getkey_seckey_iterate(seckey_iterator** state, secret_key* sk, int with_subkeys,
                                        int with_stubs);

// Adds a copy of pk (RSA, Elgamal or DSA, not no_cache) to the cache.
void cache_public_key(public_key* pk);
// Frees every entry and switches the cache off for the rest of the run.
void getkey_pk_cache_disable();

// Records the primary user ID of a public block under every key ID of
// the block, unless one of them is cached already (a step of lookup).
void cache_user_id(key_node* keyblock);
// The cached primary user ID of the block holding the key `keyid`, NULL
// when no returned block had that key; *length gets its byte count.
const char* getkey_user_id_cache_find(const uint32_t* keyid, size_t* length);
// The translated "[User ID not found]" in UTF-8, made once.
const char* getkey_user_id_not_found(size_t* length);

// Empties both caches and switches the key cache on again; tests only.
void getkey_test_reset();

}  // namespace ovk
