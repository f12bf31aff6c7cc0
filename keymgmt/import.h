// Import: key material from files, standard input or an open stream into
// the key rings. Every arriving block is examined before anything is
// written (self-signatures verified, unbound parts dropped); a new public
// key is stored, a known one merged into the stored block
// (keymgmt/import-merge.cpp), a new secret key stored, and a stand-alone
// revocation certificate attached to the key it revokes. One statistics
// record counts a run and gives its summary and the IMPORT_RES line.
//
// Results: ERR_* codes. Blocks refused for their content are reported and
// skipped (0); only store and lookup failures, a damaged packet
// (ERR_INVALID_KEYRING) and an invalid stand-alone revocation end a run,
// and the blocks before them stay imported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "openpgp/compress.h"
#include "openpgp/kbnode.h"
#include "openpgp/keydb.h"
#include "openpgp/packet.h"
#include "runtime/iobuf.h"

namespace ovk {

struct import_stats {
  uint32_t processed;
  uint32_t without_user_id;
  uint32_t imported;
  uint32_t imported_rsa;
  uint32_t new_user_ids;
  uint32_t new_signatures;
  uint32_t new_subkeys;
  uint32_t unchanged;
  uint32_t new_revocations;
  uint32_t secret_read;
  uint32_t secret_imported;
  uint32_t secret_unchanged;
  uint32_t skipped_new;
  uint32_t not_imported;
  uint32_t signatures_cleaned;
  uint32_t user_ids_cleaned;
};

// Import option bits.
inline constexpr uint32_t IMPORT_LOCAL_SIGS = 0x01;
inline constexpr uint32_t IMPORT_REPAIR_PKS_SUBKEY_BUG = 0x02;
inline constexpr uint32_t IMPORT_FAST = 0x04;
inline constexpr uint32_t IMPORT_SK2PK = 0x08;
inline constexpr uint32_t IMPORT_MERGE_ONLY = 0x10;
inline constexpr uint32_t IMPORT_MINIMAL = 0x20;
inline constexpr uint32_t IMPORT_CLEAN = 0x40;

// Reasons of IMPORT_OK.
inline constexpr int IMPORT_OK_UNCHANGED = 0;
inline constexpr int IMPORT_OK_NEW_KEY = 1;
inline constexpr int IMPORT_OK_NEW_UIDS = 2;
inline constexpr int IMPORT_OK_NEW_SIGS = 4;
inline constexpr int IMPORT_OK_NEW_SUBKEYS = 8;
inline constexpr int IMPORT_OK_SECRET_PRESENT = 16;
inline constexpr int IMPORT_OK_NEW_SECRET = 17;

// Limits on what arrives.
// Compressed packets inside one another while a key block is read: the
// same bound as for messages, each level a zlib state.
inline constexpr int IMPORT_MAX_COMPRESS_NESTING = COMPRESS_MAX_NESTING;
// Bytes decompression may yield while one key block is read: a key with
// many certifications and photos stays far below, a compression bomb does not.
inline constexpr uint64_t IMPORT_MAX_DECOMPRESSED = 64ull << 20;

import_stats* import_stats_new();
void import_stats_free(import_stats* stats);
// The summary lines (unless quiet) and IMPORT_RES (with a status stream).
void import_stats_print(const import_stats* stats);

// Nonzero when every name of `text` was known; "no-" clears a bit.
int import_options_parse(char* text, uint32_t* options, int noisy);

// Imports each named file; no names reads standard input once. Without a
// statistics record the run makes one and prints its summary.
[[nodiscard]] int import_key_files(const char** names, int count, import_stats* stats,
                                   uint32_t options);
// Imports from a stream the caller opened (shown as "[stream]"); the
// fingerprint of a single new key goes to *fpr (xfree) when asked for.
[[nodiscard]] int import_key_stream(iobuf* inp, import_stats* stats, unsigned char** fpr,
                                    size_t* fpr_len, uint32_t options);

// Checks and stores or merges one public key block (which stays the caller's).
[[nodiscard]] int import_one(key_node* keyblock, import_stats* stats, unsigned char** fpr,
                             size_t* fpr_len, uint32_t options, int from_sk);

// IMPORT_OK with the reason and the fingerprint of pk, else of sk.
void emit_import_ok(public_key* pk, secret_key* sk, int reason);

// ---- the merge (keymgmt/import-merge.cpp) ----

// The stored block of the key `pk` (found by its fingerprint, zero-padded
// to 20 bytes) with the handle positioned on it; failures are logged.
[[nodiscard]] int import_read_stored_block(public_key* pk, const uint32_t* kid,
                                           keydb_handle** ret_hd, key_node** ret_block);
// Merges what `keyblock` has and the stored block of the same key lacks
// into the stored block and writes it back; counts into `stats`.
[[nodiscard]] int import_merge_stored(key_node* keyblock, public_key* pk, const uint32_t* keyid,
                                      import_stats* stats, uint32_t options, int from_sk,
                                      int non_self);
// Moves the runs of repeated user IDs under their first occurrence;
// nonzero when any was merged.
int merge_duplicate_user_ids(key_node** keyblock);
// Warns about key revocations by designated revokers whose keys are missing.
void check_designated_revokers(key_node* keyblock);
// Warns about preferences for algorithms this system cannot use.
void check_key_preferences(key_node* keyblock);

// ---- the block reader, for the harness ----

struct read_block_state;
read_block_state* read_block_state_new();
void read_block_state_free(read_block_state* state);
// The next key block of `a` into *ret_root: 0, -1 at the end of input,
// ERR_INVALID_KEYRING for a damaged packet or a limit passed,
// ERR_UNKNOWN_COMPRESS_ALGORITHM.
[[nodiscard]] int read_block(iobuf* a, read_block_state* state, key_node** ret_root);

}  // namespace ovk
