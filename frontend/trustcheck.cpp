// Trust decisions made in the front end: whether a key of limited validity
// may be encrypted to (confirm_recipient_trust, frontend/pkclist.h), the
// dialogue that assigns an owner trust (ask_and_set_ownertrust,
// frontend/services.h), and the warnings about the key of a verified
// signature with the reasons of a revocation.
#include <cstdio>
#include <cstring>

#include "frontend/pkclist.h"
#include "frontend/services.h"
#include "frontend/misc.h"
#include "frontend/status.h"
#include "keymgmt/photoid.h"
#include "openpgp/keylist.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey-name.h"
#include "openpgp/getkey.h"
#include "openpgp/kbnode.h"
#include "openpgp/keyid.h"
#include "openpgp/sig-subpkt.h"
#include "openpgp/trustdb.h"
#include "runtime/convert.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

// Below marginal validity: only the user can vouch for the key.
int no_assurance(public_key* pk) {
  log_info(_("%s: There is no assurance this key belongs to the named user\n"),
           keystr_from_public_key(pk));
  // In batch mode nobody can be asked, so the key is refused after the log line.
  if (opt.batch) return 0;
  // The null stream and mode 2 both direct the key details to the console, next to the question
  // they belong to.
  keylist_pubkey_oneline(nullptr, pk);
  keylist_show_fingerprint(pk, nullptr, 2);
  tty_printf("\n");
  tty_printf(_("It is NOT certain that the key belongs to the person named\n"
               "in the user ID.  If you *really* know what you are doing,\n"
               "you may answer the next question with yes.\n"));
  tty_printf("\n");
  return prompt_yes_no("untrusted_key.override", _("Use this key anyway? (y/N) "));
}

}  // namespace

// Returns 1 if the key may be used and 0 if it must be skipped. The tests run from the key's own
// state, through the trust model, to the computed validity, and a question is asked only when none
// of these settles the matter.
int confirm_recipient_trust(public_key* pk, unsigned validity) {
  // Key lookup passes over revoked and expired keys, but a key ring can
  // still lead here with one (an include-unusable lookup, a stale cache):
  // that is the key's state, not ours, so it is refused, not a crash.
  if (validity & (VALIDITY_FLAG_REVOKED | VALIDITY_FLAG_SUBKEY_REVOKED)) {
    log_error(_("%s: skipped: key has been revoked\n"), keystr_from_public_key(pk));
    return 0;
  }
  // The validity word carries flag bits beside the trust value, so it is masked before a
  // comparison with a TRUST_VALUE constant.
  if ((validity & TRUST_VALUE_MASK) == TRUST_VALUE_EXPIRED) {
    log_error(_("%s: skipped: key has expired\n"), keystr_from_public_key(pk));
    return 0;
  }
  // Placed after the revoked and expired tests on purpose of order: even this trust model does not
  // let such a key through.
  if (opt.trust_model == TRUST_MODEL_ALWAYS) {
    if (opt.verbose) log_info(_("No trust check due to `--trust-model always' option\n"));
    return 1;
  }
  switch (validity & TRUST_VALUE_MASK) {
    case TRUST_VALUE_MARGINAL:
      log_info(_("%s: There is limited assurance this key belongs to the named user\n"),
               keystr_from_public_key(pk));
      return 1;
    case TRUST_VALUE_FULL:
      if (opt.verbose) log_info(_("This key probably belongs to the named user\n"));
      return 1;
    case TRUST_VALUE_ULTIMATE:
      if (opt.verbose) log_info(_("This key belongs to us\n"));
      return 1;
    case TRUST_VALUE_UNKNOWN:
    case TRUST_VALUE_UNDEFINED:
      return no_assurance(pk);
    // The log line shows the word unmasked, flags included. The key is then handled like one of
    // unknown validity: refused in batch mode, else left to the user.
    default:
      log_error(_("invalid trustlevel %u returned from validation layer\n"), validity);
      return no_assurance(pk);
  }
}

namespace {

// The lowest menu number that the minimum owner trust leaves open.
int menu_floor(unsigned min_trust) {
  switch (min_trust) {
    case TRUST_VALUE_NEVER: return 2;
    case TRUST_VALUE_MARGINAL: return 3;
    case TRUST_VALUE_FULL: return 4;
    default: return 1;
  }
}

void show_key_for_ownertrust(public_key* pk, const uint32_t* kid) {
  tty_printf(_("No trust value assigned to:\n"));
  tty_printf("%4u%c/%s %s\n", public_key_nbits(pk), pubkey_algo_letter(pk->pubkey_algo),
             keystr(kid), date_string_from_public_key(pk));
  xptr<char> primary(getkey_uid_native_for_keyid(kid));
  tty_printf(_("      \"%s\"\n"), primary.get());
  // Owns the key block until the function returns; the user_id pointers in the loop point into it
  // and must not be kept.
  kbnode_ptr kb(getkey_find_pubkeyblock(kid));
  // A key being asked about must have a block, so its absence is handled as an internal error and
  // not as a key without user IDs.
  if (!kb) log_bug_here("key block of the key asked about");
  for (key_node* n = kb.get(); n; n = n->next) {
    if (n->pkt->pkttype != PKT_USER_ID) continue;
    user_id* uid = n->pkt->pkt.user_id;
    if (uid->revoked || uid->expired) continue;
    // The primary name was already printed above as the quoted line. An image marked primary was
    // not, so it stays in the list.
    if (uid->primary && !uid->attribute_data) continue;
    if ((opt.verify_options & VERIFY_SHOW_PHOTOS) && uid->attribute_data)
      photo_ids_show(uid->attributes, uid->attribute_count, pk, nullptr, uid);
    xptr<char> name(utf8_to_native(uid->name, size_t(uid->len), 0));
    tty_printf(_("  aka \"%s\"\n"), name.get());
  }
  keylist_show_fingerprint(pk, nullptr, 2);
  tty_printf("\n");
}

// Mode 0 introduces the key first and offers skip and quit; mode 1 leaves the key out and offers
// ultimate trust and the way back. The letters and digits printed here must agree with what
// ask_and_set_ownertrust accepts.
void show_ownertrust_menu(public_key* pk, const uint32_t* kid, int mode, int floor,
                          unsigned min_trust) {
  if (mode == 0) show_key_for_ownertrust(pk, kid);
  if (opt.trust_model == TRUST_MODEL_DIRECT)
    tty_printf(_("How much do you trust that this key actually belongs to the named user?\n"));
  else
    tty_printf(_("Please decide how far you trust this user to correctly verify other users' keys\n"
                 "(by looking at passports, checking fingerprints from different sources, etc.)\n"));
  tty_printf("\n");
  if (floor == 1) tty_printf(_("  %d = I don't know or won't say\n"), 1);
  if (floor <= 2) tty_printf(_("  %d = I do NOT trust\n"), 2);
  if (floor <= 3) tty_printf(_("  %d = I trust marginally\n"), 3);
  if (floor <= 4) tty_printf(_("  %d = I trust fully\n"), 4);
  if (mode == 1) {
    tty_printf(_("  %d = I trust ultimately\n"), 5);
    tty_printf(_("  m = back to the main menu\n"));
  } else {
    tty_printf(_("  s = skip this key\n"));
    tty_printf(_("  q = quit\n"));
  }
  tty_printf("\n");
  if (min_trust)
    tty_printf(_("The minimum trust level for this key is: %s\n\n"),
               trust_value_name(int(min_trust)));
}

}  // namespace

// Asks until it gets a valid decision. Returns 1 after storing a value, 0 when the user goes back
// (mode 1) or skips the key (mode 0), and -1 when the user quits, which mode 0 alone offers.
// Nothing is written to the trust database unless the result is 1.
int ask_and_set_ownertrust(public_key* pk, int mode) {
  unsigned min_trust = trustdb_read_min_ownertrust(pk);
  int floor = menu_floor(min_trust);
  uint32_t kid[2];
  keyid_from_public_key(pk, kid);
  bool help_shown = false;
  int value = 0;
  for (;;) {
    // Four pairs of lower and upper case: (unused), back, quit, skip.
    const char* letters = _("iImMqQsS");
    // The string is translated and then read by position: 2 and 3 go back, 4 and 5 quit, 6 and 7
    // skip. A translation of another length, for example with a multibyte letter, would shift
    // these positions or end before them.
    if (strlen(letters) != 8) log_bug_here("strlen(letters) == 8");
    // The flag suppresses the menu: a wrong answer sets it, so that just the question is repeated,
    // and an empty answer clears it, so that the menu appears again.
    if (!help_shown) show_ownertrust_menu(pk, kid, mode, floor, min_trust);
    xptr<char> answer(prompt_get_line("edit_ownertrust.value", _("Your decision? ")));
    if (answer) trim_whitespace(answer.get());
    prompt_erase("edit_ownertrust.value");
    // A null answer is treated like an empty line.
    const char* a = answer ? answer.get() : "";
    if (!*a) {
      help_shown = false;
      continue;
    }
    // Decisions are single characters; anything longer is rejected whole, so "4x" does not count
    // as 4.
    if (a[1]) {
      help_shown = true;
      continue;
    }
    int top = mode == 1 ? 5 : 4;
    // Applies the same floor as the menu: with a floor of 3 in mode 0 just '3' and '4' pass, and a
    // hidden digit typed anyway is asked again.
    if (*a >= '0' + floor && *a <= '0' + top) {
      int digit = *a - '0';
      if (digit < 5) {
        // Relies on the trust values being consecutive in menu order: digit 2 is stored as 3 and
        // digit 4 as 5.
        value = digit + 1;  // 1 undefined ... 4 full
        break;
      }
      // Reached with digit 5 alone, which needs mode 1. A no returns to the question with nothing
      // stored.
      if (prompt_yes_no("edit_ownertrust.set_ultimate.okay",
                        _("Do you really want to set this key to ultimate trust? (y/N) "))) {
        value = TRUST_VALUE_ULTIMATE;
        break;
      }
      help_shown = true;
      continue;
    }
    // The 0x04 that stands for end of file counts as going back here.
    if (mode == 1 && (*a == letters[2] || *a == letters[3] || *a == 0x04)) return 0;
    if (mode == 0 && (*a == letters[6] || *a == letters[7])) return 0;
    if (mode == 0 && (*a == letters[4] || *a == letters[5])) return -1;
    help_shown = true;
  }
  // Read just before the store so that a disabled key stays disabled. The other old bits, the
  // previous trust value among them, are replaced.
  unsigned old = trustdb_read_ownertrust(pk);
  trustdb_store_ownertrust(pk, unsigned(value) | (old & OWNERTRUST_FLAG_DISABLED));
  return 1;
}

namespace {

// An unlisted code gives nullptr, which tells the caller to print the number instead.
const char* revocation_reason_text(int code) {
  switch (code) {
    case 0x00: return _("No reason specified");
    case 0x01: return _("Key is superseded");
    case 0x02: return _("Key has been compromised");
    case 0x03: return _("Key is no longer used");
    case 0x20: return _("User ID is no longer valid");
    default: return nullptr;
  }
}

// Logs the reason and comment lines of each reason subpacket that has content. The hashed area is
// the part the signature covers, and seq carries the position from one call of the enumerator to
// the next.
void show_revocation_reasons(const signature* sig) {
  int seq = 0;
  size_t n;
  const uint8_t* p;
  while ((p = enumerate_sig_subpkts2(sig->hashed, SIGSUBPKT_REVOC_REASON, &n, &seq))) {
    // The first byte is the reason code, so an empty subpacket has nothing to read.
    if (!n) continue;
    const char* text = revocation_reason_text(p[0]);
    // Lives to the end of the loop body because text may point into it; "code=7f" with its NUL
    // takes 8 of the 16 bytes.
    char code[16];
    if (!text) {
      snprintf(code, sizeof code, "code=%02x", p[0]);
      text = code;
    }
    log_info("%s%s\n", _("reason for revocation: "), text);
    // The rest is comment text without a closing NUL, so the scan is bounded by end. Leading line
    // feeds are dropped and each further line gets its own log line: "\nlost\nsorry" logs "lost",
    // then "sorry". An empty line in the middle is logged as an empty comment.
    const uint8_t* c = p + 1;
    const uint8_t* end = p + n;
    while (c < end && *c == '\n') c++;
    while (c < end) {
      const uint8_t* lf = static_cast<const uint8_t*>(memchr(c, '\n', size_t(end - c)));
      const uint8_t* stop = lf ? lf : end;
      // The comment comes out of the key, so it is escaped before it reaches the log.
      xptr<char> line(escape_string_dup(c, size_t(stop - c), 0));
      log_info("%s%s\n", _("revocation comment: "), line.get());
      c = lf ? lf + 1 : end;
    }
  }
}

}  // namespace

// Finds a key in the block and reports the first revocation among the signatures that follow it.
// Mode 0 looks for pk itself and may make a second pass for the primary key; mode 1 goes straight
// to the primary key.
void show_block_revocation_reason(key_node* keyblock, public_key* pk, int mode) {
  for (;;) {
    key_node* start = nullptr;
    for (key_node* n = keyblock; n; n = n->next) {
      int t = n->pkt->pkttype;
      if (t != PKT_PUBLIC_KEY && t != PKT_PUBLIC_SUBKEY) continue;
      // compare_public_keys returns zero for equal keys, hence the negation.
      if (mode == 1 ? t == PKT_PUBLIC_KEY : !compare_public_keys(n->pkt->pkt.public_key, pk)) {
        start = n;
        break;
      }
    }
    if (!start) {
      log_debug("Oops, PK not in keyblock\n");
      return;
    }
    for (key_node* n = start->next; n; n = n->next) {
      // The next subkey starts a new group of signatures, which say nothing about the key looked
      // for.
      if (n->pkt->pkttype == PKT_PUBLIC_SUBKEY) return;
      if (n->pkt->pkttype != PKT_SIGNATURE) continue;
      const signature* sig = n->pkt->pkt.signature;
      // OpenPGP signature class 0x20 revokes a key and 0x28 a subkey.
      if (sig->sig_class == 0x20 || sig->sig_class == 0x28) {
        show_revocation_reasons(sig);
        return;
      }
    }
    // The last subkey: a revocation of the whole key applies to it.
    if (mode != 0) return;
    // The nonzero mode also ends the loop: a second pass without a result returns at the test
    // above.
    mode = 1;
  }
}

void print_revocation_reason(public_key* pk, int mode) {
  uint8_t fpr[MAX_FINGERPRINT_LEN];
  size_t fprlen = 0;
  // Looks the block up by fingerprint, which tells apart keys that share a key ID.
  fingerprint_from_public_key(pk, fpr, &fprlen);
  key_node* raw = nullptr;
  if (getkey_find_pubkeyblock_by_fpr(&raw, fpr, fprlen)) {
    log_debug("failed to get the keyblock\n");
    return;
  }
  // Takes ownership of the block, so it is freed after the report.
  kbnode_ptr kb(raw);
  show_block_revocation_reason(kb.get(), pk, mode);
}

namespace {

// The fingerprint line in the log when the user asked for fingerprints.
void log_fingerprint_if_asked(public_key* pk) {
  if (opt.with_fingerprint) keylist_show_fingerprint(pk, nullptr, 1);
}

// Compares the primary key's fingerprint with the one the PKA lookup
// found and adjusts the trust value as the answer warrants.
int apply_pka(const signature* sig, public_key* pk, int trust) {
  const pka_info* pka = sig->pka;
  bool okay = false;
  // Starts out zeroed because its fields are released below even when the lookup fails.
  public_key primary{};
  if (!getkey_find_pubkey(&primary, pk->primary_keyid)) {
    uint8_t fpr[MAX_FINGERPRINT_LEN];
    size_t n = 0;
    fingerprint_from_public_key(&primary, fpr, &n);
    // pka->fpr is compared as 20 bytes, so a key with a fingerprint of another length cannot
    // match. A failed lookup leaves okay false and counts as a mismatch.
    okay = n == 20 && !memcmp(fpr, pka->fpr, 20);
  }
  release_public_key_fields(&primary);
  if (okay) {
    emit_status_text(STATUS_PKA_TRUST_GOOD, pka->email);
    log_info(_("Note: Verified signer's address is `%s'\n"), pka->email);
  } else {
    emit_status_text(STATUS_PKA_TRUST_BAD, pka->email);
    log_info(_("Note: Signer's address `%s' does not match DNS entry\n"), pka->email);
  }
  // A match can raise unknown, undefined or marginal to full, if the option allows it. A mismatch
  // lowers these and full to never. Expired, never and ultimate pass through unchanged.
  switch (trust) {
    case TRUST_VALUE_UNKNOWN:
    case TRUST_VALUE_UNDEFINED:
    case TRUST_VALUE_MARGINAL:
      if (okay && (opt.verify_options & VERIFY_PKA_TRUST_INCREASE)) {
        log_info(_("trustlevel adjusted to FULL due to valid PKA info\n"));
        return TRUST_VALUE_FULL;
      }
      [[fallthrough]];
    case TRUST_VALUE_FULL:
      if (!okay) {
        log_info(_("trustlevel adjusted to NEVER due to bad PKA info\n"));
        return TRUST_VALUE_NEVER;
      }
      return trust;
    default:
      return trust;
  }
}

}  // namespace

// Reports what the trust in the signing key means for a signature. Returns ERR_BAD_SIGNATURE for a
// key with trust value never, ERR_PUBLIC_KEY_NOT_FOUND if the key is gone, and 0 otherwise;
// revocation and expiry produce warnings but do not change the result by themselves.
int check_signature_key_trust(signature* sig) {
  public_key pk{};
  if (getkey_find_pubkey(&pk, sig->keyid)) {
    log_error(_("Ooops; the key vanished  - can't check the trust\n"));
    return ERR_PUBLIC_KEY_NOT_FOUND;
  }
  int rc = 0;
  // Leaves before the validity is computed, so under this model no revocation or expiry note
  // appears either.
  if (opt.trust_model == TRUST_MODEL_ALWAYS) {
    if (!opt.quiet) log_info(_("WARNING: Using untrusted key!\n"));
    log_fingerprint_if_asked(&pk);
    release_public_key_fields(&pk);
    return 0;
  }
  if (pk.revoker_unchecked && !pk.revocation_state)
    log_info(_("WARNING: this key might be revoked (revocation key not present)\n"));
  unsigned validity = trustdb_key_validity(&pk, nullptr);
  // Revocation of the whole key takes precedence, so STATUS_KEYREVOKED is sent once even if both
  // flags are set.
  if (validity & VALIDITY_FLAG_REVOKED) {
    emit_status(STATUS_KEYREVOKED);
    if (pk.revocation_state == 2)
      log_info(_("WARNING: This key has been revoked by its designated revoker!\n"));
    else
      log_info(_("WARNING: This key has been revoked by its owner!\n"));
    log_info(_("         This could mean that the signature is forged.\n"));
    print_revocation_reason(&pk, 0);
  } else if (validity & VALIDITY_FLAG_SUBKEY_REVOKED) {
    emit_status(STATUS_KEYREVOKED);
    log_info(_("WARNING: This subkey has been revoked by its owner!\n"));
    print_revocation_reason(&pk, 0);
  }
  if (validity & OWNERTRUST_FLAG_DISABLED) log_info(_("Note: This key has been disabled.\n"));

  int trust = int(validity & TRUST_VALUE_MASK);
  // Must come before the switch, which turns the adjusted value into status lines and the result:
  // full trust with a mismatched PKA entry ends in the never case.
  if (sig->pka && sig->pka->valid) trust = apply_pka(sig, &pk, trust);

  switch (trust) {
    case TRUST_VALUE_EXPIRED:
      log_info(_("Note: This key has expired!\n"));
      keylist_show_fingerprint(&pk, nullptr, 1);
      break;
    case TRUST_VALUE_NEVER:
      emit_status(STATUS_TRUST_NEVER);
      log_info(_("WARNING: We do NOT trust this key!\n"));
      log_info(_("         The signature is probably a FORGERY.\n"));
      log_fingerprint_if_asked(&pk);
      rc = ERR_BAD_SIGNATURE;
      break;
    case TRUST_VALUE_MARGINAL:
      emit_status(STATUS_TRUST_MARGINAL);
      log_info(_("WARNING: This key is not certified with sufficiently trusted signatures!\n"));
      log_info(_("         It is not certain that the signature belongs to the owner.\n"));
      keylist_show_fingerprint(&pk, nullptr, 1);
      break;
    case TRUST_VALUE_FULL:
      emit_status(STATUS_TRUST_FULLY);
      log_fingerprint_if_asked(&pk);
      break;
    case TRUST_VALUE_ULTIMATE:
      emit_status(STATUS_TRUST_ULTIMATE);
      log_fingerprint_if_asked(&pk);
      break;
    // Unknown and undefined are the expected values here; anything else is logged first and then
    // reported as undefined.
    default:
      if (trust != TRUST_VALUE_UNKNOWN && trust != TRUST_VALUE_UNDEFINED)
        log_error(_("invalid trustlevel %u returned from validation layer\n"), unsigned(trust));
      emit_status(STATUS_TRUST_UNDEFINED);
      log_info(_("WARNING: This key is not certified with a trusted signature!\n"));
      log_info(_("         There is no indication that the signature belongs to the owner.\n"));
      keylist_show_fingerprint(&pk, nullptr, 1);
      break;
  }
  release_public_key_fields(&pk);
  return rc;
}

}  // namespace ovk
