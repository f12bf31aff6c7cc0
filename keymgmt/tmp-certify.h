// Stand-ins for what the certification and self-signature edits use of the
// key editor (its marks, the trust flag, the counting functions and the
// listings) and of the key generation dialogue (the validity question),
// until those land.
#pragma once

#include <cstdint>

#include "openpgp/kbnode.h"
#include "openpgp/packet.h"

namespace ovk {

inline constexpr int MARK_BAD_SIG = 0x01;
inline constexpr int MARK_NO_KEY = 0x02;
inline constexpr int MARK_SIG_ERROR = 0x04;
inline constexpr int MARK_TEMP = 0x10;
inline constexpr int MARK_DELETE_LATER = 0x20;
inline constexpr int MARK_SELECTED_UID = 0x100;
inline constexpr int MARK_SELECTED_KEY = 0x200;
inline constexpr int MARK_SELECTED_SIG = 0x400;

// Set by every edit that changes what the trust computation reads.
extern int keyedit_update_trust;

// User IDs (attributes included) carrying MARK_SELECTED_UID.
int count_selected_uids(key_node* keyblock);
// Public or secret subkeys carrying MARK_SELECTED_KEY.
int count_selected_keys(key_node* keyblock);
int count_uids(key_node* keyblock);

// The key's user IDs (only those with MARK_TEMP when `only_marked`).
void show_key_with_all_names(key_node* keyblock, int only_marked, int with_revoker,
                             int with_fpr, int with_subkeys);
// One "name=value" line per notation of `sig`, every line after the first
// indented by |indent| blanks (the first too when `indent` is negative).
void keyedit_print_notations(int indent, signature* sig);

// Seconds of validity read for a key (`object` 0) or a signature (1, with
// `def_expire` as the empty answer); 0 never expires.
uint32_t ask_expire_interval(uint32_t timestamp, int object, const char* def_expire);

}  // namespace ovk
