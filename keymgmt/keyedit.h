// The key editor: one key opened from the key rings, changed in memory by
// commands read from a list, the console or the command descriptor, and
// written back on "save". Every editor operation shares the node marks
// below, the counting functions and the trust-update flag; the listings
// they print are here too (keymgmt/keyedit-show.cpp).
//
// Nothing here ends the program: failures are logged where they happen
// and the editor's prompt comes back. Key blocks passed in stay the
// caller's.
#pragma once

#include "openpgp/kbnode.h"
#include "openpgp/packet.h"
#include "runtime/strgutil.h"

namespace ovk {

// Marks in key_node::user_flag. A failed signature check replaces the
// whole word of its node with one of the three check marks.
inline constexpr int MARK_BAD_SIG = 0x01;       // last check: bad signature
inline constexpr int MARK_NO_KEY = 0x02;        // last check: issuer key missing
inline constexpr int MARK_SIG_ERROR = 0x04;     // last check: other failure
inline constexpr int MARK_TEMP = 0x10;          // work mark of one operation
inline constexpr int MARK_DELETE_LATER = 0x20;  // superseded certification
inline constexpr int MARK_SELECTED_UID = 0x100;
inline constexpr int MARK_SELECTED_KEY = 0x200;
inline constexpr int MARK_SELECTED_SIG = 0x400;

// Set by operations that change what the trust computation depends on
// (certifications, revocations, user IDs, expiry); "save" consumes it.
extern int keyedit_update_trust;

// User-ID nodes (attribute IDs included) with MARK_SELECTED_UID.
int keyedit_count_selected_uids(const key_node* keyblock);
// Public or secret subkey nodes with MARK_SELECTED_KEY.
int keyedit_count_selected_keys(const key_node* keyblock);
// User-ID nodes, attribute IDs included.
int keyedit_count_uids(const key_node* keyblock);

// Opens the key `username`, shows it and runs its commands until "quit"
// or "save". `locusr` names the signing keys; `commands` (may be NULL) is
// run first, one command per entry; `quiet` hides the listing; with
// `seckey_check` the matching secret key block is opened too. A name that
// finds no key is logged as an error.
void keyedit_command_loop(const char* username, string_list* locusr, string_list* commands,
                          int quiet, int seckey_check);

// ---- listings (keymgmt/keyedit-show.cpp) ----

// The key block's keys, revokers, trust and user IDs; colon records on
// standard output with the with-colons option. `only_marked` lists only
// the user IDs with MARK_TEMP.
void show_key_with_all_names(key_node* keyblock, int only_marked, int with_revoker, int with_fpr,
                             int with_subkeys);
// The user IDs with their numbers and selection stars; `mask` 0 lists all,
// else those with a mark of it; `prefs` 0 none, 1 compact, 2 verbose.
void keyedit_show_user_ids(key_node* keyblock, public_key* primary, int mask, int prefs);
// The preferences of `uid` (NULL: nothing); `selfsig` may be NULL.
void keyedit_show_prefs(user_id* uid, signature* selfsig, int verbose);
// One "name=value" line per notation of `sig`, each after |indent|
// blanks; the first line too only when `indent` is negative.
void keyedit_print_notations(int indent, const signature* sig);
// Checks the signature of `node` against `keyblock`, keeps the result in
// the node's marks and prints one line (a missing-key result only with
// `print_without_key`). Counters and `is_selfsig` may be NULL. 1 when good.
int keyedit_check_and_print_sig(key_node* keyblock, key_node* node, int* inv_sigs, int* no_key,
                                int* oth_err, int* is_selfsig, int print_without_key);
// The same as a "sig:" record on standard output, always printed.
int keyedit_check_and_print_sig_colon(key_node* keyblock, key_node* node, int* inv_sigs,
                                      int* no_key, int* oth_err, int* is_selfsig);
// The "check" command: every certification of the public block, only
// those of the selected user IDs when any is selected, and the counts.
void keyedit_check_all_sigs(key_node* keyblock, int only_selected);

// Forgets that the validity note was shown, as at the start of a run;
// tests only.
void keyedit_test_reset();

}  // namespace ovk
