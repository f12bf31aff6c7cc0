// Trust decisions made in the front end: whether a key of limited validity
// may be encrypted to (confirm_recipient_trust, frontend/pkclist.h) and the
// dialogue that assigns an owner trust (ask_and_set_ownertrust,
// frontend/services.h).
#include <cstring>

#include "frontend/pkclist.h"
#include "frontend/services.h"
#include "frontend/tmp-recipients.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey-name.h"
#include "openpgp/getkey.h"
#include "openpgp/kbnode.h"
#include "openpgp/keyid.h"
#include "openpgp/trustdb.h"
#include "runtime/convert.h"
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
  if (opt.batch) return 0;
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

int confirm_recipient_trust(public_key* pk, unsigned validity) {
  // Key lookup passes over revoked and expired keys, but a key ring can
  // still lead here with one (an include-unusable lookup, a stale cache):
  // that is the key's state, not ours, so it is refused, not a crash.
  if (validity & (VALIDITY_FLAG_REVOKED | VALIDITY_FLAG_SUBKEY_REVOKED)) {
    log_error(_("%s: skipped: key has been revoked\n"), keystr_from_public_key(pk));
    return 0;
  }
  if ((validity & TRUST_VALUE_MASK) == TRUST_VALUE_EXPIRED) {
    log_error(_("%s: skipped: key has expired\n"), keystr_from_public_key(pk));
    return 0;
  }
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
  kbnode_ptr kb(getkey_find_pubkeyblock(kid));
  if (!kb) log_bug_here("key block of the key asked about");
  for (key_node* n = kb.get(); n; n = n->next) {
    if (n->pkt->pkttype != PKT_USER_ID) continue;
    user_id* uid = n->pkt->pkt.user_id;
    if (uid->revoked || uid->expired) continue;
    if (uid->primary && !uid->attribute_data) continue;
    if ((opt.verify_options & 0x01) && uid->attribute_data)
      photo_ids_show(uid->attributes, uid->attribute_count, pk, nullptr, uid);
    xptr<char> name(utf8_to_native(uid->name, size_t(uid->len), 0));
    tty_printf(_("  aka \"%s\"\n"), name.get());
  }
  keylist_show_fingerprint(pk, nullptr, 2);
  tty_printf("\n");
}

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
    if (strlen(letters) != 8) log_bug_here("strlen(letters) == 8");
    if (!help_shown) show_ownertrust_menu(pk, kid, mode, floor, min_trust);
    xptr<char> answer(prompt_get_line("edit_ownertrust.value", _("Your decision? ")));
    if (answer) trim_whitespace(answer.get());
    prompt_erase("edit_ownertrust.value");
    const char* a = answer ? answer.get() : "";
    if (!*a) {
      help_shown = false;
      continue;
    }
    if (a[1]) {
      help_shown = true;
      continue;
    }
    int top = mode == 1 ? 5 : 4;
    if (*a >= '0' + floor && *a <= '0' + top) {
      int digit = *a - '0';
      if (digit < 5) {
        value = digit + 1;  // 1 undefined ... 4 full
        break;
      }
      if (prompt_yes_no("edit_ownertrust.set_ultimate.okay",
                        _("Do you really want to set this key to ultimate trust? (y/N) "))) {
        value = TRUST_VALUE_ULTIMATE;
        break;
      }
      help_shown = true;
      continue;
    }
    if (mode == 1 && (*a == letters[2] || *a == letters[3] || *a == 0x04)) return 0;
    if (mode == 0 && (*a == letters[6] || *a == letters[7])) return 0;
    if (mode == 0 && (*a == letters[4] || *a == letters[5])) return -1;
    help_shown = true;
  }
  unsigned old = trustdb_read_ownertrust(pk);
  trustdb_store_ownertrust(pk, unsigned(value) | (old & OWNERTRUST_FLAG_DISABLED));
  return 1;
}

}  // namespace ovk
