// Trust values and validity: the face of the trust database towards the
// rest of the program. Owner trust and validity share one value scale
// (TRUST_VALUE_*, the low four bits) with flag bits above it; the trust
// model (opt.trust_model) decides how validity is found. Every operation
// that reads or changes the database first calls init_trustdb, which opens
// it once per run with the name and open level set at start-up.
//
// A failing read or write of a key's trust record ends the program as a
// corrupt database (tdbio_report_corrupt); a failing flush after a change
// ends it with "trustdb: sync failed".
#pragma once

#include <cstdint>
#include <cstdio>

namespace ovk {

struct public_key;
struct user_id;
struct tdb_record;

inline constexpr int TRUST_VALUE_MASK = 0x0f;
inline constexpr int TRUST_VALUE_UNKNOWN = 0;
inline constexpr int TRUST_VALUE_EXPIRED = 1;
inline constexpr int TRUST_VALUE_UNDEFINED = 2;
inline constexpr int TRUST_VALUE_NEVER = 3;
inline constexpr int TRUST_VALUE_MARGINAL = 4;
inline constexpr int TRUST_VALUE_FULL = 5;
inline constexpr int TRUST_VALUE_ULTIMATE = 6;

// Owner-trust byte: the key is disabled.
inline constexpr int OWNERTRUST_FLAG_DISABLED = 0x80;
// Validity word: the primary key is revoked; the subkey asked about is
// revoked; a validation is due, so the value may be out of date.
inline constexpr int VALIDITY_FLAG_REVOKED = 0x20;
inline constexpr int VALIDITY_FLAG_SUBKEY_REVOKED = 0x40;
inline constexpr int VALIDITY_FLAG_PENDING_CHECK = 0x100;

inline constexpr int TRUST_MODEL_CLASSIC = 0;
inline constexpr int TRUST_MODEL_PGP = 1;
inline constexpr int TRUST_MODEL_EXTERNAL = 2;
inline constexpr int TRUST_MODEL_ALWAYS = 3;
inline constexpr int TRUST_MODEL_DIRECT = 4;
inline constexpr int TRUST_MODEL_AUTO = 5;  // the model stored in the database

// A key taking part in the trust computation: the ultimately trusted keys,
// the pending trusted-key entries and the working lists of a validation
// pass. Released with trust_key_list_free (the whole chain).
struct trust_key_item {
  trust_key_item* next;
  int ownertrust;
  int min_ownertrust;
  unsigned char trust_depth;
  unsigned char trust_value;
  char* trust_regexp;  // owned, may be NULL
  uint32_t keyid[2];
};

trust_key_item* trust_key_item_new();
void trust_key_list_free(trust_key_item* list);

// ---- values and names ----

// Translated name of value & 0x0f; "err" for 7 to 15.
const char* trust_value_name(int value);
// The letter of value & 0x0f; '?' for 7 to 15.
int trust_value_letter(int value);
// 2 "undefined" ... 6 "ultimate", any letter case; -1 for anything else.
int trust_value_from_name(const char* text);
// "classic", "PGP", "external", "always", "direct"; "unknown" above 4.
const char* trust_model_name(int model);

// ---- start-up ----

// Level 1 lets init_trustdb create a missing file and load the ultimately
// trusted keys; level 0 does neither. Ignored once init_trustdb has run.
// Always 0.
int trustdb_set_open_params(int level, const char* name);
// The database name given to trustdb_set_open_params, or NULL.
const char* trustdb_open_name();
// Adds a key ID to the pending ultimately trusted keys (key generation).
void trustdb_add_trusted_keyid(const uint32_t* keyid);
// The trusted-key option: only a long key ID is accepted.
void trustdb_add_trusted_key_string(const char* text);
// Opens the database once per run; see the header comment.
void init_trustdb();
// Values of the version record; each output may be NULL.
void trustdb_version_info(int* model, uint32_t* created, uint32_t* next_check, int* marginals,
                          int* completes, int* cert_depth);
// The ultimately trusted keys (owner trust 6), built by init_trustdb.
trust_key_item* trustdb_ultimate_keys();
// True when the key ID is ultimately trusted.
bool trustdb_is_ultimate_keyid(const uint32_t* keyid);

// ---- owner trust ----

// The whole owner-trust byte of the key's trust record, 0 without one.
unsigned trustdb_read_ownertrust(public_key* pk);
// The minimum owner trust, 0 without a trust record.
unsigned trustdb_read_min_ownertrust(public_key* pk);
void trustdb_store_ownertrust(public_key* pk, unsigned value);
// 1 when owner trust or minimum owner trust was nonzero and both are now 0.
int trustdb_clear_ownertrust(public_key* pk);
// 1 when the disabled bit is set (caches the answer in pk->disabled).
int trustdb_key_disabled(public_key* pk);
// Letter and name of max(owner-trust value, minimum owner trust).
int trustdb_ownertrust_letter(public_key* pk);
const char* trustdb_ownertrust_name(public_key* pk);

// ---- validity ----

// Validity value and VALIDITY_FLAG_* / OWNERTRUST_FLAG_DISABLED bits of
// the key, or of one of its user IDs when `uid` is given.
unsigned trustdb_key_validity(public_key* pk, user_id* uid);
// "err" without a key; "revoked" with the revoked flag; else the name.
const char* trustdb_validity_name(public_key* pk, user_id* uid);
// '?' without a key; 'r' with the revoked flag; else the letter.
int trustdb_validity_letter(public_key* pk, user_id* uid);
// The 10-column label of a user ID. With neither argument, the translated
// width text, which begins with the label width ("10").
const char* uid_trust_string_fixed(public_key* pk, user_id* uid);

// ---- validation scheduling ----

void trustdb_mark_for_revalidation();
// The automatic check of the due date, at most once per run.
void trustdb_check_if_stale();
void trustdb_update_command();
void trustdb_check_command();
// After importing or refreshing keys.
void trustdb_run_pending_check();
bool trustdb_is_check_pending();
// Cleared only by a completed validation pass.
void trustdb_clear_pending_check();
void trustdb_list_trust_path_stub();

// ---- shared with the validation pass and the owner-trust text ----

// tdbio_fetch_record that ends the program as corrupt on a failed read or
// a record of another type.
void trustdb_read_record_or_die(uint32_t recnum, tdb_record* rec, int rectype);
// One step along a key's valid records: reads record `recnum` as a valid
// record (trustdb_read_record_or_die) after counting the step in `steps`
// (0 at the head); a chain with more steps than the file has records
// loops, and ends the program as corrupt.
void trustdb_read_valid_step(uint32_t recnum, uint32_t* steps, tdb_record* rec);
// tdbio_flush_cache; a failure ends the program with status 2.
void trustdb_flush_or_die();
// The key's trust record: 0 found, -1 none; other failures end the
// program as corrupt.
int trustdb_find_trust_record(public_key* pk, tdb_record* rec);
// Writes `rec`; a failure ends the program as corrupt.
void trustdb_write_record_or_die(const tdb_record* rec);

// ---- the validation pass (built beside this module) ----

// 0 after a completed pass or a quit dialogue, 1 when a key-ring search
// failed. Interactive asks for the owner trust of keys that have none.
int trustdb_run_validation(int interactive);

// ---- owner-trust text and the listing ----

// Owner-trust lines are read into a buffer of this size (a line holds at
// most 253 characters before its newline), as the text format defines.
inline constexpr int OWNERTRUST_LINE_BUFFER = 255;

// Writes "# ..." comments and one "FPR:VALUE:" line per trust record with
// nonzero owner trust to standard output. An unreadable record is reported
// and skipped; the export goes on with the next one.
void ownertrust_export_text();
// The same text to `fp`.
void ownertrust_export_stream(FILE* fp);
// Reads the text from the file, or from standard input for NULL, "-" or
// another special name.
void ownertrust_import_text(const char* name);
// The reading of ownertrust_import_text over an open stream, `name` as
// messages show it. True when a record was written; the caller then marks
// the database for revalidation and flushes it.
bool ownertrust_import_stream(FILE* fp, const char* name);
// Writes the listing of every record to standard output.
void trustdb_dump_all_records();

// Test seam: forgets the module state (initialised flag, open parameters,
// key lists, flags) so that a test can start a run again.
void trustdb_test_reset();

}  // namespace ovk
