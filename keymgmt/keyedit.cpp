// The key editor's command loop: opening the key, the command table and
// the parsing of a command line, selection, the quit and save dialogue.
#include "keymgmt/keyedit.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "frontend/card-services.h"
#include "frontend/misc.h"
#include "frontend/services.h"
#include "frontend/status.h"
#include "keymgmt/import.h"
#include "keymgmt/keyedit-add.h"
#include "keymgmt/keyedit-cmd.h"
#include "keymgmt/keyedit-revoke.h"
#include "keymgmt/keygen-dialog.h"
#include "keymgmt/prefs.h"
#include "keymgmt/keyedit-selfsig.h"
#include "keymgmt/keyedit-sign.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey-name.h"
#include "openpgp/keydb.h"
#include "openpgp/keyid.h"
#include "openpgp/keylist.h"
#include "openpgp/selfsig.h"
#include "openpgp/trustdb.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "runtime/ttyio.h"

namespace ovk {

// Runs an interactive or scripted editing session on one key. keyedit_command_loop opens the
// public block and, when asked, the secret one into a keyedit_state, then repeatedly takes an
// answer, has keyedit_parse_answer turn it into a row of keyedit_commands, checks the row's flags
// against the state and passes it to dispatch. Commands edit the blocks in memory and record that
// in modified and sec_modified; save_keys writes the flagged blocks back. This flag is separate
// from both: it asks save_keys to mark the trust database for revalidation, and is cleared there.
int keyedit_update_trust = 0;

// clang-format off
const keyedit_command keyedit_commands[] = {
    {"quit", KEYEDIT_QUIT, 0, N_("quit this menu")},
    {"q", KEYEDIT_QUIT, 0, nullptr},
    {"save", KEYEDIT_SAVE, 0, N_("save and quit")},
    {"help", KEYEDIT_HELP, 0, N_("show this help")},
    {"?", KEYEDIT_HELP, 0, nullptr},
    {"fpr", KEYEDIT_FPR, 0, N_("show key fingerprint")},
    {"list", KEYEDIT_LIST, 0, N_("list key and user IDs")},
    {"l", KEYEDIT_LIST, 0, nullptr},
    {"uid", KEYEDIT_SELUID, 0, N_("select user ID N")},
    {"key", KEYEDIT_SELKEY, 0, N_("select subkey N")},
    {"check", KEYEDIT_CHECK, 0, N_("check signatures")},
    {"c", KEYEDIT_CHECK, 0, nullptr},
    {"cross-certify", KEYEDIT_BACKSIGN, CMD_NEEDS_SECRET | CMD_PUBLIC_VIEW, nullptr},
    {"backsign", KEYEDIT_BACKSIGN, CMD_NEEDS_SECRET | CMD_PUBLIC_VIEW, nullptr},
    {"sign", KEYEDIT_SIGN, CMD_PUBLIC_VIEW | CMD_SUFFIX_MATCH,
     N_("sign selected user IDs [* see below for related commands]")},
    {"s", KEYEDIT_SIGN, CMD_PUBLIC_VIEW, nullptr},
    // Never matched: "sign" takes every word ending in it. Listed for help.
    {"lsign", KEYEDIT_NONE, 0, N_("sign selected user IDs locally")},
    {"tsign", KEYEDIT_NONE, 0, N_("sign selected user IDs with a trust signature")},
    {"nrsign", KEYEDIT_NONE, 0, N_("sign selected user IDs with a non-revocable signature")},
    {"debug", KEYEDIT_DEBUG, 0, nullptr},
    {"adduid", KEYEDIT_ADDUID, CMD_NEEDS_SECRET | CMD_PUBLIC_VIEW, N_("add a user ID")},
    {"addphoto", KEYEDIT_ADDPHOTO, CMD_NEEDS_SECRET | CMD_PUBLIC_VIEW, N_("add a photo ID")},
    {"deluid", KEYEDIT_DELUID, CMD_PUBLIC_VIEW, N_("delete selected user IDs")},
    {"delphoto", KEYEDIT_DELUID, CMD_PUBLIC_VIEW, nullptr},
    {"addkey", KEYEDIT_ADDKEY, CMD_NEEDS_SECRET | CMD_PUBLIC_VIEW, N_("add a subkey")},
    {"addcardkey", KEYEDIT_ADDCARDKEY, CMD_NEEDS_SECRET | CMD_PUBLIC_VIEW,
     N_("add a key to a smartcard")},
    {"keytocard", KEYEDIT_KEYTOCARD, CMD_NEEDS_SECRET | CMD_SECRET_VIEW,
     N_("move a key to a smartcard")},
    {"bkuptocard", KEYEDIT_BKUPTOCARD, CMD_NEEDS_SECRET | CMD_SECRET_VIEW,
     N_("move a backup key to a smartcard")},
    {"delkey", KEYEDIT_DELKEY, CMD_PUBLIC_VIEW, N_("delete selected subkeys")},
    {"addrevoker", KEYEDIT_ADDREVOKER, CMD_NEEDS_SECRET | CMD_PUBLIC_VIEW,
     N_("add a revocation key")},
    {"delsig", KEYEDIT_DELSIG, CMD_PUBLIC_VIEW,
     N_("delete signatures from the selected user IDs")},
    {"expire", KEYEDIT_EXPIRE, CMD_NEEDS_SECRET | CMD_PUBLIC_VIEW,
     N_("change the expiration date for the key or selected subkeys")},
    {"primary", KEYEDIT_PRIMARY, CMD_NEEDS_SECRET | CMD_PUBLIC_VIEW,
     N_("flag the selected user ID as primary")},
    {"toggle", KEYEDIT_TOGGLE, CMD_NEEDS_SECRET,
     N_("toggle between the secret and public key listings")},
    {"t", KEYEDIT_TOGGLE, CMD_NEEDS_SECRET, nullptr},
    {"pref", KEYEDIT_PREF, CMD_PUBLIC_VIEW, N_("list preferences (expert)")},
    {"showpref", KEYEDIT_SHOWPREF, CMD_PUBLIC_VIEW, N_("list preferences (verbose)")},
    {"setpref", KEYEDIT_SETPREF, CMD_NEEDS_SECRET | CMD_PUBLIC_VIEW,
     N_("set preference list for the selected user IDs")},
    {"updpref", KEYEDIT_SETPREF, CMD_NEEDS_SECRET | CMD_PUBLIC_VIEW, nullptr},
    {"keyserver", KEYEDIT_PREFKS, CMD_NEEDS_SECRET | CMD_PUBLIC_VIEW,
     N_("set the preferred keyserver URL for the selected user IDs")},
    {"notation", KEYEDIT_NOTATION, CMD_NEEDS_SECRET | CMD_PUBLIC_VIEW,
     N_("set a notation for the selected user IDs")},
    {"passwd", KEYEDIT_PASSWD, CMD_NEEDS_SECRET | CMD_PUBLIC_VIEW, N_("change the passphrase")},
    {"password", KEYEDIT_PASSWD, CMD_NEEDS_SECRET | CMD_PUBLIC_VIEW, nullptr},
    {"trust", KEYEDIT_TRUST, CMD_PUBLIC_VIEW, N_("change the ownertrust")},
    {"revsig", KEYEDIT_REVSIG, CMD_PUBLIC_VIEW, N_("revoke signatures on the selected user IDs")},
    {"revuid", KEYEDIT_REVUID, CMD_NEEDS_SECRET | CMD_PUBLIC_VIEW, N_("revoke selected user IDs")},
    {"revphoto", KEYEDIT_REVUID, CMD_NEEDS_SECRET | CMD_PUBLIC_VIEW, nullptr},
    {"revkey", KEYEDIT_REVKEY, CMD_NEEDS_SECRET | CMD_PUBLIC_VIEW,
     N_("revoke key or selected subkeys")},
    {"enable", KEYEDIT_ENABLE, CMD_PUBLIC_VIEW, N_("enable key")},
    {"disable", KEYEDIT_DISABLE, CMD_PUBLIC_VIEW, N_("disable key")},
    {"showphoto", KEYEDIT_SHOWPHOTO, 0, N_("show selected photo IDs")},
    {"clean", KEYEDIT_CLEAN, CMD_PUBLIC_VIEW,
     N_("compact unusable user IDs and remove unusable signatures from key")},
    {"minimize", KEYEDIT_MINIMIZE, CMD_PUBLIC_VIEW,
     N_("compact unusable user IDs and remove all signatures from key")},
    {nullptr, KEYEDIT_INVALID, 0, nullptr},
};
// clang-format on

namespace {

bool is_uid(const key_node* n) { return n->pkt->pkttype == PKT_USER_ID; }
bool is_subkey(const key_node* n) {
  return n->pkt->pkttype == PKT_PUBLIC_SUBKEY || n->pkt->pkttype == PKT_SECRET_SUBKEY;
}

// A mark of 0 counts every node of the kind; otherwise a node counts when it carries at least one
// bit of the mark.
int count_nodes(const key_node* keyblock, bool (*kind)(const key_node*), int mark) {
  int count = 0;
  for (const key_node* n = keyblock; n; n = n->next)
    if (kind(n) && (!mark || (n->user_flag & mark))) count++;
  return count;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The cast is needed because isspace is undefined for negative values, which a plain char above
// 0x7f may have.
bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)); }

// Whether `word` ends in `name`, ASCII case ignored.
bool ends_with_nocase(const char* word, const char* name) {
  // The length test has to come first, since it keeps word + wn - nn from pointing before the
  // start of the word. For "ltsign" and "sign" the comparison starts at offset 6 - 4 = 2.
  size_t wn = std::strlen(word), nn = std::strlen(name);
  return wn >= nn && !ascii_strcasecmp(word + wn - nn, name);
}

// Everything one editing session holds. The public block is set for as long as commands run, while
// the secret block may be absent, so code outside the CMD_NEEDS_SECRET commands has to test for
// it.
struct keyedit_state {
  kbnode_ptr keyblock;
  // Stays open as long as the block does, because save_keys writes the block back through this
  // handle. The same holds for the secret pair below.
  keydb_handle_ptr kdbhd;
  kbnode_ptr sec_keyblock;
  keydb_handle_ptr sec_kdbhd;
  // Set when the block in memory differs from the stored one. Each flag covers its own block, and
  // save_keys writes only the blocks whose flag is set.
  int modified = 0;
  int sec_modified = 0;
  int toggle = 0;  // the secret view
  // Starts at 1 so that the key is listed before the first prompt; a command sets it again when
  // the listing should be repeated.
  int redisplay = 1;
  // Nonzero while answers come from the command list. In batch mode it stays set after the list is
  // used up; otherwise next_answer clears it and the prompt takes over.
  int have_commands = 0;
  string_list* commands = nullptr;  // the caller's, not owned
  // The toggle command carries CMD_NEEDS_SECRET, so toggle can be 1 only when a secret block
  // exists and this does not return null during a session.
  key_node* current() const { return toggle ? sec_keyblock.get() : keyblock.get(); }
};

// Certifications stored after the first subkey belong to the user IDs:
// each is moved to just before that subkey. 1 when any was moved.
int fix_keyblock_order(key_node* keyblock) {
  key_node* before_subkey = nullptr;
  int moved = 0;
  key_node* prev = keyblock;
  key_node* root = keyblock;
  for (key_node* n = keyblock->next; n;) {
    // Read before the move, which relinks n and would send the walk on from the wrong place.
    key_node* next = n->next;
    // Remembers the node in front of the first subkey, because that is the insertion point
    // key_node_move gets. Later subkeys leave it alone.
    if (!before_subkey && is_subkey(n)) before_subkey = prev;
    // Packets that are not signatures get class 0 and so fall outside the range tested next.
    // Classes 0x10 to 0x13 are the user ID certifications; a subkey binding, 0x18, stays where it
    // is.
    int cls = n->pkt->pkttype == PKT_SIGNATURE ? n->pkt->pkt.signature->sig_class : 0;
    if (before_subkey && cls >= 0x10 && cls <= 0x13) {
      log_info(_("moving a key signature to the correct place\n"));
      key_node_move(&root, n, before_subkey);
      moved = 1;
    } else {
      prev = n;
    }
    n = next;
  }
  return moved;
}

// The secret block of the edited key, found by its fingerprint.
void open_secret_block(keyedit_state* st, const char* username) {
  public_key* pk = st->keyblock->pkt->pkt.public_key;
  uint8_t fpr[MAX_FINGERPRINT_LEN] = {};
  size_t fprlen = 0;
  fingerprint_from_public_key(pk, fpr, &fprlen);
  keydb_handle_ptr hd(keydb_handle_new(1));
  // A key without a secret part is no error: the state keeps its empty secret block, and the
  // command loop then refuses the commands that need one.
  if (keydb_search_fingerprint(hd.get(), fpr)) return;
  key_node* block = nullptr;
  if (int rc = keydb_get_keyblock(hd.get(), &block)) {
    log_error(_("error reading secret keyblock \"%s\": %s\n"), username, error_code_text(rc));
    key_node_release(block);
    return;
  }
  // The block and its handle are stored together, and only after both the search and the read
  // succeeded, so a secret block never appears without the handle needed to save it.
  st->sec_keyblock.reset(block);
  st->sec_kdbhd = std::move(hd);
  getkey_merge_keyblock_selfsigs(block);
  if (fix_keyblock_order(block)) st->sec_modified = 1;
}

// 0 when the key was found; failures are logged.
int open_key(keyedit_state* st, const char* username, int quiet, int seckey_check) {
  key_node* block = nullptr;
  keydb_handle* hd = nullptr;
  int rc = getkey_find_pubkey_by_name(nullptr, username, &block, &hd, 1);
  // Ownership passes to the state before rc is examined, so the early return below has nothing to
  // release itself.
  st->keyblock.reset(block);
  st->kdbhd.reset(hd);
  if (rc) {
    log_error(_("key \"%s\" not found: %s\n"), username, error_code_text(rc));
    return rc;
  }
  if (fix_keyblock_order(block)) st->modified = 1;
  key_node* root = block;
  // Merging can change the head of the list, hence the separate root pointer. Both repairs count
  // as modifications that a save writes out, whereas the reordering after them does not set the
  // flag.
  if (merge_duplicate_user_ids(&root)) st->modified = 1;
  keylist_reorder_primary_uid(&root);
  (void)st->keyblock.release();  // the reordering may have replaced the head
  st->keyblock.reset(root);
  // The repairs may have attached signatures to other user IDs, so the data derived from
  // self-signatures has to be worked out again.
  if (st->modified) getkey_merge_keyblock_selfsigs(root);
  // Must come after the public block is in place, because the secret one is looked up by the
  // public key's fingerprint.
  if (seckey_check) open_secret_block(st, username);
  if (st->sec_keyblock && !quiet) tty_printf(_("Secret key is available.\n"));
  return 0;
}

// Commands the user could not run for lack of a secret key are left out, as are rows without a
// help text, such as the short aliases.
void show_help(const keyedit_state* st) {
  for (const keyedit_command* c = keyedit_commands; c->name; c++) {
    if ((c->flags & CMD_NEEDS_SECRET) && !st->sec_keyblock) continue;
    if (!c->help) continue;
    tty_printf("%-11s %s\n", c->name, _(c->help));
  }
  tty_printf("\n");
  tty_printf(_("* The `sign' command may be prefixed with an `l' for local signatures (lsign),\n"
               "  a `t' for trust signatures (tsign), an `nr' for non-revocable signatures\n"
               "  (nrsign), or any combination thereof (ltsign, tnrsign, etc.).\n"));
}

void show_fingerprint(key_node* keyblock) {
  public_key* pk = nullptr;
  // Relies on the primary key coming before the user IDs: the walk prints the key line, then the
  // first user ID, and stops there.
  for (key_node* n = keyblock; n; n = n->next) {
    if (n->pkt->pkttype == PKT_PUBLIC_KEY) {
      pk = n->pkt->pkt.public_key;
      tty_printf("pub   %4u%c/%s %s ", public_key_nbits(pk), pubkey_algo_letter(pk->pubkey_algo),
                 keystr_from_public_key(pk), date_string_from_public_key(pk));
    } else if (n->pkt->pkttype == PKT_USER_ID) {
      const user_id* uid = n->pkt->pkt.user_id;
      tty_print_utf8(uid->name, uid->len);
      break;
    }
  }
  tty_printf("\n");
  if (pk) keylist_show_fingerprint(pk, nullptr, 2);
}

// Flips the selection of the user ID whose name hash the 40 hex digits
// give; hex that is not hex matches nothing.
void select_uid_by_hash(keyedit_state* st, const char* hex) {
  uint8_t hash[20];
  bool ok = true;
  // Stops at the first bad pair, and ok then also keeps the search below from running. The caller
  // has checked that there are 40 characters, so the last pair read is at offsets 38 and 39.
  for (int i = 0; i < 20 && ok; i++) {
    int b = hex_pair_to_byte(hex + 2 * i);
    if (b < 0) ok = false;
    hash[i] = static_cast<uint8_t>(b);
  }
  for (key_node* n = st->current()->next; ok && n; n = n->next) {
    if (!is_uid(n)) continue;
    const uint8_t* nh = user_id_namehash(n->pkt->pkt.user_id);
    if (nh && !std::memcmp(nh, hash, 20)) {
      n->user_flag ^= MARK_SELECTED_UID;
      st->redisplay = 1;
      return;
    }
  }
  tty_printf(_("No user ID with hash %s\n"), hex);
  st->redisplay = 0;
}

// Flips `mark` on the number-th node of `kind` in `block`, counting from
// 1; number 0 clears it on every such node. False when no node has that
// number.
bool flip_numbered(key_node* block, bool (*kind)(const key_node*), int mark, int number) {
  // The node is only remembered during the walk and flipped afterwards, so a number that is too
  // high changes nothing. With three user IDs, number 2 flips the second one, while 4 or a
  // negative number finds none. Number 0 is also what a missing or non-numeric argument parses to,
  // so a bare "uid" clears the selection.
  key_node* found = nullptr;
  int index = 0;
  for (key_node* n = block; n; n = n->next) {
    if (!kind(n)) continue;
    if (number == 0)
      n->user_flag &= ~mark;
    else if (++index == number)
      found = n;
  }
  if (number == 0) return true;
  if (!found) return false;
  found->user_flag ^= mark;
  return true;
}

void select_uid(keyedit_state* st, int number, const char* arg) {
  // An argument of exactly 40 characters is taken as a name hash, even if it consists of digits
  // alone; any other length goes by the parsed number.
  if (std::strlen(arg) == 40) {
    select_uid_by_hash(st, arg);
    return;
  }
  // A failed selection also switches the listing off, so the message below is not followed by the
  // whole key again.
  st->redisplay = flip_numbered(st->current(), is_uid, MARK_SELECTED_UID, number);
  if (!st->redisplay) tty_printf(_("No user ID with index %d\n"), number);
}

void select_key(keyedit_state* st, int number) {
  if (flip_numbered(st->current(), is_subkey, MARK_SELECTED_KEY, number))
    st->redisplay = 1;
  else
    tty_printf(_("No subkey with index %d\n"), number);
}

// Gets only the prefix of the typed word, since keyedit_parse_answer has cut off "sign": "ltsign"
// arrives as "lt", while plain "sign" and "s" arrive as an empty string.
void sign_command(keyedit_state* st, string_list* locusr, const char* word) {
  key_node* kb = st->keyblock.get();
  if (kb->pkt->pkt.public_key->revocation_state) {
    tty_printf(_("Key is revoked."));
    // Without expert mode a revoked key cannot be signed at all; with it, the user still has to
    // confirm.
    if (!opt.expert) {
      tty_printf(_("  Unable to sign.\n"));
      return;
    }
    tty_printf("  ");
    if (!prompt_yes_no("keyedit.sign_revoked.okay",
                       _("Are you sure you still want to sign it? (y/N) ")))
      return;
  }
  int interactive = 0;
  // The question is asked only when there are several user IDs and none is selected. Answering no
  // either stops here with a hint or, with the interactive option, goes on with interactive set to
  // 1 for the certification.
  if (keyedit_count_uids(kb) > 1 && !keyedit_count_selected_uids(kb) &&
      !prompt_yes_no("keyedit.sign_all.okay", _("Really sign all user IDs? (y/N) "))) {
    if (!opt.interactive) {
      tty_printf(_("Hint: Select the user IDs to sign\n"));
      // Drops the rest of the command list, so the next answer is read from the prompt, where a
      // selection can be made.
      st->have_commands = 0;
      return;
    }
    interactive = 1;
  }
  // The parser only ever sets these to 1, so they have to start at 0.
  int local = 0, nonrevocable = 0, trust = 0;
  if (!keyedit_parse_sign_type(word, &local, &nonrevocable, &trust)) {
    tty_printf(_("Unknown signature type `%s'\n"), word);
    return;
  }
  // Failures are logged by the certification itself.
  (void)keyedit_certify_user_ids(kb, locusr, &st->modified, local, nonrevocable, trust,
                                 interactive);
}

void setpref_command(keyedit_state* st, const char* arg) {
  (void)parse_preference_list(*arg ? arg : "default", 0);  // errors are logged there
  tty_printf(_("Set preference list to:\n"));
  // Neither this call nor keyedit_set_preferences is handed the list, so the parsing above has to
  // come first. The returned user ID belongs to this function and is released once shown.
  user_id* prefs = keygen_current_prefs();
  keyedit_show_prefs(prefs, nullptr, 1);
  release_user_id(prefs);
  key_node* kb = st->keyblock.get();
  const char* question = keyedit_count_selected_uids(kb)
                             ? _("Really update the preferences for the selected user IDs? (y/N) ")
                             : _("Really update the preferences? (y/N) ");
  if (!prompt_yes_no("keyedit.setpref.okay", question)) return;
  if (keyedit_set_preferences(kb, st->sec_keyblock.get())) {
    getkey_merge_keyblock_selfsigs(kb);
    st->modified = 1;
    st->redisplay = 1;
  }
}

// A self-signature edit that changed the public block.
void public_selfsigs_changed(keyedit_state* st) {
  // The key and user ID data derived from self-signatures would otherwise still show the state
  // before the edit. The secret block is not touched here; a command that changes it too has to
  // flag it itself, as the expire command does.
  getkey_merge_keyblock_selfsigs(st->keyblock.get());
  st->modified = 1;
  st->redisplay = 1;
}

// An addition to both blocks.
void blocks_changed(keyedit_state* st) {
  // Needs a secret block, which holds because the commands that end here all carry
  // CMD_NEEDS_SECRET.
  getkey_merge_keyblock_selfsigs(st->keyblock.get());
  getkey_merge_keyblock_selfsigs(st->sec_keyblock.get());
  st->modified = st->sec_modified = 1;
  st->redisplay = 1;
}

// A removal from both blocks (committed there).
void removed(keyedit_state* st) {
  st->modified = 1;
  // Deleting user IDs and subkeys is also allowed without a secret key, so there may be no secret
  // block to flag.
  if (st->sec_keyblock) st->sec_modified = 1;
  st->redisplay = 1;
}

// What a command tells the loop: go_on asks for the next answer, end leaves the editor.
enum class loop_result { go_on, end };

// Writes the public block first, then the secret one. Either failure returns go_on with the flags
// still set, so the session continues with its changes and save can be tried again; a retry after
// a secret failure writes the public block once more.
loop_result save_keys(keyedit_state* st) {
  if (!st->modified && !st->sec_modified) {
    tty_printf(_("Key not changed so no update needed.\n"));
  } else {
    if (st->modified) {
      if (int rc = keydb_update_found_keyblock(st->kdbhd.get(), st->keyblock.get())) {
        log_error(_("update failed: %s\n"), error_code_text(rc));
        return loop_result::go_on;
      }
    }
    if (st->sec_modified) {
      if (int rc = keydb_update_found_keyblock(st->sec_kdbhd.get(), st->sec_keyblock.get())) {
        log_error(_("update secret failed: %s\n"), error_code_text(rc));
        return loop_result::go_on;
      }
    }
  }
  // Outside the branches above on purpose of order: changing the ownertrust sets this flag without
  // marking a block modified, and must still take effect when there is nothing to write.
  if (keyedit_update_trust) {
    trustdb_mark_for_revalidation();
    keyedit_update_trust = 0;
  }
  return loop_result::end;
}

// The order of the tests decides who is asked. A quit from the command list ends at once and drops
// unsaved changes, so a list that should keep them needs "save". An unmodified key needs no
// question either.
loop_result quit_command(keyedit_state* st, int from_list) {
  if (from_list) return loop_result::end;
  if (!st->modified && !st->sec_modified) return loop_result::end;
  if (prompt_yes_no("keyedit.save.okay", _("Save changes? (y/N) "))) return save_keys(st);
  // With a command descriptor, declining to save is final; at the console a second question
  // follows, and answering no to both returns to the prompt.
  if (command_fd_active()) return loop_result::end;
  if (prompt_yes_no("keyedit.cancel.okay", _("Quit without saving? (y/N) ")))
    return loop_result::end;
  return loop_result::go_on;
}

// The next answer: from the command list ("quit" once it is used up in
// batch mode), else the prompt.
char* next_answer(keyedit_state* st) {
  // Loops only to skip answers that start with '#', which are treated as comments both in the list
  // and at the prompt.
  for (;;) {
    char* answer = nullptr;
    if (st->have_commands) {
      if (st->commands) {
        // A copy is needed because the parser cuts the answer up in place and the caller frees it,
        // while the list belongs to the caller. Advancing the pointer leaves the list's nodes
        // unchanged.
        answer = xstrdup(st->commands->text);
        st->commands = st->commands->next;
      } else if (opt.batch) {
        answer = xstrdup("quit");
      } else {
        // The answer stays null, so this same round goes on to the prompt.
        st->have_commands = 0;
      }
    }
    if (!answer) {
      answer = prompt_get_line_plain("keyedit.prompt", "ovk> ");
      prompt_erase("keyedit.prompt");
      // A console with nothing more to say ends the editor as Control-D does.
      if (!command_fd_active() && !*answer && tty_input_ended()) {
        xfree(answer);
        answer = xstrdup("\x04");
      }
    }
    trim_whitespace(answer);
    if (*answer != '#') return answer;
    xfree(answer);
  }
}

// Runs one parsed command. The loop has already checked the row's flags, so skb is non-null for
// rows with CMD_NEEDS_SECRET but may be null for the others, such as deluid or delkey. Each case
// records which blocks changed and whether to list the key again; only save and quit can return
// end.
loop_result dispatch(keyedit_state* st, string_list* locusr, const keyedit_parsed& p,
                     int from_list) {
  const keyedit_command* cmd = p.cmd;
  key_node* kb = st->keyblock.get();
  key_node* skb = st->sec_keyblock.get();
  switch (cmd->action) {
    case KEYEDIT_HELP: show_help(st); break;
    case KEYEDIT_LIST: st->redisplay = 1; break;
    case KEYEDIT_FPR: show_fingerprint(kb); break;
    case KEYEDIT_SELUID: select_uid(st, p.arg_number, p.arg_string); break;
    case KEYEDIT_SELKEY: select_key(st, p.arg_number); break;
    case KEYEDIT_CHECK: keyedit_check_all_sigs(kb, keyedit_count_selected_uids(kb)); break;
    case KEYEDIT_SIGN: sign_command(st, locusr, p.word); break;
    case KEYEDIT_DEBUG: key_node_dump(st->current()); break;
    case KEYEDIT_SAVE: return save_keys(st);
    case KEYEDIT_QUIT: return quit_command(st, from_list);
    case KEYEDIT_TOGGLE:
      st->toggle = !st->toggle;
      st->redisplay = 1;
      break;
    case KEYEDIT_PREF:
    case KEYEDIT_SHOWPREF:
      // A mark of 0 stands for no restriction, so all user IDs are shown when none is selected.
      keyedit_show_user_ids(kb, kb->pkt->pkt.public_key,
                            keyedit_count_selected_uids(kb) ? MARK_SELECTED_UID : 0,
                            cmd->action == KEYEDIT_SHOWPREF ? 2 : 1);
      break;
    case KEYEDIT_EXPIRE:
      // Both blocks receive new self-signatures here, so the secret one is merged and flagged in
      // addition to what public_selfsigs_changed does for the public one.
      if (keyedit_change_expiry(kb, skb)) {
        getkey_merge_keyblock_selfsigs(skb);
        public_selfsigs_changed(st);
        st->sec_modified = 1;
      }
      break;
    case KEYEDIT_PRIMARY:
      if (keyedit_set_primary_uid(kb, skb)) public_selfsigs_changed(st);
      break;
    case KEYEDIT_SETPREF: setpref_command(st, p.arg_string); break;
    case KEYEDIT_PREFKS:
      if (keyedit_set_keyserver_url(*p.arg_string ? p.arg_string : nullptr, kb, skb))
        public_selfsigs_changed(st);
      break;
    case KEYEDIT_NOTATION:
      if (keyedit_set_notation(*p.arg_string ? p.arg_string : nullptr, kb, skb))
        public_selfsigs_changed(st);
      break;
    case KEYEDIT_DELSIG:
      if (!keyedit_count_selected_uids(kb)) {
        tty_printf(_("You must select at least one user ID.\n"));
        break;
      }
      if (keyedit_delete_certifications(kb)) st->modified = 1;
      break;
    case KEYEDIT_ADDPHOTO:
      // Photo IDs are refused in these older compliance modes. In the others the case falls
      // through and shares the code of adduid, which tells the two apart by the action.
      if (opt.compliance == COMPLIANCE_RFC2440 || opt.compliance == COMPLIANCE_RFC1991 ||
          opt.compliance == COMPLIANCE_PGP2) {
        tty_printf(_("This command is not allowed while in %s mode.\n"), compliance_option_name());
        break;
      }
      [[fallthrough]];
    case KEYEDIT_ADDUID:
      if (keyedit_add_user_id(kb, skb, cmd->action == KEYEDIT_ADDPHOTO, p.arg_string)) {
        keyedit_update_trust = 1;
        blocks_changed(st);
      }
      break;
    case KEYEDIT_ADDKEY:
      if (keygen_new_subkey(kb, skb)) blocks_changed(st);
      break;
    case KEYEDIT_ADDREVOKER:
      if (menu_addrevoker(kb, skb, !ascii_strcasecmp(p.arg_string, "sensitive")))
        blocks_changed(st);
      break;
    case KEYEDIT_BACKSIGN:
      if (keyedit_cross_certify(kb, skb)) {
        st->modified = st->sec_modified = 1;
        st->redisplay = 1;
      }
      break;
    case KEYEDIT_DELUID:
      if (keyedit_deluid_command(kb, skb)) removed(st);
      break;
    case KEYEDIT_DELKEY:
      if (keyedit_delkey_command(kb, skb)) removed(st);
      break;
    case KEYEDIT_PASSWD:
      // The passphrase protects only the secret key material, so the public block needs no update.
      if (keyedit_change_passphrase(skb)) st->sec_modified = 1;
      break;
    case KEYEDIT_TRUST:
      // The ownertrust is not part of the key block, so modified stays as it is and only the
      // revalidation is requested.
      if (keyedit_change_ownertrust(kb)) {
        st->redisplay = 1;
        keyedit_update_trust = 1;
      }
      break;
    case KEYEDIT_REVSIG:
      if (keyedit_revoke_certifications(kb)) {
        st->modified = 1;
        st->redisplay = 1;
      }
      break;
    case KEYEDIT_REVUID:
      if (keyedit_revuid_command(kb, skb)) {
        st->modified = 1;
        st->redisplay = 1;
      }
      break;
    case KEYEDIT_REVKEY:
      // This command decides about the listing itself and therefore gets the address of redisplay.
      if (keyedit_revkey_command(kb, skb, &st->redisplay)) {
        getkey_merge_keyblock_selfsigs(kb);
        st->modified = 1;
      }
      break;
    case KEYEDIT_ENABLE:
    case KEYEDIT_DISABLE: keyedit_set_disabled(kb, cmd->action == KEYEDIT_DISABLE); break;
    case KEYEDIT_SHOWPHOTO: keyedit_show_photos(kb); break;
    case KEYEDIT_CLEAN:
    case KEYEDIT_MINIMIZE:
      if (keyedit_clean_user_ids(kb, cmd->action == KEYEDIT_MINIMIZE)) {
        st->modified = 1;
        st->redisplay = 1;
      }
      break;
    case KEYEDIT_ADDCARDKEY:
      if (card_generate_subkey(kb, skb)) blocks_changed(st);
      break;
    case KEYEDIT_KEYTOCARD:
    case KEYEDIT_BKUPTOCARD:
      // The two actions share the bookkeeping: in both cases the secret block has to be saved,
      // while the public one is left unflagged.
      if (cmd->action == KEYEDIT_KEYTOCARD ? keyedit_key_to_card(kb, skb)
                                           : keyedit_backup_to_card(p.arg_string)) {
        st->sec_modified = 1;
        st->redisplay = 1;
      }
      break;
    case KEYEDIT_NONE: break;
    // Reached through the table's closing row, which the parser uses when no name matches.
    case KEYEDIT_INVALID:
      tty_printf("\n");
      tty_printf(_("Invalid command  (try \"help\")\n"));
      break;
  }
  return loop_result::go_on;
}

}  // namespace

int keyedit_count_selected_uids(const key_node* keyblock) {
  return count_nodes(keyblock, is_uid, MARK_SELECTED_UID);
}

int keyedit_count_selected_keys(const key_node* keyblock) {
  return count_nodes(keyblock, is_subkey, MARK_SELECTED_KEY);
}

int keyedit_count_uids(const key_node* keyblock) { return count_nodes(keyblock, is_uid, 0); }

// Reads leading blanks, an optional sign and then digits, and ignores whatever follows: "3abc"
// gives 3, and text without leading digits gives 0. Numbers beyond the range of int are held at
// its limits instead of overflowing.
int keyedit_parse_number(const char* text) {
  const char* s = text;
  while (is_blank(*s)) s++;
  bool negative = *s == '-';
  if (*s == '-' || *s == '+') s++;
  long long value = 0;
  for (; is_digit(*s); s++) {
    // Cannot overflow: value is held at 2147483648 at most, so the largest result is 21474836489,
    // well within long long. A longer run of digits therefore ends at INT_MAX, or at INT_MIN after
    // a minus sign.
    value = value * 10 + (*s - '0');
    // Held at the edge of int: an index that large names nothing anyway.
    if (value > INT_MAX) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Works inside the caller's buffer: spaces and command suffixes are overwritten with terminators,
// and word and arg_string may point into it. The answer must therefore live as long as the result
// is used.
void keyedit_parse_answer(char* answer, keyedit_parsed* out) {
  // The table's closing row, found as the row count minus one. Its null name ends the searches and
  // its action is KEYEDIT_INVALID.
  static const keyedit_command* const end_row =
      keyedit_commands + sizeof keyedit_commands / sizeof keyedit_commands[0] - 1;
  out->word = "";
  out->arg_string = "";
  out->arg_number = 0;
  // Finds the first row with the given action, so the shortcuts below get the same flags as the
  // command typed in full.
  auto row = [](keyedit_action action) {
    const keyedit_command* c = keyedit_commands;
    while (c->name && c->action != action) c++;
    return c;
  };
  if (!*answer) {
    out->cmd = row(KEYEDIT_LIST);
    return;
  }
  if (*answer == '\x04') {
    out->cmd = row(KEYEDIT_QUIT);
    return;
  }
  // A bare number is short for "uid N". Since arg_string stays empty, select_uid always treats it
  // as an index, even if it has 40 digits.
  if (is_digit(*answer)) {
    out->cmd = row(KEYEDIT_SELUID);
    out->arg_number = keyedit_parse_number(answer);
    return;
  }
  char* word = answer;
  // Only the first space separates the command from its argument; later ones stay in the argument,
  // so it may consist of several words.
  char* arg = std::strchr(answer, ' ');
  if (arg) {
    *arg++ = 0;
    trim_whitespace(word);
    trim_whitespace(arg);
    out->arg_string = arg;
    out->arg_number = keyedit_parse_number(arg);
  }
  out->cmd = end_row;
  // The first match wins, so the order of the table matters. "backsign" has to stand before
  // "sign", whose suffix match would otherwise take it as a signature with the prefix "back".
  for (const keyedit_command* c = keyedit_commands; c->name; c++) {
    if (c->flags & CMD_SUFFIX_MATCH) {
      if (ends_with_nocase(word, c->name)) {
        // Leaves only the prefix: "tnrsign" has 7 characters and "sign" 4, so the terminator goes
        // to index 3 and word becomes "tnr".
        word[std::strlen(word) - std::strlen(c->name)] = 0;
        out->cmd = c;
        out->word = word;
        break;
      }
    } else if (!ascii_strcasecmp(word, c->name)) {
      out->cmd = c;
      break;
    }
  }
}

// Reads the prefix from left to right, in any order and with repeats allowed: "tnr" sets trust and
// then nonrevocable, and an empty word is valid and sets nothing. An "n" without an "r" is
// rejected. Flags are only ever set, so the caller has to clear them beforehand and ignore them
// when the result is 0.
int keyedit_parse_sign_type(const char* word, int* local, int* nonrevocable, int* trust) {
  for (const char* p = word; *p;) {
    if (ascii_tolower(*p) == 'l') {
      *local = 1;
      p++;
    } else if (ascii_tolower(*p) == 't') {
      *trust = 1;
      p++;
    } else if (ascii_tolower(p[0]) == 'n' && ascii_tolower(p[1]) == 'r') {
      *nonrevocable = 1;
      p += 2;
    } else {
      return 0;
    }
  }
  return 1;
}

void keyedit_command_loop(const char* username, string_list* locusr, string_list* commands,
                          int quiet, int seckey_check) {
  // Batch mode rules out asking at the console, so without a command list or a command descriptor
  // there would be no source of answers.
  if (!command_fd_active() && !commands && opt.batch) {
    log_error(_("can't do this in batch mode\n"));
    return;
  }
  trustdb_check_if_stale();
  keyedit_state st;
  if (open_key(&st, username, quiet, seckey_check)) return;
  st.commands = commands;
  st.have_commands = commands != nullptr;

  for (;;) {
    tty_printf("\n");
    // In quiet mode the key is never listed, and redisplay simply stays set.
    if (st.redisplay && !quiet) {
      show_key_with_all_names(st.current(), 0, 1, 0, 1);
      tty_printf("\n");
      st.redisplay = 0;
    }
    xptr<char> answer(next_answer(&st));
    // Has to be read after next_answer, which clears have_commands when the list has run out
    // outside batch mode. A quit typed at the prompt afterwards then gets the save dialogue,
    // whereas one from the list does not.
    int from_list = st.have_commands;
    keyedit_parsed parsed;
    keyedit_parse_answer(answer.get(), &parsed);
    const keyedit_command* cmd = parsed.cmd;
    // Tested before the view, so that a user without a secret key is not told to use "toggle",
    // which would be refused as well.
    if ((cmd->flags & CMD_NEEDS_SECRET) && !st.sec_keyblock) {
      tty_printf(_("Need the secret key to do this.\n"));
      continue;
    }
    // Commands tied to one view run only while that view is shown; rows with neither flag, such as
    // "list" or "uid", work in both. Without a secret block there is only the public view and
    // nothing to check.
    if (st.sec_keyblock && (((cmd->flags & CMD_PUBLIC_VIEW) && st.toggle) ||
                            ((cmd->flags & CMD_SECRET_VIEW) && !st.toggle))) {
      tty_printf(_("Please use the command \"toggle\" first.\n"));
      continue;
    }
    if (dispatch(&st, locusr, parsed, from_list) == loop_result::end) break;
  }
}

}  // namespace ovk
