// Key preferences: the default preferences that new self-signatures
// announce (ciphers, digests, compression, MDC, keyserver modification),
// the parser of preference strings, and the personal preference lists of
// the options record.
//
// The defaults are module state, set by parse_preference_list (kind 0) or
// lazily with the built-in list on first use. A string with any invalid
// item changes nothing; its problems are logged as info lines.
#pragma once

#include <cstdint>

#include "openpgp/packet.h"

namespace ovk {

// The most items of one kind a list holds.
inline constexpr int MAX_PREFS = 30;

// Kinds of preference strings.
inline constexpr int PREFS_DEFAULT = 0;
inline constexpr int PREFS_PERSONAL_CIPHER = 1;
inline constexpr int PREFS_PERSONAL_DIGEST = 2;
inline constexpr int PREFS_PERSONAL_COMPRESS = 3;

struct keygen_prefs {
  uint8_t sym[MAX_PREFS];
  int nsym;
  uint8_t hash[MAX_PREFS];
  int nhash;
  uint8_t zip[MAX_PREFS];
  int nzip;
  int mdc;        // announce modification detection
  int ks_modify;  // key servers may modify the key
};

// Parses `string` (NULL or "default": the default-preference-list option,
// else the built-in list; "none": empty lists) as preferences of `kind`.
// Kind 0 sets the defaults; kinds 1 to 3 replace opt.personal_cipher_prefs,
// opt.personal_digest_prefs or opt.personal_compress_prefs (NULL when the
// string has no item of that kind). 0, or -1 when any item was invalid, in
// which case nothing is changed.
[[nodiscard]] int parse_preference_list(const char* string, int kind);

// Appends `val` to `buf` (holding *nbuf ids) for an item of `kind` 1 to 3,
// logging and failing (-1) for a duplicate or a full list; 0 otherwise.
[[nodiscard]] int set_one_pref(int val, int kind, const char* item, uint8_t* buf, int* nbuf);

// The defaults in force, set from the built-in list first when nothing was
// set yet.
const keygen_prefs* keygen_default_prefs();

// A new user ID record (reference count 1, release_user_id) whose
// preference array holds the defaults (ciphers, digests, compression,
// ended by {0, 0}) and whose flags carry UID_FLAG_MDC and
// UID_FLAG_KS_MODIFY.
user_id* keygen_current_prefs();

// Forgets the defaults, as at process start; tests only.
void prefs_test_reset();

}  // namespace ovk
