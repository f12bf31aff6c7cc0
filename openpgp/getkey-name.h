// Lookup by the names users type: user IDs and parts of them, mail
// addresses, key IDs and fingerprints (classified by openpgp/keydesc.h).
// Name searches pass over keys that are disabled and user IDs that are
// revoked or expired, unless the caller includes unusable keys; key-ID
// and fingerprint names always find their key. A mail address that names
// no known key is handed to the automatic key-location mechanisms
// (opt.auto_key_locate) in their order, and the search is run again after
// each. Every part of the system gets the printable user ID of a key ID
// here.
//
// Results are those of openpgp/getkey.h, and ERR_MALFORMED_USER_ID for a
// name that is no valid key specification (before any search).
#pragma once

#include <cstddef>
#include <cstdint>

#include "openpgp/getkey.h"
#include "runtime/strgutil.h"

namespace ovk {

struct keyserver_spec;

inline constexpr int AUTO_LOCATE_CERT = 0;       // DNS CERT record of the address
inline constexpr int AUTO_LOCATE_PKA = 1;        // PKA record of the address
inline constexpr int AUTO_LOCATE_LDAP = 2;       // the LDAP server of the address's domain
inline constexpr int AUTO_LOCATE_KEYSERVER = 3;  // the first configured keyserver
inline constexpr int AUTO_LOCATE_URI = 4;        // a keyserver named by URI

// One mechanism of opt.auto_key_locate, in the order given.
struct auto_locate_entry {
  int type;                // AUTO_LOCATE_*
  keyserver_spec* spec;    // owned; only for AUTO_LOCATE_URI
  auto_locate_entry* next;
};

// The common engine. With ret_ctx the context is handed out (ret_kdbhd
// must then be NULL, else ERR_INVALID_ARGUMENT) and continues with getkey_*_search_next; with
// ret_kdbhd the handle positioned on the found block is handed out. NULL
// names searches the first key. pk (public) or sk (secret) gives the
// wanted usage and receives the chosen key. The names must outlive a
// handed-out context.
[[nodiscard]] int getkey_find_by_names(lookup_ctx** ret_ctx, string_list* names, public_key* pk,
                                       secret_key* sk, int secret_mode, int include_unusable,
                                       key_node** ret_keyblock, keydb_handle** ret_kdbhd);

// Name searches that go on with getkey_*_search_next and end with
// getkey_*_search_end; unusable keys are included.
[[nodiscard]] int getkey_pubkey_search_start(lookup_ctx** ret_ctx, public_key* pk,
                                             string_list* names, key_node** ret_keyblock);
[[nodiscard]] int getkey_seckey_search_start(lookup_ctx** ret_ctx, secret_key* sk,
                                             string_list* names, key_node** ret_keyblock);

// The secret key for `name`; without one the default-key option's, else
// the first usable secret key. With unlock the key is then made usable
// (unlock_secret_key), whose result is returned.
[[nodiscard]] int getkey_find_seckey_by_name(secret_key* sk, const char* name, int unlock);

// The public key for one name; a mail address that finds nothing is
// located automatically.
[[nodiscard]] int getkey_find_pubkey_by_name(public_key* pk, const char* name,
                                             key_node** ret_keyblock, keydb_handle** ret_kdbhd,
                                             int include_unusable);

// The skip test of name searches: true when the user ID `uid` (NULL: none)
// of the block whose primary key is `keyid` is revoked or expired, or
// the key is disabled. A block that cannot be read counts as usable (and
// is logged). `opaque` is the lookup's verdict cache, or NULL.
bool getkey_is_key_unusable(void* opaque, const uint32_t keyid[2], user_id* uid);

// Whether a primary key is disabled (1) or not (0): the trust database's
// answer (trustdb_key_disabled); tests put another in its place, NULL
// restores it.
using key_disabled_fn = int (*)(public_key* pk);
void getkey_set_key_disabled_check(key_disabled_fn fn);

// The option values "auto-key-locate" and "no-auto-key-locate": 1 when
// every token was understood (the entries before a bad one stay), 0 not.
int getkey_auto_locate_parse(const char* text);
void getkey_auto_locate_free();

// User-ID texts for a key ID; each result is new and the caller frees it.
// The primary user ID's bytes (NUL added, not counted), or the
// not-found text.
char* getkey_uid_bytes_for_keyid(const uint32_t* keyid, size_t* length);
// The same converted to the native character set, control bytes escaped.
char* getkey_uid_native_for_keyid(const uint32_t* keyid);
// "<16 hex digits> <user ID>", or "<16 hex digits> [?]".
char* getkey_keyid_hex_and_uid(const uint32_t* keyid);
// "<keystr> <user ID>", or "<keystr> [?]"; and that in the native set.
char* getkey_keystr_and_uid(const uint32_t* keyid);
char* getkey_keystr_and_uid_native(const uint32_t* keyid);

// Block lookups the skip test made since the last reset; tests only.
unsigned long getkey_usability_lookups();
void getkey_name_test_reset();

}  // namespace ovk
