// Key generation: the parameter list that describes a new key, the checks
// and completions every list passes (from a parameter file or from the
// dialogue), and the driver that makes the keys, signs them, stores both
// blocks and marks the new key as ultimately trusted.
//
// A parameter list is a chain of keygen_param entries, newest first;
// lookups take the first entry with the wanted key. The list's creator
// releases it with release_parameter_list (keygen_param_ptr), which also
// frees the DEK and S2K entries and wipes the passphrase text, whose entry
// lives in the secure pool.
//
// Failures of a generation are reported through the log and the
// KEY_CREATED / KEY_NOT_CREATED status lines; nothing is stored unless the
// whole key pair was made, and a failed store leaves both rings as they
// were.
#pragma once

#include <cstdint>
#include <memory>

#include "openpgp/kbnode.h"
#include "openpgp/packet.h"
#include "openpgp/seskey.h"
#include "runtime/iobuf.h"

namespace ovk {

struct armor_context;

// Keys of parameter entries.
inline constexpr int PARA_KEY_TYPE = 0;
inline constexpr int PARA_KEY_LENGTH = 1;
inline constexpr int PARA_KEY_USAGE = 2;
inline constexpr int PARA_SUBKEY_TYPE = 3;
inline constexpr int PARA_SUBKEY_LENGTH = 4;
inline constexpr int PARA_SUBKEY_USAGE = 5;
inline constexpr int PARA_AUTHKEY_TYPE = 6;
inline constexpr int PARA_NAME_REAL = 7;
inline constexpr int PARA_NAME_EMAIL = 8;
inline constexpr int PARA_NAME_COMMENT = 9;
inline constexpr int PARA_PREFERENCES = 10;
inline constexpr int PARA_REVOKER = 11;
inline constexpr int PARA_USER_ID = 12;
inline constexpr int PARA_CREATION_DATE = 13;
inline constexpr int PARA_CREATION_TIME = 14;
inline constexpr int PARA_EXPIRE_DATE = 15;
inline constexpr int PARA_KEY_EXPIRE = 16;
inline constexpr int PARA_SUBKEY_EXPIRE = 17;
inline constexpr int PARA_PASSPHRASE = 18;
inline constexpr int PARA_PASSPHRASE_DEK = 19;
inline constexpr int PARA_PASSPHRASE_S2K = 20;
inline constexpr int PARA_SERIALNO = 21;
inline constexpr int PARA_BACKUP_DIR = 22;
inline constexpr int PARA_HANDLE = 23;
inline constexpr int PARA_KEYSERVER = 24;

// The longest line of a parameter file (bytes, the line end included);
// keyword lines are short, a longer one is a broken file.
inline constexpr unsigned KEYGEN_MAX_LINE = 1024;
// The most characters of a Handle echoed in a status line.
inline constexpr int KEYGEN_MAX_HANDLE = 100;
// The largest RSA and Elgamal keys made; more would take hours and no
// peer reads them.
inline constexpr unsigned KEYGEN_MAX_BITS = 16384;

// One parameter entry. `value` is the text as given (NUL-terminated);
// after keygen_check_param_block the numeric kinds (creation time,
// expiry intervals, usage sets), the revoker and the DEK and S2K pointers
// are in `u`.
struct keygen_param {
  keygen_param* next;
  int lnr;  // line of the parameter file; 0 for entries the program made
  int key;  // PARA_*
  union {
    uint32_t number;          // creation time, interval or usage bits
    revocation_key revkey;    // PARA_REVOKER, once parsed
    DEK* dek;                 // PARA_PASSPHRASE_DEK (owned)
    s2k_params* s2k;          // PARA_PASSPHRASE_S2K (owned)
  } u;
  char value[];
};

void release_parameter_list(keygen_param* list);
struct keygen_param_releaser {
  void operator()(keygen_param* p) const { release_parameter_list(p); }
};
using keygen_param_ptr = std::unique_ptr<keygen_param, keygen_param_releaser>;

// Adds a text entry at the head of *list. A PARA_PASSPHRASE entry is
// allocated in the secure pool.
void keygen_param_add(keygen_param** list, int key, const char* value, int lnr);
// Adds the DEK / S2K entry (taking ownership of the object) at the head.
void keygen_param_add_dek(keygen_param** list, DEK* dek);
void keygen_param_add_s2k(keygen_param** list, s2k_params* s2k);
// The first entry with `key`, or NULL.
keygen_param* keygen_param_find(keygen_param* list, int key);
// Its text, or NULL when absent.
const char* keygen_param_value(keygen_param* list, int key);

// One ring of the output control.
struct keygen_output_ring {
  char* fname;            // current file name
  char* newfname;         // pending new name, acted on at the next key
  iobuf* stream;          // open output, or NULL
  armor_context* afx;     // armor of the stream, or NULL
};

// Output control of one parameter file (or of the dialogue, zeroed):
// owned by the caller of keygen_check_param_block, who ends it with
// keygen_output_close.
struct keygen_output {
  int lnr;        // line for messages
  int dryrun;
  int use_files;  // write to the named ring files instead of the key rings
  keygen_output_ring pub;
  keygen_output_ring sec;
};
// Closes both streams (a close failure is logged) and frees the names.
void keygen_output_close(keygen_output* outctrl);

// Makes, signs and stores the key the checked list describes; reports
// through the log and the status lines. `card`: the keys are made on the
// card of PARA_SERIALNO (keymgmt/keygen-card.h).
void keygen_create_from_params(keygen_param* para, keygen_output* outctrl, int card);

// Checks and completes `para` (see the file grammar), then runs
// keygen_create_from_params. 0 when the driver ran (whatever its outcome),
// -1 when the block was refused (logged with `fname` and the line).
int keygen_check_param_block(keygen_param* para, const char* fname, keygen_output* outctrl,
                             int card);

// Reads the parameter file `fname` (NULL or "" standard input) and makes
// every key it describes.
void keygen_read_param_file(const char* fname);

// The number of an entry: the stored value of the creation time, the
// intervals and the usage sets, the text read as an unsigned decimal for
// any other key; 0 when absent. PARA_CREATION_TIME without an entry is the
// Creation-Date converted, else the current time.
uint32_t param_get_u32(keygen_param* list, int key);
// The algorithm of PARA_KEY_TYPE, PARA_SUBKEY_TYPE or PARA_AUTHKEY_TYPE:
// a number or a registered name; RSA-E and RSA-S count as 0. -1 when
// absent.
int param_get_algo(keygen_param* list, int key);
// Parses the usage list of PARA_KEY_USAGE or PARA_SUBKEY_USAGE into the
// entry's number: 0 when absent, 1 when parsed, -1 on error (logged).
int param_parse_usage(const char* fname, keygen_param* list, int key);

// Makes one key of `algo` and `nbits` (adjusted to the sizes the
// algorithm allows, with an info line) and appends its public packet to
// `pub_root` and its secret packet, protected under `dek` and `s2k` when
// given, to `sec_root`. `ret_sk`, when given, receives an unprotected copy
// of the secret key (free_secret_key). 0 or the generator's code.
// CT: as the generators of crypto/; the secret values are copied in the
// secure pool only.
[[nodiscard]] int do_create(int algo, unsigned nbits, key_node* pub_root, key_node* sec_root,
                            DEK* dek, s2k_params* s2k, secret_key** ret_sk, uint32_t timestamp,
                            uint32_t expireval, int is_subkey);

// The size do_create makes for `algo` (1, 16 or 17) when asked for
// `nbits`, logging each adjustment as an info line: RSA below 1024 and
// Elgamal below 512 become 1024, both end at KEYGEN_MAX_BITS and round up
// to 32 bits; DSA below 512 becomes 1024, above 3072 3072, rounds up to 64
// bits and, above 1024 without the expert option, to 1024 bits. `qbits`
// (may be NULL) receives the DSA subgroup size (160, 224 or 256), else 0.
unsigned keygen_adjust_size(int algo, unsigned nbits, unsigned* qbits);

// KEY_CREATED "<letter> <FINGERPRINT>[ <handle>]" when a letter or key is
// given, else KEY_NOT_CREATED "[ <handle>]". White space in the handle
// becomes '_'; at most KEYGEN_MAX_HANDLE characters of it.
void emit_key_created_status(int letter, public_key* pk, const char* handle);

// A new user ID (one reference) holding `text`.
user_id* keygen_user_id_from_text(const char* text);

// Converts a Creation-Date text: "seconds=N", "YYYY-MM-DD" (local
// midnight) or an ISO timestamp "YYYYMMDDTHHMMSS" (UTC); 0 when invalid.
uint32_t keygen_parse_creation_date(const char* text);

}  // namespace ovk
