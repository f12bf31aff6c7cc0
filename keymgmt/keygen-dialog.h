// The key generation command and its questions: "--gen-key" asks for the
// key type, capabilities, size, validity, user ID and passphrase, fills a
// key-generation parameter list with the answers and hands it to the same
// checks and driver as a parameter file (keymgmt/keygen.h). In batch mode
// the command reads a parameter file instead. The key editor reuses the
// questions to add a user ID or a subkey.
//
// Every question goes through the prompt functions (frontend/status.h), so
// a driver can answer each one from the command descriptor; invalid
// answers are explained and asked again, never an error.
#pragma once

#include <cstdint>

#include "openpgp/kbnode.h"
#include "openpgp/packet.h"
#include "openpgp/seskey.h"
#include "runtime/memory.h"

namespace ovk {

// The result of expire_string_to_seconds for a text that is no validity.
inline constexpr uint32_t EXPIRE_INVALID = 0xFFFFFFFFu;

// The command. `fname`: the parameter file in batch mode (NULL standard
// input); `card_serialno`: the card the keys go to (the card editor's
// call); `backup_dir`: where the card's encryption key is backed up, or
// NULL.
void keygen_run(const char* fname, const char* card_serialno, const char* backup_dir);

// The key type menu. Returns the (primary) algorithm; *r_subkey_algo (may
// be NULL) gets the subkey algorithm of the two-key choices, else 0;
// *r_usage the usage bits chosen (0: the algorithm's default). `addmode`:
// the menu of a new subkey.
int ask_key_algorithm(int addmode, int* r_subkey_algo, unsigned* r_usage);
// The capability toggles of expert mode; the usage bits left on.
unsigned ask_key_capabilities(int algo, int subkey);
// The words of the usage bits, each followed by a blank, on the console.
void print_key_flags(unsigned usage);
// The key size in bits. With a primary size and without expert mode the
// subkey follows the primary key without a question.
unsigned ask_key_size(int algo, unsigned primary_keysize);
// The validity in seconds from `timestamp` (0: no expiry). `object` 0 asks
// for a key (def_expire must be NULL), 1 for a signature (def_expire, the
// answer to an empty line, is required).
uint32_t ask_expire_interval(uint32_t timestamp, int object, const char* def_expire);
// The seconds from `timestamp` that an expiry text gives: "" 0, "N" days,
// "Nd" "Nw" "Nm" "Ny" days, weeks, months of 30 and years of 365 days,
// "seconds=N", or an ISO date "YYYY-MM-DD" later than `timestamp`.
// EXPIRE_INVALID for anything else and for an end past the last time the
// packets can carry (2106).
uint32_t expire_string_to_seconds(uint32_t timestamp, const char* text);
// The user ID question, in UTF-8 (caller frees), or NULL when the user
// quits. `addmode` leaves out the introduction.
char* ask_user_id(int addmode);
// The passphrase of a new key, asked twice. A DEK and its new S2K
// specifier (both secure; the caller frees them), or NULL and NULL for a
// key stored without protection.
DEK* ask_passphrase_for_new_key(s2k_params** ret_s2k);

// The key editor's "adduid": a new user ID record (reference count 1), or
// NULL when the user quit.
user_id* keygen_new_user_id();
// The key editor's "addkey": asks for a subkey and adds it with its binding
// signature to both blocks. 1 when a subkey was added, else 0 (failures
// are logged).
int keygen_new_subkey(key_node* pub_keyblock, key_node* sec_keyblock);
// The checks of a primary key before a subkey is added to it: a key made
// in the future (refused unless time conflicts are ignored), a version 3
// key (-1: noted, nothing to do), its protection (a protected key is
// unlocked and its passphrase taken into *passphrase; *on_card is set for
// a key on a card). 0 or the error code.
int keygen_check_subkey_primary(secret_key* pri_sk, uint32_t now, xptr<char>* passphrase,
                                bool* on_card);

}  // namespace ovk
