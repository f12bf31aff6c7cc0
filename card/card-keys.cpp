// The card key dialogues: generation on the card, transfer of a secret key
// to a slot, a new subkey made on the card, and their shared checks.
#include "card/card-keys.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "card/app-openpgp.h"
#include "card/cardglue.h"
#include "crypto/mpi/mpiutil.h"
#include "crypto/pubkey.h"
#include "frontend/seckey-cert.h"
#include "frontend/services.h"
#include "frontend/status.h"
#include "keymgmt/keygen-card.h"
#include "keymgmt/keygen-dialog.h"
#include "keymgmt/keyserver.h"
#include "openpgp/free-packet.h"
#include "openpgp/kbnode.h"
#include "openpgp/keyid.h"
#include "openpgp/packet.h"
#include "runtime/answers.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

// Key generation, key writing and subkey creation go through `ops`, so setting that pointer
// redirects them in the dialogues. The card_getattr, card_setattr and card_checkpin calls are made
// directly and are not affected.
constexpr card_key_ops real_ops = {keygen_run, write_rsa_key_to_card, card_subkey_generate,
                                   keyserver_fetch_fingerprint};
const card_key_ops* ops = &real_ops;

constexpr size_t OPENPGP_SERIAL_DIGITS = 32;

// A null serial is refused, as is one of another length. The prefix compare is case-sensitive, so
// the hex digits must be upper case; the 20 digits after the prefix are not looked at.
bool is_openpgp_card(const char* serial) {
  return serial && std::strlen(serial) == OPENPGP_SERIAL_DIGITS &&
         !std::strncmp(serial, OPENPGP_AID_PREFIX_HEX, std::strlen(OPENPGP_AID_PREFIX_HEX));
}

bool is_rsa(int algo) {
  return algo == PUBKEY_ALGO_RSA || algo == PUBKEY_ALGO_RSA_E || algo == PUBKEY_ALGO_RSA_S;
}

// Indexed by slot number minus one. N_ only marks the text, so the users call _() when they print
// a line.
const char* const slot_lines[3] = {N_("   (1) Signature key\n"), N_("   (2) Encryption key\n"),
                                   N_("   (3) Authentication key\n")};

// The slot number of an answer "1" to "3" (blanks around it allowed), else 0.
int slot_choice(char* answer) {
  trim_whitespace(answer);
  // The test of answer[1] rejects longer input such as "12"; an empty answer fails at the first
  // comparison. "2" gives '2' - '0' = 2.
  return answer[0] >= '1' && answer[0] <= '3' && !answer[1] ? answer[0] - '0' : 0;
}

// Switches the signature PIN back to forced once the dialogue is over.
void restore_forced_sig_pin(int forced) {
  // With `forced` zero this does nothing, so a dialogue can call it on its common exit path
  // whether or not the PIN check was reached.
  if (!forced) return;
  const unsigned char value = 0x00;
  // The serial number is passed as null because both callers have released their card_info by now.
  // A failure is only logged and does not change the dialogue's outcome.
  int rc = card_setattr("CHV-STATUS-1", &value, 1, nullptr);
  if (rc) log_error(_("error setting forced signature PIN flag: %s\n"), error_code_text(rc));
}

// Offers a new key size for slot `keyno` of a version 2 card that can
// change its key attributes; after a failed change the card is read again
// and the question repeats. 0, or the code of reading the card again,
// which ends the dialogue.
int change_key_size(card_info* info, int keyno) {
  // Success here means "carry on with the size the card has", so callers need not tell an
  // unchangeable card from a kept size.
  if (!info->is_v2 || !info->extcap.aac) return 0;
  for (;;) {
    unsigned nbits = ask_card_key_size(keyno - 1, info->key_attr[keyno - 1].nbits);
    if (!nbits) return 0;
    char text[48];
    // Slot 2 and 2048 bits give "--force 2 1 2048". The slot is 1-based here, while key_attr and
    // ask_card_key_size count from 0.
    std::snprintf(text, sizeof text, "--force %d 1 %u", keyno, nbits);
    int rc = card_setattr("KEY-ATTR", reinterpret_cast<const unsigned char*>(text),
                          std::strlen(text), info->serialno);
    if (!rc) return 0;
    log_error(_("error changing size of key %d to %u bits: %s\n"), keyno, nbits,
              error_code_text(rc));
    // Release must come before the reread, since get_card_key_info zeroes the record and would
    // lose its pointers. Afterwards info->serialno may be a different pointer, so callers must not
    // keep an older copy of it. The next prompt then offers the size just read from the card.
    card_info_release(info);
    if ((rc = get_card_key_info(info))) return rc;
  }
}

// A slot counts as used only if its fingerprint is marked valid and has at least one nonzero byte;
// a valid but all-zero fingerprint counts as empty.
bool any_key_stored(const card_info& info) {
  for (int i = 0; i < 3; i++) {
    if (!info.fpr_valid[i]) continue;
    for (unsigned char b : info.fpr[i])
      if (b) return true;
  }
  return false;
}

// The secret key in a form the card takes: the key itself when it is not
// protected, else an unlocked copy in *copy. False when the key cannot go
// to the card (reported).
bool unprotected_key(secret_key* sk, secret_key_ptr* copy, secret_key** use) {
  // Zero means unprotected, a positive value protected but usable, a negative one no usable
  // secret. The two known negative codes are tested before the general `prot < 0`, which would
  // otherwise swallow their messages.
  int prot = secret_key_protection(sk);
  if (prot == 0) {
    *use = sk;
    return true;
  }
  if (prot == -3) {
    log_error(_("secret parts of key are not available\n"));
    return false;
  }
  if (prot == -2) {
    log_error(_("secret key already stored on a card\n"));
    return false;
  }
  if (prot < 0) {
    log_error(_("unknown key protection algorithm\n"));
    return false;
  }
  // Unlocking works on a copy so that the caller's key keeps its protection. *use then points into
  // *copy, so it is valid only as long as *copy holds that key.
  copy->reset(copy_secret_key(nullptr, sk));
  if (unlock_secret_key(copy->get(), 0)) return false;  // the unlock reported it
  *use = copy->get();
  return true;
}

}  // namespace

const card_key_ops* card_key_ops_current() { return ops; }

// Only the pointer is kept, so the table must outlive its use; null puts the real operations back.
void card_keys_test_set_ops(const card_key_ops* o) { ops = o ? o : &real_ops; }

int get_card_key_info(card_info* info) {
  // Whatever the record held is overwritten, not freed, so a used one must be released first.
  // After a failure it may be partly filled, and the caller still has to release it.
  std::memset(info, 0, sizeof *info);
  int rc = card_getattr("SERIALNO", info);
  if (rc) {
    log_error(_("key operation not possible: %s\n"), error_code_text(rc));
    return rc;
  }
  if (!is_openpgp_card(info->serialno)) {
    log_error(_("key operation not possible: %s\n"), _("not an OpenPGP card"));
    // Not an ERR_* code: callers should test the result for nonzero only.
    return -1;
  }
  for (const char* name : {"KEY-FPR", "CHV-STATUS", "DISP-NAME", "EXTCAP", "KEY-ATTR"}) {
    if ((rc = card_getattr(name, info))) {
      log_error(_("error getting current key info: %s\n"), error_code_text(rc));
      return rc;
    }
  }
  return 0;
}

void show_card_key_info(const card_info* info) {
  const char* const labels[3] = {N_("Signature key ....:"), N_("Encryption key....:"),
                                 N_("Authentication key:")};
  for (int i = 0; i < 3; i++) {
    tty_printf("%s", _(labels[i]));
    if (info->fpr_valid[i]) {
      const unsigned char* f = info->fpr[i];
      // Ten groups, with one more blank before the sixth.
      for (int j = 0; j < 20; j += 2)
        tty_printf(j == 10 ? "  %02X%02X" : " %02X%02X", f[j], f[j + 1]);
    } else {
      tty_printf(" [none]");
    }
    tty_printf("\n");
  }
  tty_printf("\n");
}

// Returns 0 to go ahead and -1 when the user declines. The range test comes first so that a bad
// `keyno` never indexes fpr_valid; such a number counts as nothing to replace.
int confirm_replace_card_key(const card_info* info, int keyno) {
  if (keyno < 1 || keyno > 3 || !info->fpr_valid[keyno - 1]) return 0;
  tty_printf("\n");
  log_info(_("WARNING: such a key has already been stored on the card!\n"));
  tty_printf("\n");
  return prompt_yes_no("cardedit.genkeys.replace_key", _("Replace existing key? (y/N) ")) ? 0 : -1;
}

// Returns 0 to keep the present size, otherwise a new size that is a multiple of 32 and within the
// allowed range.
unsigned ask_card_key_size(int key_index, unsigned nbits) {
  // Static, so the note appears once per process and not again for each slot or retry.
  static bool note_shown = false;
  const char* const prompts[3] = {N_("What keysize do you want for the Signature key? (%u) "),
                                  N_("What keysize do you want for the Encryption key? (%u) "),
                                  N_("What keysize do you want for the Authentication key? (%u) ")};
  if (key_index < 0 || key_index > 2) log_bug_here("key_index 0..2");
  for (;;) {
    xptr<char> prompt(xasprintf(_(prompts[key_index]), nbits));
    xptr<char> answer(prompt_get_line("cardedit.genkeys.size", prompt.get()));
    if (!answer) return 0;
    prompt_erase("cardedit.genkeys.size");
    trim_whitespace(answer.get());
    // An end of input keeps the size, as an empty answer does.
    if (!*answer || *answer == '\x04') return 0;
    // Text without a leading number becomes 0 and goes on to the checks below like any other size.
    unsigned long req = std::strtoul(answer.get(), nullptr, 10);
    if (req > 0xFFFFFF00ul) req = 0xFFFFFF00ul;  // far out of range, and rounding stays in bounds
    if (req == nbits) return 0;
    if (req % 32) {
      // With nbits 2048, an answer of 2040 gives (2040 + 31) / 32 = 64, times 32 = 2048. Rounding
      // can thus land on the current size, which is why the comparison is repeated.
      req = (req + 31) / 32 * 32;
      tty_printf(_("rounded up to %u bits\n"), unsigned(req));
      if (req == nbits) return 0;
    }
    if (req < CARD_KEY_SIZE_MIN || req > CARD_KEY_SIZE_MAX) {
      tty_printf(_("%s keysizes must be in the range %u-%u\n"), "RSA", CARD_KEY_SIZE_MIN,
                 CARD_KEY_SIZE_MAX);
      continue;
    }
    tty_printf(_("The card will now be re-configured to generate a key of %u bits\n"),
               unsigned(req));
    if (!note_shown) {
      note_shown = true;
      tty_printf(_("NOTE: There is no guarantee that the card supports the requested size.\n"
                   "      If the key generation does not succeed, please check the\n"
                   "      documentation of your card to see what sizes are allowed.\n"));
    }
    return unsigned(req);
  }
}

// On return a nonzero *forced obliges the caller to run restore_forced_sig_pin, even if this
// function failed: a failed PIN check leaves the flag changed on the card.
int check_pin_for_key_operation(const card_info* info, int* forced) {
  card_forget_pin(info->serialno);
  *forced = !info->sig_pin_not_forced;
  if (*forced) {
    // 0x01 lifts the forced mode and 0x00 in restore_forced_sig_pin sets it again.
    const unsigned char value = 0x01;
    int rc = card_setattr("CHV-STATUS-1", &value, 1, info->serialno);
    if (rc) {
      log_error(_("error clearing forced signature PIN flag: %s\n"), error_code_text(rc));
      *forced = 0;
      // The card refused the change, so *forced was cleared and the caller has nothing to restore.
      return rc;
    }
  }
  int rc = card_checkpin(info->serialno);
  if (rc) log_error(_("error checking the PIN: %s\n"), error_code_text(rc));
  return rc;
}

void card_generate_keys() {
  card_info info{};
  int forced = 0;
  if (get_card_key_info(&info)) {
    card_info_release(&info);
    return;
  }
  bool backup = false;
  // The backup is offered only when the card can import keys.
  if (info.extcap.ki) {
    xptr<char> answer(prompt_get_line("cardedit.genkeys.backup_enc",
                                      _("Make off-card backup of encryption key? (Y/n) ")));
    // A missing answer is treated as an empty one and so takes the same default.
    backup = answer_yes_default(answer.get() ? answer.get() : "", 1);
    prompt_erase("cardedit.genkeys.backup_enc");
  }
  bool go = true;
  if (any_key_stored(info)) {
    tty_printf("\n");
    log_info(_("NOTE: keys are already stored on the card!\n"));
    tty_printf("\n");
    go = prompt_yes_no("cardedit.genkeys.replace_keys", _("Replace existing keys? (y/N) "));
  }
  // A card without a holder name is taken as not yet personalised, hence the reminder of the
  // factory PINs.
  if (go && (!info.disp_name || !*info.disp_name)) {
    tty_printf("\n");
    tty_printf(_("Please note that the factory settings of the PINs are\n"
                 "   PIN = `%s'     Admin PIN = `%s'\n"
                 "You should change them using the command --change-pin\n"),
               OPENPGP_FACTORY_PIN, OPENPGP_FACTORY_ADMIN_PIN);
    tty_printf("\n");
  }
  // If the user declined, the PIN check is skipped and `forced` stays 0. Size changes come after
  // the PIN check and before generation; the first one that returns an error stops both the loop
  // and the generation.
  if (go && !check_pin_for_key_operation(&info, &forced)) {
    for (int keyno = 1; go && keyno <= 3; keyno++) go = !change_key_size(&info, keyno);
    if (go) ops->keygen_run(nullptr, info.serialno, backup ? opt.homedir : nullptr);
  }
  card_info_release(&info);
  restore_forced_sig_pin(forced);
}

void secret_key_to_card_stub(secret_key* sk, const char* serialno) {
  keygen_make_card_stub(sk, serialno);
}

// Returns 1 once the key is on the card and `sk` has become a stub, 0 in every other case,
// including a user who backs out.
int card_store_key(key_node* node, unsigned use) {
  if (!node || !node->pkt ||
      (node->pkt->pkttype != PKT_SECRET_KEY && node->pkt->pkttype != PKT_SECRET_SUBKEY))
    log_bug_here("node->pkt->pkttype == PKT_SECRET_KEY || node->pkt->pkttype == PKT_SECRET_SUBKEY");
  secret_key* sk = node->pkt->pkt.secret_key;
  card_info info{};
  int result = 0;
  int keyno = 0;
  // Indexed by slot number, with entry 0 unused. A `use` of 0 opens all three slots, 1 opens slots
  // 1 and 3, 2 only slot 2, and 8 only slot 3.
  bool allowed[4] = {false, !use || (use & 1), !use || (use & 2), !use || (use & (1 | 8))};
  unsigned nbits = 0;
  secret_key_ptr copy;
  secret_key* plain = nullptr;
  int rc;
  if (get_card_key_info(&info)) goto leave;
  if (!info.extcap.ki) {
    tty_printf(_("The card does not support the import of keys\n"));
    tty_printf("\n");
    goto leave;
  }
  show_card_key_info(&info);
  nbits = secret_key_nbits(sk);
  // Cards before version 2 take 1024 bits only. For version 2 cards the size is compared per slot,
  // once the slot is known.
  if (!is_rsa(sk->pubkey_algo) || (!info.is_v2 && nbits != 1024)) {
    tty_printf(_("You may only store a 1024 bit RSA key on the card\n"));
    tty_printf("\n");
    goto leave;
  }
  tty_printf(_("Please select where to store the key:\n"));
  for (int i = 1; i <= 3; i++)
    if (allowed[i]) tty_printf("%s", _(slot_lines[i - 1]));
  for (;;) {
    xptr<char> answer(prompt_get_line("cardedit.genkeys.storekeytype", _("Your selection? ")));
    if (!answer) goto leave;
    prompt_erase("cardedit.genkeys.storekeytype");
    if (*answer == '\x04') goto leave;
    trim_whitespace(answer.get());
    if (!*answer) goto leave;
    keyno = slot_choice(answer.get());
    if (!keyno || !allowed[keyno]) {
      tty_printf(_("Invalid selection.\n"));
      continue;
    }
    // Applies only when the card cannot change its key attributes; with `aac` set, a differing
    // size passes this point.
    if (info.is_v2 && !info.extcap.aac && info.key_attr[keyno - 1].nbits != nbits) {
      tty_printf(_("Key does not match the card's capability.\n"));
      continue;
    }
    break;
  }
  if (confirm_replace_card_key(&info, keyno)) goto leave;
  // `plain` is either `sk` itself or the unlocked key owned by `copy`. Unlocking waits until the
  // slot is chosen and any replacement confirmed.
  if (!unprotected_key(sk, &copy, &plain)) goto leave;
  if ((rc = ops->write_rsa_key_to_card(plain, keyno))) {
    log_error(_("error writing key to card: %s\n"), error_code_text(rc));
    goto leave;
  }
  // The unlocked copy is dropped as soon as the card has the key; `plain` may dangle from here on.
  copy.reset();
  // Must follow a successful write: the stub replaces the secret parts in the keyblock, so doing
  // it earlier could lose the key. It also needs info.serialno, hence its place before the
  // release.
  secret_key_to_card_stub(sk, info.serialno);
  result = 1;
leave:
  card_info_release(&info);
  return result;
}

int card_generate_subkey(key_node* pub_keyblock, key_node* sec_keyblock) {
  card_info info{};
  int forced = 0;
  int result = 0;
  int keyno = 0;
  if (get_card_key_info(&info)) goto leave;
  show_card_key_info(&info);
  tty_printf(_("Please select the type of key to generate:\n"));
  for (const char* line : slot_lines) tty_printf("%s", _(line));
  for (;;) {
    xptr<char> answer(prompt_get_line("cardedit.genkeys.subkeytype", _("Your selection? ")));
    if (!answer) goto leave;
    prompt_erase("cardedit.genkeys.subkeytype");
    if (*answer == '\x04') goto leave;
    if ((keyno = slot_choice(answer.get()))) break;
    tty_printf(_("Invalid selection.\n"));
  }
  // The order matters: declining the replacement leaves the card untouched with `forced` at 0,
  // while a failure after the PIN check still reaches the restore below.
  if (confirm_replace_card_key(&info, keyno) || check_pin_for_key_operation(&info, &forced) ||
      change_key_size(&info, keyno))
    goto leave;
  result = ops->card_subkey_generate(pub_keyblock, sec_keyblock, keyno, info.serialno);
leave:
  card_info_release(&info);
  restore_forced_sig_pin(forced);
  return result;
}

}  // namespace ovk
