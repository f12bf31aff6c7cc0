// The key editor's listings: the key with its user IDs (human form on the
// console, colon records on standard output), preferences, notations and
// the results of checking key signatures.
//
// Names, notations and URLs come from other people's keys: they reach the
// console only through the printers that escape control bytes.
#include <cstdio>
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/md.h"
#include "crypto/pubkey.h"
#include "frontend/misc.h"
#include "frontend/services.h"
#include "keymgmt/keyedit.h"
#include "openpgp/getkey-name.h"
#include "openpgp/keyid.h"
#include "openpgp/keylist.h"
#include "openpgp/sig-subpkt.h"
#include "openpgp/sigcheck.h"
#include "openpgp/trustdb.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

// The restart note about validity is shown once per run.
bool validity_note_shown = false;

// opt.trust_model values.
constexpr int TRUST_MODEL_CLASSIC = 0;
constexpr int TRUST_MODEL_PGP = 1;
constexpr int TRUST_MODEL_ALWAYS = 3;

// Keeps a null answer of the algorithm name lookup away from the %s conversions below, which need
// a valid string.
const char* name_or_question_mark(const char* name) { return name ? name : "?"; }

// The user-ID runs of colon listings and the preference line share these.
char pref_letter(uint8_t type) {
  // A type outside the three kinds still yields a character, so an item always reads as letter and
  // number: a cipher item of value 9 gives S9, an item of another type gives ?9.
  switch (type) {
    case PREFTYPE_SYM: return 'S';
    case PREFTYPE_HASH: return 'H';
    case PREFTYPE_ZIP: return 'Z';
    default: return '?';
  }
}

// One version above 3 is enough, be it the primary key's or the self-signature's. `primary` may be
// null, and then the self-signature version decides alone; `uid` must not be null.
bool has_prefs(const public_key* primary, const user_id* uid) {
  return (primary && primary->version > 3) || uid->selfsig_version > 3;
}

// One verbose preference line's items of `type`, then `fallback` when the
// list lacks it. `name` answers NULL for an unknown algorithm.
void show_pref_kind(const user_id* uid, uint8_t type, const char* (*name)(int), int fallback) {
  // `any` tells whether a comma is due, `seen_fallback` whether the implied algorithm still has to
  // be added after the loop. With fallback 2, the list 9, 2 prints just those two, while the list
  // 9 prints its own name and then that of 2.
  bool any = false;
  bool seen_fallback = false;
  // The list ends at an item of type 0, and it may be null for a user ID without preferences; both
  // cases leave `any` false.
  for (const pref_item* p = uid->preferences; p && p->type; p++) {
    if (p->type != type) continue;
    if (any) tty_printf(", ");
    any = true;
    if (p->value == fallback) seen_fallback = true;
    // Values from 100 up are not looked up at all. Like values without a name they print as a
    // number, so 110 gives [110].
    const char* s = p->value < 100 ? name(p->value) : nullptr;
    if (s && *s)
      tty_printf("%s", s);
    else
      tty_printf("[%d]", p->value);
  }
  // For compression the fallback is 0, so a list that names uncompressed itself ends here and gets
  // neither of the additions below.
  if (seen_fallback) return;
  if (type == PREFTYPE_ZIP) {
    // Uncompressed is always acceptable; ZIP is implied when the list
    // names no compression at all.
    if (any)
      tty_printf(", %s", compress_algo_name(0));
    else
      tty_printf("%s, %s", compress_algo_name(1), compress_algo_name(0));
    return;
  }
  // Reached when a cipher or digest list lacks the fallback. An empty list prints the fallback
  // alone, without a leading comma.
  if (any) tty_printf(", ");
  tty_printf("%s", name(fallback));
}

// The three wrappers share the exact function type that show_pref_kind takes as `name`, whatever
// integer type the lookups behind them use.
const char* cipher_name(int algo) { return cipher_algo_name(algo); }
const char* digest_name(int algo) { return md_algo_name(algo); }
const char* compress_name(int algo) { return compress_algo_name(algo); }

// The card serial number a card stub keeps in its IV.
void show_card_number(const secret_key* sk) {
  static const uint8_t openpgp_app[6] = {0xD2, 0x76, 0x00, 0x01, 0x24, 0x01};
  const protect_info& pi = sk->protect;
  tty_printf("                     ");
  tty_printf(_("card-no: "));
  // A 16-byte value that starts with these six bytes is cut down to bytes 8 to 13: if those are 00
  // 05 00 00 12 34, the line shows "0005 00001234".
  if (pi.ivlen == 16 && !std::memcmp(pi.iv, openpgp_app, 6)) {
    tty_printf("%02X%02X ", pi.iv[8], pi.iv[9]);
    for (int i = 10; i < 14; i++) tty_printf("%02X", pi.iv[i]);
  } else {
    // Any other value is printed whole in hex. The bound of 16 holds whatever `ivlen` says.
    for (int i = 0; i < pi.ivlen && i < 16; i++) tty_printf("%02X", pi.iv[i]);
  }
  tty_printf("\n");
}

void show_revokers(const public_key* pk) {
  // The count and the array must agree. A positive count without an array is reported as a program
  // error ahead of the loop that indexes it.
  if (pk->revoker_count > 0 && !pk->revokers) log_bug_here("revokers");
  for (int i = 0; i < pk->revoker_count; i++) {
    const revocation_key& rk = pk->revokers[i];
    uint32_t kid[2];
    // Revokers are stored by fingerprint, but the name lookup takes a key ID, so the ID is derived
    // first.
    keyid_from_fingerprint(rk.fpr, sizeof rk.fpr, kid);
    xptr<char> who(getkey_keystr_and_uid_native(kid));
    tty_printf(_("This key may be revoked by %s key %s"), name_or_question_mark(pubkey_algo_name(rk.algo)),
               who.get());
    // Bit 0x40 of the class marks a sensitive revoker. It adds a word to the line and does not
    // hide the revoker.
    if (rk.rclass & 0x40) tty_printf(" %s", _("(sensitive)"));
    tty_printf("\n");
  }
}

void show_human_public_key(public_key* pk, bool primary, const key_node* node, bool with_revoker,
                           bool* note) {
  // Placeholders only: trust is looked up for the primary key alone, and a subkey returns before
  // either string is printed.
  const char* otrust = "err";
  const char* trust = "err";
  if (primary) {
    trust = trustdb_validity_name(pk, nullptr);
    otrust = trustdb_ownertrust_name(pk);
    // `note` is only ever raised here. The caller prints the text once after the keys and user IDs
    // and then sets validity_note_shown, after which the lookup on this line is skipped too.
    if (!validity_note_shown && (trustdb_key_validity(pk, nullptr) & 0x100)) *note = true;
  }
  // The revoking key gets a line of its own ahead of the key line, which itself has only the
  // revocation date.
  if (pk->revocation_state) {
    xptr<char> who(getkey_keystr_and_uid_native(pk->revoked.keyid));
    tty_printf(_("This key was revoked on %s by %s key %s\n"), revoke_string_from_public_key(pk),
               name_or_question_mark(pubkey_algo_name(pk->revoked.algo)), who.get());
  }
  if (with_revoker) show_revokers(pk);
  // The part before the key ID takes 11 columns for sizes up to four digits, and two blanks follow
  // the ID. That sum is the `keystrlen() + 13` by which the trust line is indented, so "trust:"
  // starts below "created:"; with an 8-character ID both start after 21 columns.
  tty_printf("%s%c %4u%c/%s  ", primary ? "pub" : "sub",
             (node->user_flag & MARK_SELECTED_KEY) ? '*' : ' ', public_key_nbits(pk),
             pubkey_algo_letter(pk->pubkey_algo), keystr_from_public_key(pk));
  tty_printf(_("created: %s"), date_string_from_public_key(pk));
  tty_printf("  ");
  // Revocation wins over expiry, so a key that is both shows its revocation date. A key whose
  // expiry lies ahead and one that has none share the last branch.
  if (pk->revocation_state)
    tty_printf(_("revoked: %s"), revoke_string_from_public_key(pk));
  else if (pk->expired_at)
    tty_printf(_("expired: %s"), expire_string_from_public_key(pk));
  else
    tty_printf(_("expires: %s"), expire_string_from_public_key(pk));
  tty_printf("  ");
  tty_printf(_("usage: %s"), key_usage_letters(pk));
  tty_printf("\n");
  if (!primary) return;
  // With the "always" model the whole line is left out. Models other than classic and PGP get the
  // validity without the owner trust.
  if (opt.trust_model != TRUST_MODEL_ALWAYS) {
    tty_printf("%*s", static_cast<int>(keystrlen()) + 13, "");
    if (opt.trust_model == TRUST_MODEL_CLASSIC || opt.trust_model == TRUST_MODEL_PGP) {
      // Pads the owner trust to 14 bytes so that the validity lines up: "never" is followed by 9
      // blanks, "ultimate" by 6, and a translation of 14 bytes or more still by one.
      int width = 14 - static_cast<int>(std::strlen(otrust));
      if (width < 1) width = 1;
      tty_printf(_("trust: %s"), otrust);
      tty_printf("%*s", width, "");
    }
    tty_printf(_("validity: %s"), trust);
    tty_printf("\n");
  }
  // Bit 0x80 of the stored owner trust is the disabled flag. It is tested under each trust model,
  // also when the trust line above was left out.
  if (trustdb_read_ownertrust(pk) & 0x80) {
    tty_printf("*** ");
    tty_printf(_("This key has been disabled"));
    tty_printf("\n");
  }
}

void show_human_secret_key(secret_key* sk, bool primary, const key_node* node) {
  // Same columns as the public key line, but there is no branch for a revoked or expired key, so
  // the wording is "expires" even for a date in the past.
  tty_printf("%s%c %4u%c/%s  ", primary ? "sec" : "ssb",
             (node->user_flag & MARK_SELECTED_KEY) ? '*' : ' ', secret_key_nbits(sk),
             pubkey_algo_letter(sk->pubkey_algo), keystr_from_secret_key(sk));
  tty_printf(_("created: %s"), date_string_from_secret_key(sk));
  tty_printf("  ");
  tty_printf(_("expires: %s"), expire_string_from_secret_key(sk));
  tty_printf("\n");
  // Mode 1002 marks a stub whose secret part is on a card. Only then does the IV field hold a
  // serial number.
  if (sk->is_protected && sk->protect.s2k.mode == 1002) show_card_number(sk);
}

// Either option turns off the trust lookups of the colon listing. The fields concerned then stay
// empty, and the number of colons does not change.
bool colon_trust_checks() { return !opt.fast_list_mode && !opt.no_expensive_trust_checks; }

void show_colon_listing(key_node* keyblock) {
  public_key* primary = nullptr;
  bool ultimate = false;
  // Keys are written in a first pass and user IDs in a second, so `primary` and `ultimate` are
  // settled before the first user ID needs them.
  for (key_node* n = keyblock; n; n = n->next) {
    int type = n->pkt->pkttype;
    if (type != PKT_PUBLIC_KEY && type != PKT_PUBLIC_SUBKEY) continue;
    public_key* pk = n->pkt->pkt.public_key;
    bool is_primary = type == PKT_PUBLIC_KEY;
    if (is_primary) primary = pk;
    std::fputs(is_primary ? "pub:" : "sub:", stdout);
    // At most one letter, and the first match wins: invalid, then revoked, then expired. These
    // three come from the key itself and appear even when trust lookups are off.
    if (!pk->valid)
      std::putchar('i');
    else if (pk->revocation_state)
      std::putchar('r');
    else if (pk->expired_at)
      std::putchar('e');
    else if (colon_trust_checks()) {
      int letter = trustdb_validity_letter(pk, nullptr);
      // Once a key is ultimately valid, the second pass writes u for its user IDs without a lookup
      // for each. Revoked and expired user IDs still get r and e.
      if (letter == 'u') ultimate = true;
      std::putchar(letter);
    }
    uint32_t kid[2];
    keyid_from_public_key(pk, kid);
    // Times go out as plain numbers, so a key without expiry shows 0. The expiry is field 7, field
    // 8 stays empty, and field 9 takes the owner trust, which is filled for the primary key only.
    std::printf(":%u:%d:%08lX%08lX:%lu:%lu::", public_key_nbits(pk), pk->pubkey_algo,
                static_cast<unsigned long>(kid[0]), static_cast<unsigned long>(kid[1]),
                static_cast<unsigned long>(pk->created), static_cast<unsigned long>(pk->expires));
    if (is_primary && colon_trust_checks()) std::putchar(trustdb_ownertrust_letter(pk));
    std::putchar(':');
    std::putchar('\n');
    keylist_show_fingerprint(pk, nullptr, 0);
    print_revokers(pk);
  }
  int index = 0;
  for (key_node* n = keyblock; n; n = n->next) {
    if (n->pkt->pkttype != PKT_USER_ID) continue;
    user_id* uid = n->pkt->pkt.user_id;
    ++index;
    std::fputs(uid->attribute_data ? "uat:" : "uid:", stdout);
    // The status letter is field 2, and the eight colons after it put the name in field 10. Each
    // branch must write the same eight, or readers would find the name in another field.
    if (uid->revoked)
      std::fputs("r::::::::", stdout);
    else if (uid->expired)
      std::fputs("e::::::::", stdout);
    else if (!colon_trust_checks())
      std::fputs("::::::::", stdout);
    else
      std::printf("%c::::::::",
                  (primary && !ultimate) ? trustdb_validity_letter(primary, uid) : 'u');
    // For a photo ID the attribute count and length take the place of the name. A real name is
    // escaped with ':' as an extra character, since a bare colon in it would start a new field.
    if (uid->attribute_data)
      std::printf("%u %lu", static_cast<unsigned>(uid->attribute_count),
                  static_cast<unsigned long>(uid->attribute_len));
    else
      print_escaped(stdout, uid->name, uid->len, ':');
    std::fputs(":::", stdout);
    // Gives items such as "S9 H2 Z1", then the flags. The last test is inverted: ",no-ks-modify"
    // is written when the KS_MODIFY flag is absent.
    if (has_prefs(primary, uid)) {
      bool first = true;
      for (const pref_item* p = uid->preferences; p && p->type; p++) {
        std::printf("%s%c%d", first ? "" : " ", pref_letter(p->type), p->value);
        first = false;
      }
      if (uid->uid_flags & UID_FLAG_MDC) std::fputs(",mdc", stdout);
      if (!(uid->uid_flags & UID_FLAG_KS_MODIFY)) std::fputs(",no-ks-modify", stdout);
    }
    // The final field joins the position and the flag letters, so a second user ID that is primary
    // and selected gives "2,ps".
    std::printf(":%d,", index);
    if (uid->primary) std::putchar('p');
    if (uid->revoked) std::putchar('r');
    if (uid->expired) std::putchar('e');
    if (n->user_flag & MARK_SELECTED_UID) std::putchar('s');
    if (n->user_flag & MARK_TEMP) std::putchar('m');
    std::fputs(":\n", stdout);
  }
  // Standard output has its own buffer, apart from the console, so the records are pushed out
  // before the editor goes on.
  std::fflush(stdout);
}

// The letter of a check result, after keeping it in the node's marks.
int check_one_sig(key_node* keyblock, key_node* node, int* inv_sigs, int* no_key, int* oth_err,
                  int* is_selfsig, int* rc_out) {
  // `is_selfsig` and the three counters may each be null when a caller does not want them;
  // `rc_out` must be valid.
  int selfsig = 0;
  int rc = sigcheck_key_signature(keyblock, node, &selfsig);
  if (is_selfsig) *is_selfsig = selfsig;
  *rc_out = rc;
  if (!rc) {
    // A good result clears just the three result marks and keeps the node's others, whereas each
    // failure below replaces the whole set with its own mark.
    node->user_flag &= ~(MARK_BAD_SIG | MARK_NO_KEY | MARK_SIG_ERROR);
    return '!';
  }
  if (rc == ERR_BAD_SIGNATURE) {
    node->user_flag = MARK_BAD_SIG;
    if (inv_sigs) ++*inv_sigs;
    return '-';
  }
  // A missing key and one that cannot be used are counted together: in both cases the signature
  // itself was not judged.
  if (rc == ERR_PUBLIC_KEY_NOT_FOUND || rc == ERR_UNUSABLE_PUBLIC_KEY) {
    node->user_flag = MARK_NO_KEY;
    if (no_key) ++*no_key;
    return '?';
  }
  // Any other code means that the check failed to run, which is no verdict either. It goes out
  // through `rc_out`, and keyedit_check_and_print_sig prints its text.
  node->user_flag = MARK_SIG_ERROR;
  if (oth_err) ++*oth_err;
  return '%';
}

void print_count(int count, const char* one, const char* many) {
  // A count of 0 prints nothing. `many` is itself the format and must hold one %d, also in
  // translation, while `one` takes no number and passes through %s.
  if (count == 1)
    tty_printf("%s", one);
  else if (count)
    tty_printf(many, count);
}

}  // namespace

void show_key_with_all_names(key_node* keyblock, int only_marked, int with_revoker, int with_fpr,
                             int with_subkeys) {
  // Colon mode ignores the other arguments: the whole block is written, subkeys included.
  if (opt.with_colons) {
    show_colon_listing(keyblock);
    return;
  }
  public_key* primary = nullptr;
  bool note = false;
  for (key_node* n = keyblock; n; n = n->next) {
    // Deleting in the editor may only flag a node and leave it in the block, so flagged nodes have
    // to be passed over here.
    if (n->node_flag & NODE_DELETED) continue;
    int type = n->pkt->pkttype;
    if (type == PKT_PUBLIC_KEY || (with_subkeys && type == PKT_PUBLIC_SUBKEY)) {
      public_key* pk = n->pkt->pkt.public_key;
      bool is_primary = type == PKT_PUBLIC_KEY;
      // Only a public key packet sets `primary`. For a secret block it stays null, and
      // keyedit_show_user_ids then leaves out the validity.
      if (is_primary) primary = pk;
      show_human_public_key(pk, is_primary, n, with_revoker, &note);
      if (is_primary && with_fpr) {
        keylist_show_fingerprint(pk, nullptr, 2);
        tty_printf("\n");
      }
    } else if (type == PKT_SECRET_KEY || (with_subkeys && type == PKT_SECRET_SUBKEY)) {
      show_human_secret_key(n->pkt->pkt.secret_key, type == PKT_SECRET_KEY, n);
    }
  }
  // MARK_TEMP is the work mark that the signing code puts on the user IDs it is about to certify,
  // so `only_marked` lists just those.
  keyedit_show_user_ids(keyblock, primary, only_marked ? MARK_TEMP : 0, 0);
  if (note) {
    tty_printf(_("Please note that the shown key validity is not necessarily correct\n"
                 "unless you restart the program.\n"));
    validity_note_shown = true;
  }
}

void keyedit_show_user_ids(key_node* keyblock, public_key* primary, int mask, int prefs) {
  int index = 0;
  for (key_node* n = keyblock; n; n = n->next) {
    if (n->pkt->pkttype != PKT_USER_ID) continue;
    if (n->node_flag & NODE_DELETED) continue;
    user_id* uid = n->pkt->pkt.user_id;
    // The index rises before the mask is tested, so a hidden user ID still uses up its number:
    // with the second of three hidden, the others are 1 and 3.
    ++index;
    if (mask && !(n->user_flag & mask)) continue;
    if (primary && !(mask & MARK_TEMP)) tty_printf("%s ", uid_trust_string_fixed(primary, uid));
    // Being selected wins over being primary, so a selected primary user ID shows as "(1)*". The
    // MARK_TEMP listing has neither numbers nor stars.
    if (mask & MARK_TEMP)
      tty_printf("     ");
    else if (n->user_flag & MARK_SELECTED_UID)
      tty_printf("(%d)* ", index);
    else if (uid->primary)
      tty_printf("(%d). ", index);
    else
      tty_printf("(%d)  ", index);
    tty_print_utf8(uid->name, uid->len);
    tty_printf("\n");
    if (!prefs || !primary) continue;
    if (has_prefs(primary, uid)) {
      signature* selfsig = nullptr;
      // Signatures follow their user ID directly, so the search ends at the first packet of
      // another type. Finding no chosen self-signature leaves null, which keyedit_show_prefs
      // accepts.
      for (key_node* s = n->next; s && s->pkt->pkttype == PKT_SIGNATURE; s = s->next) {
        if (s->pkt->pkt.signature->sig_flags & SIG_FLAG_CHOSEN_SELFSIG) {
          selfsig = s->pkt->pkt.signature;
          break;
        }
      }
      // A `prefs` value of 2 asks for the verbose form; any other nonzero value gives the short
      // one.
      keyedit_show_prefs(uid, selfsig, prefs == 2);
    } else {
      tty_printf(_("There are no preferences on a PGP 2.x-style user ID.\n"));
    }
  }
}

void keyedit_show_prefs(user_id* uid, signature* selfsig, int verbose) {
  if (!uid) return;
  bool mdc = uid->uid_flags & UID_FLAG_MDC;
  bool no_ks_modify = !(uid->uid_flags & UID_FLAG_KS_MODIFY);
  // The short form prints the stored letters and numbers with no implied algorithm added. Without
  // a list it prints nothing, even if a flag is set.
  if (!verbose) {
    if (!uid->preferences) return;
    tty_printf("    ");
    for (const pref_item* p = uid->preferences; p->type; p++)
      tty_printf(" %c%d", pref_letter(p->type), p->value);
    if (mdc) tty_printf(" [mdc]");
    if (no_ks_modify) tty_printf(" [no-ks-modify]");
    tty_printf("\n");
    return;
  }
  tty_printf("     ");
  tty_printf(_("Cipher: "));
  // The last argument of these three calls is the algorithm that counts as accepted even when the
  // list leaves it out.
  show_pref_kind(uid, PREFTYPE_SYM, cipher_name, 2);
  tty_printf("\n     ");
  tty_printf(_("Digest: "));
  show_pref_kind(uid, PREFTYPE_HASH, digest_name, 2);
  tty_printf("\n     ");
  tty_printf(_("Compression: "));
  show_pref_kind(uid, PREFTYPE_ZIP, compress_name, 0);
  if (mdc || no_ks_modify) {
    tty_printf("\n     ");
    tty_printf(_("Features: "));
    if (mdc) tty_printf("MDC");
    if (mdc && no_ks_modify) tty_printf(", ");
    if (no_ks_modify) tty_printf(_("Keyserver no-modify"));
  }
  tty_printf("\n");
  if (!selfsig) return;
  size_t n = 0;
  // Only the hashed area is searched, because that is the part the signature covers.
  const uint8_t* url = find_sig_subpkt(selfsig->hashed, SIGSUBPKT_PREF_KS, &n);
  if (url && n) {
    tty_printf("     ");
    tty_printf(_("Preferred keyserver: "));
    tty_print_utf8(url, n);
    tty_printf("\n");
  }
  if (selfsig->sig_flags & SIG_FLAG_NOTATION) {
    const char* label = _("Notations: ");
    tty_printf("     ");
    tty_printf("%s", label);
    // The label already stands on the line, so the indent is positive and covers it: 5 blanks plus
    // the 11 characters of "Notations: " make 16, and later notations line up below the first.
    keyedit_print_notations(5 + static_cast<int>(std::strlen(label)), selfsig);
  }
}

void keyedit_print_notations(int indent, const signature* sig) {
  // The sign of `indent` tells whether the first line is indented too: 16 starts where the caller
  // stopped and indents the rest, -16 indents each line by 16.
  bool first = indent >= 0;
  int width = indent < 0 ? -indent : indent;
  // The list is built for this call and must be freed below. An empty one prints nothing, not even
  // a line end.
  notation* list = notation_list_from_sig(sig);
  for (notation* nd = list; nd; nd = nd->next) {
    if (!first) tty_printf("%*s", width, "");
    first = false;
    tty_print_utf8(nd->name, std::strlen(nd->name));
    tty_printf("=");
    const char* value = nd->value ? nd->value : "";
    tty_print_utf8(value, std::strlen(value));
    tty_printf("\n");
  }
  notation_list_free(list);
}

int keyedit_check_and_print_sig(key_node* keyblock, key_node* node, int* inv_sigs, int* no_key,
                                int* oth_err, int* is_selfsig, int print_without_key) {
  signature* sig = node->pkt->pkt.signature;
  int selfsig = 0;
  int rc = 0;
  int letter = check_one_sig(keyblock, node, inv_sigs, no_key, oth_err, &selfsig, &rc);
  if (is_selfsig) *is_selfsig = selfsig;
  // The check has run and the counter has been raised by now, so a signature left out of the
  // listing still appears in the totals.
  if (letter == '?' && !print_without_key) return 0;
  int cls = sig->sig_class;
  // One column for the depth: blank for 0, the digit for 1 to 9, and T from 10 up.
  char depth = sig->trust_depth > 9 ? 'T' : sig->trust_depth ? static_cast<char>('0' + sig->trust_depth) : ' ';
  // Class 0x13 shows as 3 and 0x11 as 1, while 0x10 shows as a blank. L and R appear when their
  // flag is missing; P, N and X appear when it is set.
  tty_printf("%s%c%c %c%c%c%c%c%c %s %s", cls == 0x30 ? "rev" : "sig", letter,
             (cls >= 0x11 && cls <= 0x13) ? "0123"[cls - 0x10] : ' ',
             (sig->sig_flags & SIG_FLAG_EXPORTABLE) ? ' ' : 'L',
             (sig->sig_flags & SIG_FLAG_REVOCABLE) ? ' ' : 'R',
             (sig->sig_flags & SIG_FLAG_POLICY_URL) ? 'P' : ' ',
             (sig->sig_flags & SIG_FLAG_NOTATION) ? 'N' : ' ',
             (sig->sig_flags & SIG_FLAG_EXPIRED) ? 'X' : ' ', depth, keystr(sig->keyid),
             date_string_from_sig(sig));
  bool sig_expire = opt.list_options & LIST_SHOW_SIG_EXPIRE;
  if (sig_expire) tty_printf(" %s", expire_string_from_sig(sig));
  tty_printf("  ");
  // A missing key leaves the rest of the line empty, as there is no name to look up. A bad
  // signature takes the last two branches just like a good one.
  if (letter == '%') {
    tty_printf("[%s] ", error_code_text(rc));
  } else if (letter == '?') {
  } else if (selfsig) {
    tty_printf(cls == 0x30 ? _("[revocation]") : _("[self-signature]"));
  } else {
    size_t n = 0;
    xptr<char> name(getkey_uid_bytes_for_keyid(sig->keyid, &n));
    // The name gets what is left of the line: 80 columns and an 8-character key ID leave 80 - 8 -
    // 26 = 46, or 35 with the expiry column. The arithmetic is signed because a narrow screen
    // makes it negative.
    long max = static_cast<long>(opt.screen_columns) - static_cast<long>(keystrlen()) - 26 -
               (sig_expire ? 11 : 0);
    // A screen too narrow for any name still shows one character.
    tty_print_utf8_limited(name.get(), n, max > 0 ? static_cast<size_t>(max) : 1);
  }
  tty_printf("\n");
  if ((sig->sig_flags & SIG_FLAG_POLICY_URL) && (opt.list_options & LIST_SHOW_POLICY_URLS))
    keylist_show_policy_urls(sig, 3, 0);
  if ((sig->sig_flags & SIG_FLAG_NOTATION) && (opt.list_options & LIST_SHOW_NOTATIONS)) {
    // Standard notations count 1 and user notations 2, so both together give 3.
    int kinds = ((opt.list_options & LIST_SHOW_STD_NOTATIONS) ? 1 : 0) |
                ((opt.list_options & LIST_SHOW_USER_NOTATIONS) ? 2 : 0);
    keylist_show_notations(sig, 3, 0, kinds);
  }
  if ((sig->sig_flags & SIG_FLAG_PREF_KEYSERVER) && (opt.list_options & LIST_SHOW_KEYSERVER_URLS))
    keylist_show_pref_keyserver(sig, 3, 0);
  return letter == '!';
}

int keyedit_check_and_print_sig_colon(key_node* keyblock, key_node* node, int* inv_sigs,
                                      int* no_key, int* oth_err, int* is_selfsig) {
  signature* sig = node->pkt->pkt.signature;
  int rc = 0;
  int letter = check_one_sig(keyblock, node, inv_sigs, no_key, oth_err, is_selfsig, &rc);
  // The record is written for each result, a missing key included; there is no way to leave it out
  // as in the console form.
  std::printf("sig:%c::%d:%08lX%08lX:%lu:%lu:", letter, sig->pubkey_algo,
              static_cast<unsigned long>(sig->keyid[0]), static_cast<unsigned long>(sig->keyid[1]),
              static_cast<unsigned long>(sig->created), static_cast<unsigned long>(sig->expires));
  // Depth and value share one field, which stays empty when both are 0. Depth 1 with value 120
  // gives "1 120".
  if (sig->trust_depth || sig->trust_value) std::printf("%d %d", sig->trust_depth, sig->trust_value);
  std::putchar(':');
  if (sig->trust_regexp)
    print_escaped(stdout, sig->trust_regexp, std::strlen(sig->trust_regexp), ':');
  // The class in two hex digits and the export letter form one field, so an exportable 0x13 gives
  // 13x.
  std::printf("::%02x%c\n", sig->sig_class, (sig->sig_flags & SIG_FLAG_EXPORTABLE) ? 'x' : 'l');
  if (opt.show_subpackets) keylist_spk_records(sig);
  return letter == '!';
}

void keyedit_check_all_sigs(key_node* keyblock, int only_selected) {
  int inv_sigs = 0, no_key = 0, oth_err = 0, no_selfsig = 0;
  // Paired with sigcheck_walk_end below. The loop has no early return, and one added later would
  // have to make that call first.
  sigcheck_walk_begin(keyblock);
  // With `only_selected`, signatures are skipped until a selected user ID comes, and again from
  // the next one that is not selected.
  bool in_scope = !only_selected;
  bool seen_uid = false;
  bool has_selfsig = false;
  for (key_node* n = keyblock; n; n = n->next) {
    if (n->node_flag & NODE_DELETED) continue;
    int type = n->pkt->pkttype;
    if (type == PKT_USER_ID) {
      in_scope = !only_selected || (n->user_flag & MARK_SELECTED_UID);
      if (!in_scope) continue;
      user_id* uid = n->pkt->pkt.user_id;
      tty_printf("uid  ");
      tty_print_utf8(uid->name, uid->len);
      tty_printf("\n");
      // Whether a user ID has a valid self-signature is known only when the next one begins, so
      // this counts for the previous one. The last is settled after the loop.
      if (seen_uid && !has_selfsig) ++no_selfsig;
      seen_uid = true;
      has_selfsig = false;
    } else if (type == PKT_SIGNATURE && in_scope) {
      int cls = n->pkt->pkt.signature->sig_class;
      // Only certifications and their revocations are checked. `in_scope` is still set when the
      // subkeys begin, so this test is also what keeps their binding signatures, class 0x18, out.
      if ((cls < 0x10 || cls > 0x13) && cls != 0x30) continue;
      int selfsig = 0;
      // The final 0 keeps signatures by missing keys off the listing; they show up only in the
      // count below.
      if (keyedit_check_and_print_sig(keyblock, n, &inv_sigs, &no_key, &oth_err, &selfsig, 0) &&
          selfsig)
        has_selfsig = true;
    }
  }
  sigcheck_walk_end();
  if (!has_selfsig) ++no_selfsig;
  print_count(inv_sigs, _("1 bad signature\n"), _("%d bad signatures\n"));
  print_count(no_key, _("1 signature not checked due to a missing key\n"),
              _("%d signatures not checked due to missing keys\n"));
  print_count(oth_err, _("1 signature not checked due to an error\n"),
              _("%d signatures not checked due to errors\n"));
  print_count(no_selfsig, _("1 user ID without valid self-signature detected\n"),
              _("%d user IDs without valid self-signatures detected\n"));
}

// Makes the once-per-run note due again, so that one process can go through it several times.
void keyedit_test_reset() { validity_note_shown = false; }

}  // namespace ovk
