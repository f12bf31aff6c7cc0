// Certification marking, key cleaning and the validation pass.
//
// Marking decides, for one user ID of a public key block, which
// certifications count: one per signer, the durable one first, else the
// newest. The validation pass counts the marked certifications of trusted
// signers level by level from the ultimately trusted keys and stores each
// user ID's validity; cleaning uses the same marks to drop signatures that
// do not count. Cleaning only marks nodes deleted; the caller commits.
#pragma once

#include <cstdint>

#include "openpgp/kbnode.h"
#include "openpgp/trustdb.h"

namespace ovk {

struct keydb_handle;

// Marks in key_node::user_flag.
inline constexpr int MARK_UID_UNDEFINED = 0x01;
inline constexpr int MARK_UID_MARGINAL = 0x02;
inline constexpr int MARK_UID_FULL = 0x04;
inline constexpr int MARK_CERT_USABLE = 0x100;
inline constexpr int MARK_CERT_GOOD = 0x200;
inline constexpr int MARK_CERT_SEEN = 0x400;
inline constexpr int MARK_CERT_REVOKED = 0x800;
inline constexpr int MARK_CERT_NO_KEY = 0x1000;

// Key-ID sets of the pass: 1024 chains by the low 10 bits of the low word.
inline constexpr int KEYID_TABLE_SIZE = 1024;
struct keyid_table {
  trust_key_item* chain[KEYID_TABLE_SIZE];
};
keyid_table* keyid_table_new();
void keyid_table_free(keyid_table* t);
void keyid_table_add(keyid_table* t, const uint32_t* keyid);
// 1 when the key ID is in the table, else 0.
int keyid_table_contains(const keyid_table* t, const uint32_t* keyid);

// Marks the certifications of `uidnode`. `main_kid` (may be NULL) excludes
// self-signatures; `klist` (may be NULL) limits checking to its signers;
// `next_expire` (may be NULL) is lowered to the earliest expiry of a
// usable certification.
void trustdb_mark_usable_certs(key_node* keyblock, key_node* uidnode, const uint32_t* main_kid,
                               trust_key_item* klist, uint32_t curtime, uint32_t* next_expire);
// 1 when it marked any signature deleted.
int trustdb_compact_user_id(key_node* keyblock, key_node* uidnode, int noisy);
// The number of signatures marked deleted.
int trustdb_clean_signatures(key_node* keyblock, key_node* uidnode, int noisy, int self_only);
void trustdb_clean_user_id(key_node* keyblock, key_node* uidnode, int noisy, int self_only,
                           int* uids_cleaned, int* sigs_cleaned);
void trustdb_clean_keyblock(key_node* keyblock, int noisy, int self_only, int* uids_cleaned,
                            int* sigs_cleaned);

// The key blocks that got validity marks from signers in `klist` (an
// array ended by NULL, owned by the caller with its blocks), or NULL after
// a key-database error.
key_node** validate_key_list(keydb_handle* hd, keyid_table* full_trust, trust_key_item* klist,
                             uint32_t curtime, uint32_t* next_expire);
// Owner trust for a key during an interactive pass, -1 to quit.
int trustdb_query_ownertrust(const uint32_t* keyid, unsigned minimum);
void trustdb_write_uid_validity(public_key* pk, user_id* uid, int depth, int validity);
// True when the trust signature's expression matches the user ID name.
bool trustdb_regexp_matches(const char* expr, const char* name, size_t namelen);

}  // namespace ovk
