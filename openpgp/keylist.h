// Key listings: the list-keys, list-sigs, check-sigs and list-secret-keys
// commands over the key database or over names, one key block in the
// human layout or, with opt.with_colons, in the colon layout that other
// programs parse (one record per line, ':' between fields), and the small
// printers other commands reuse (fingerprint lines, one-line summaries,
// card key summaries, policy URLs, notations and preferred keyservers with
// their status lines, photo-ID data to the attribute stream, the
// signature-check statistics).
//
// Listings write to standard output; the statistics, the one-line
// summaries and the card summary go to the terminal (runtime/ttyio.h)
// unless a stream is given. Bytes from outside (user IDs, notations, URLs)
// are written escaped: control characters always, and in colon records the
// ':' as well. Key blocks passed in stay the caller's; listing a block may
// reorder its nodes (the primary user ID first) and caches signature check
// results in its signatures.
//
// Failures: key database and lookup errors end a listing command after
// they are logged; a block without its key is logged and skipped. Only a
// failure to open the attribute stream ends the program.
#pragma once

#include <cstdint>
#include <cstdio>

#include "openpgp/kbnode.h"
#include "openpgp/packet.h"
#include "runtime/strgutil.h"

namespace ovk {

// Bits of opt.list_options, named by their option words.
inline constexpr uint32_t LIST_SHOW_PHOTOS = 0x1;
inline constexpr uint32_t LIST_SHOW_POLICY_URLS = 0x2;
inline constexpr uint32_t LIST_SHOW_STD_NOTATIONS = 0x4;
inline constexpr uint32_t LIST_SHOW_USER_NOTATIONS = 0x8;
inline constexpr uint32_t LIST_SHOW_NOTATIONS = LIST_SHOW_STD_NOTATIONS | LIST_SHOW_USER_NOTATIONS;
inline constexpr uint32_t LIST_SHOW_KEYSERVER_URLS = 0x10;
inline constexpr uint32_t LIST_SHOW_UID_VALIDITY = 0x20;
inline constexpr uint32_t LIST_SHOW_UNUSABLE_UIDS = 0x40;
inline constexpr uint32_t LIST_SHOW_UNUSABLE_SUBKEYS = 0x80;
inline constexpr uint32_t LIST_SHOW_KEYRING = 0x100;
inline constexpr uint32_t LIST_SHOW_SIG_EXPIRE = 0x200;
inline constexpr uint32_t LIST_SHOW_SIG_SUBPACKETS = 0x400;

// Kinds of keylist_show_notations (0: both).
inline constexpr int NOTATION_KIND_STANDARD = 1;  // names without an at sign
inline constexpr int NOTATION_KIND_USER = 2;      // names with an at sign

// Counters of one listing with opt.check_sigs.
struct keylist_stats {
  int inv_sigs;    // bad signatures
  int no_key;      // not verified: the signer's key is missing
  int oth_err;     // not verified: another error
};

// ---- the commands ----

// With colons the "tru" record first; then the pending trust check; then
// every public key block, or the blocks the names find.
void keylist_public_keys_command(string_list* names);
void keylist_secret_keys_command(string_list* names);

// ---- one key block ----

// Puts the primary user ID first and lists the block in the colon or the
// human layout; `stats` (NULL: none) counts the check results.
void keylist_show_keyblock(key_node* keyblock, int secret, int fpr_level, keylist_stats* stats);
// Moves the primary attribute, then the primary user ID (each with the
// nodes that follow it up to the next user ID or subkey), in front of the
// block's first user ID.
void keylist_reorder_primary_uid(key_node** keyblock);
void keylist_human_listing(key_node* keyblock, int secret, int fpr_level, keylist_stats* stats);
// The colon records of one block (fpr_level as opt.fingerprint).
void keylist_colon_listing(key_node* keyblock, int secret, int fpr_level);

// ---- printers ----

// Mode 0 standard output (the "fpr" record with colons), 1 the log
// stream, 2 the terminal, 3 the terminal for the primary key only; 0x80
// added says the key is known to be the primary.
void keylist_show_fingerprint(public_key* pk, secret_key* sk, int mode);
// One-line summaries for prompts: to `fp`, else to the terminal.
void keylist_pubkey_oneline(FILE* fp, public_key* pk);
void keylist_seckey_oneline(secret_key* sk);
// The secret keys of a block for card management: to `fp`, else to the terminal.
void keylist_show_card_secret_keys(FILE* fp, key_node* keyblock);
// Mode 0 standard output only, 1 the log stream and status lines, 2 status
// lines only.
void keylist_show_policy_urls(const signature* sig, int indent, int mode);
void keylist_show_notations(const signature* sig, int indent, int mode, int kinds);
void keylist_show_pref_keyserver(const signature* sig, int indent, int mode);
// The signature-check summary lines on the terminal.
void keylist_signature_stats(const keylist_stats* stats);

// ---- photo-ID data ----

// Selects the attribute stream: -1 none, 1 standard output, 2 standard
// error, another descriptor opened for writing; the same descriptor again
// changes nothing. A descriptor that cannot be opened ends the program.
void keylist_open_attribute_fd(int fd);
// Whether an attribute stream is open.
bool keylist_attribute_stream_open();
// Writes the attribute subpackets of `uid` to the attribute stream, each
// after an "ATTRIBUTE" status line naming the key (pk or sk; one must be
// given).
void dump_attribs(const user_id* uid, public_key* pk, secret_key* sk);

// ---- colon records shared with other commands ----

// One "rvk" record per designated revoker.
void print_revokers(const public_key* pk);
// One "pkd" record per public value; nothing for NULL.
void keylist_key_data(const public_key* pk);
// The "spk" records of the subpacket types in opt.show_subpackets.
void keylist_spk_records(const signature* sig);
// The capabilities field and its ':' (see the colon layout): the key's own
// usage, then with a block the usable capabilities of the whole block.
void keylist_capabilities(public_key* pk, secret_key* sk, key_node* keyblock);

// Test seam: closes an attribute stream this module opened and forgets it.
void keylist_test_reset();

}  // namespace ovk
