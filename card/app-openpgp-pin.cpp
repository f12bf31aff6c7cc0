// The OpenPGP card application's PINs: verification of CHV1, CHV2 and the
// Admin PIN, and PIN changes, unblocking and the Reset Code.
//
// PINs come from the caller's callback in the secure pool and go back
// there (freeing a secure block wipes it); joined buffers are secure too.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "card/app-openpgp.h"
#include "card/iso7816.h"
#include "frontend/services.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

// Authorises card operations by PIN: ask through the caller's callback, check the length, send the
// value to the card and record success in the chv1, chv2 and chv3_verified flags of card_app.
// Those flags let later calls skip the question, so code that needs a fresh entry clears them
// first. verify_user_pin builds on verify_chv and reuses the CHV2 PIN for CHV1, while the Admin
// PIN path reads the remaining tries before it prompts. A PIN change authorises first, then clears
// the flags, and asks for the new value last.
const unsigned char* pin_bytes(const char* pin) { return reinterpret_cast<const unsigned char*>(pin); }

// Byte `index` of the CHV status bytes, or an error when they are short.
int chv_status_byte(card_app* app, size_t index, unsigned char* out) {
  const unsigned char* v = nullptr;
  size_t n = 0;
  unsigned char* buffer = nullptr;
  int rc = card_read_do(app, 0x00C4, &v, &n, &buffer);
  xptr<unsigned char> owner(buffer);
  // Seven bytes are required whatever index is asked for, so the callers' indexes 5 and 6 stay in
  // range. The owner already holds the buffer, which frees it on both outcomes.
  if (rc || n < 7) {
    log_error(_("error retrieving CHV status from card\n"));
    return ERR_GENERAL;
  }
  *out = v[index];
  return 0;
}

// Asks for a PIN; a callback error is logged and returned.
int ask_pin(card_pin_cb pincb, void* pincb_arg, const char* prompt, pin_ptr* pin) {
  char* value = nullptr;
  int rc = pincb(pincb_arg, prompt, &value);
  if (rc) {
    log_info(_("PIN callback returned error: %s\n"), error_code_text(rc));
    return rc;
  }
  // Ownership of the callback's string passes to pin here, and its deleter wipes and frees it.
  pin->reset(value);
  return 0;
}

// The Admin PIN's remaining tries; a locked card is refused.
int admin_pin_tries(card_app* app, unsigned char* remaining) {
  int rc = chv_status_byte(app, 6, remaining);
  if (rc) return rc;
  // Zero tries ends the operation here, before anyone is asked for a PIN that the card would
  // refuse.
  if (!*remaining) {
    log_info(_("card is permanently locked!\n"));
    return ERR_BAD_PASSPHRASE;
  }
  return 0;
}

int verify_failed(card_app* app, int chvno, int rc) {
  log_error(_("verify CHV%d failed: %s\n"), chvno, error_code_text(rc));
  // A refused PIN changes the card's retry counters, so cached status bytes would now be stale.
  cache_flush_volatile(app);
  return rc;
}

}  // namespace

void pin_deleter::operator()(char* pin) const {
  if (!pin) return;
  // The length is measured and the bytes cleared while the block is still ours; after xfree
  // neither would be allowed.
  wipememory(pin, std::strlen(pin));
  xfree(pin);
}

// Checks CHV1 or CHV2 and hands the typed PIN to the caller, who then owns it and can try it on
// the other CHV. *pinvalue is null after an error and also after a success with the factory PIN,
// so it must be tested before use.
int verify_chv(card_app* app, card_pin_cb pincb, void* pincb_arg, int chvno,
               unsigned long sigcount, char** pinvalue) {
  if (chvno != 1 && chvno != 2) log_bug_here("chvno == 1 || chvno == 2");
  *pinvalue = nullptr;
  openpgp_app_state* s = app->app_local;
  // def_pw2 comes from the flags in the card's login data, and with it set nobody is prompted for
  // CHV2.
  if (chvno == 2 && s->def_pw2) {
    if (opt.verbose) log_info(_("using default PIN as %s\n"), "CHV2");
    int rc = iso7816_verify(app->slot, 0x82, pin_bytes(OPENPGP_FACTORY_PIN),
                            std::strlen(OPENPGP_FACTORY_PIN));
    if (rc) {
      log_info(_("failed to use default PIN as %s: %s - disabling further default use\n"),
               "CHV2", error_code_text(rc));
      // Turning the default off makes the next call ask the user instead of spending another try
      // on the same wrong PIN.
      s->def_pw2 = false;
    }
    return rc;
  }
  char prompt[128];
  // The doubled percent sign survives formatting as %0A, the escaped line break that the callback
  // receives.
  if (chvno == 1)
    std::snprintf(prompt, sizeof prompt, _("||Please enter the PIN%%0A[sigs done: %lu]"), sigcount);
  else
    std::snprintf(prompt, sizeof prompt, "%s", _("||Please enter the PIN"));
  pin_ptr pin;
  int rc = ask_pin(pincb, pincb_arg, prompt, &pin);
  if (rc) return rc;
  // A PIN that is too short is rejected here, without costing one of the card's tries.
  if (std::strlen(pin.get()) < OPENPGP_MIN_USER_PIN) {
    log_error(_("PIN for CHV%d is too short; minimum length is %d\n"), chvno,
              int(OPENPGP_MIN_USER_PIN));
    return ERR_BAD_PASSPHRASE;
  }
  // The reference is 0x80 plus the number, so CHV1 is 0x81 and CHV2 is 0x82.
  rc = iso7816_verify(app->slot, 0x80 + chvno, pin_bytes(pin.get()), std::strlen(pin.get()));
  if (rc) return verify_failed(app, chvno, rc);
  *pinvalue = pin.release();
  return 0;
}

int verify_user_pin(card_app* app, card_pin_cb pincb, void* pincb_arg) {
  if (app->chv2_verified) return 0;
  char* value = nullptr;
  int rc = verify_chv(app, pincb, pincb_arg, 2, 0, &value);
  if (rc) return rc;
  pin_ptr pin(value);
  app->chv2_verified = 1;
  // CHV1 is left alone when it is already verified, when the card demands it anew for signatures
  // (chv1_forced), or when the factory PIN was used and there is no typed PIN to reuse.
  if (app->chv1_verified || app->chv1_forced || !pin) return 0;
  rc = iso7816_verify(app->slot, 0x81, pin_bytes(pin.get()), std::strlen(pin.get()));
  // The same PIN has just passed as CHV2, so reporting a bad passphrase would mislead the caller.
  // chv2_verified stays set even if this second check fails.
  if (rc == ERR_BAD_PASSPHRASE) rc = ERR_GENERAL;  // the card's two PINs differ
  if (rc) return verify_failed(app, 1, rc);
  app->chv1_verified = 1;
  return 0;
}

int build_admin_pin_prompt(card_app* app, char** prompt) {
  *prompt = nullptr;
  unsigned char remaining = 0;
  int rc = admin_pin_tries(app, &remaining);
  if (rc) return rc;
  log_info(_("%d Admin PIN attempts remaining before card is permanently locked\n"), remaining);
  char text[160];
  // The count is shown when it becomes critical: with 3 tries left the prompt is plain, with 2 or
  // 1 it names the number. Zero was refused above.
  if (remaining > 2)
    std::snprintf(text, sizeof text, "%s", _("|A|Please enter the Admin PIN"));
  else
    std::snprintf(text, sizeof text, _("|A|Please enter the Admin PIN%%0A[remaining attempts: %d]"),
                  remaining);
  *prompt = xtrystrdup(text);
  // The caller owns the returned text and frees it; null means the copy could not be allocated.
  return *prompt ? 0 : ERR_GENERAL;
}

int verify_admin_pin(card_app* app, card_pin_cb pincb, void* pincb_arg) {
  if (app->chv3_verified) return 0;
  char* text = nullptr;
  int rc = build_admin_pin_prompt(app, &text);
  if (rc) return rc;
  xptr<char> prompt(text);
  pin_ptr pin;
  rc = ask_pin(pincb, pincb_arg, prompt.get(), &pin);
  prompt.reset();
  if (rc) return rc;
  if (std::strlen(pin.get()) < OPENPGP_MIN_ADMIN_PIN) {
    log_error(_("PIN for CHV%d is too short; minimum length is %d\n"), 3,
              int(OPENPGP_MIN_ADMIN_PIN));
    return ERR_BAD_PASSPHRASE;
  }
  rc = iso7816_verify(app->slot, 0x83, pin_bytes(pin.get()), std::strlen(pin.get()));
  // The PIN is wiped as soon as the card has answered, before any logging.
  pin.reset();
  if (rc) return verify_failed(app, 3, rc);
  app->chv3_verified = 1;
  return 0;
}

// Accepts a key reference that starts with this card's serial number as 32 hex digits and points
// *rest at what follows. *rest is written on success only.
int parse_serial_keyref(const card_app* app, const char* s, const char** rest) {
  if (std::strlen(s) < 32 || std::strncmp(s, OPENPGP_AID_PREFIX_HEX, 12)) return ERR_GENERAL;
  unsigned char serial[16];
  for (int i = 0; i < 32; i++) {
    char c = s[i];
    // Setting bit 0x20 folds upper case to lower, so 'B' and 'b' both give 11; a character that is
    // no hex digit gives -1.
    int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
    if (d < 0) return ERR_GENERAL;
    // Digits arrive high nibble first: for "4F" the even step stores 0x04 and the odd step shifts
    // it to make 0x4F.
    if (i & 1)
      serial[i / 2] = static_cast<unsigned char>(serial[i / 2] << 4 | d);
    else
      serial[i / 2] = static_cast<unsigned char>(d);
  }
  // A 33rd hex digit would mean a longer number whose first part merely happens to match.
  if (std::isxdigit(static_cast<unsigned char>(s[32]))) return ERR_GENERAL;
  if (app->serialnolen != 16 || std::memcmp(serial, app->serialno, 16)) return ERR_GENERAL;
  *rest = s + 32;
  return 0;
}

int openpgp_check_pin(card_app* app, const char* keyidstr, card_pin_cb pincb, void* pincb_arg) {
  if (!keyidstr || !*keyidstr) return ERR_INVALID_ARGUMENT;
  const char* rest = nullptr;
  if (std::strlen(keyidstr) < 32 || std::strncmp(keyidstr, OPENPGP_AID_PREFIX_HEX, 12))
    return ERR_GENERAL;
  bool admin = false;
  // The form is checked before the serial number is compared.
  for (int i = 0; i < 32; i++)
    if (!std::isxdigit(static_cast<unsigned char>(keyidstr[i]))) return ERR_GENERAL;
  // After the digits come nothing or a part starting with '/', which select the user PIN, or
  // exactly "[CHV3]", which selects the Admin PIN.
  const char* tail = keyidstr + 32;
  if (!std::strcmp(tail, "[CHV3]"))
    admin = true;
  else if (*tail && *tail != '/')
    return ERR_GENERAL;
  if (parse_serial_keyref(app, keyidstr, &rest)) return ERR_GENERAL;
  if (!admin) return verify_user_pin(app, pincb, pincb_arg);

  unsigned char remaining = 0;
  int rc = admin_pin_tries(app, &remaining);
  if (rc) return rc;
  // With 3 tries left one wrong entry leaves 2, and from then on this command refuses, so it
  // cannot be used to lock the card for good.
  if (remaining <= 2) {
    log_info(_("verification of Admin PIN is currently prohibited through this command\n"));
    return ERR_GENERAL;
  }
  // Without this reset verify_admin_pin would return at once on an earlier success and the PIN
  // would not be checked.
  app->chv3_verified = 0;
  return verify_admin_pin(app, pincb, pincb_arg);
}

// Changes, unblocks or sets a PIN, depending on bit 0 of flags (reset mode), the CHV number and
// the card version. Reset mode is authorised by the Admin PIN. Version 1 cards verify the old PIN
// beforehand, whereas version 2 cards get the old PIN or the Reset Code together with the new
// value.
int openpgp_change_pin(card_app* app, card_status_handler*, const char* chvnostr, unsigned flags,
                       card_pin_cb pincb, void* pincb_arg) {
  // A null or non-numeric string gives 0, which is accepted in reset mode and refused otherwise.
  int chvno = chvnostr ? std::atoi(chvnostr) : 0;
  bool reset_mode = flags & 1;
  bool v2 = app->app_local->version2;
  bool set_resetcode = false;
  pin_ptr oldpin, resetcode;
  int rc = 0;

  // Step 1: authorise.
  if (reset_mode && chvno == 3) return ERR_GENERAL;
  if (reset_mode || (!v2 && chvno == 3)) {
    app->chv3_verified = 0;
    rc = verify_admin_pin(app, pincb, pincb_arg);
    if (reset_mode && v2 && chvno == 2) set_resetcode = true;
  } else if (!v2 && (chvno == 1 || chvno == 2)) {
    int forced = app->chv1_forced;
    // verify_user_pin skips CHV1 while chv1_forced is set, but this change touches both CHV1 and
    // CHV2. The flag is lifted for the call and then put back.
    app->chv1_forced = 0;
    app->chv1_verified = app->chv2_verified = 0;
    rc = verify_user_pin(app, pincb, pincb_arg);
    app->chv1_forced = forced;
  } else if (v2 && (chvno == 1 || chvno == 3)) {
    char* text = nullptr;
    size_t minlen = OPENPGP_MIN_USER_PIN;
    if (chvno == 3) {
      rc = build_admin_pin_prompt(app, &text);
      if (rc) return rc;
      minlen = OPENPGP_MIN_ADMIN_PIN;
    }
    xptr<char> prompt(text);
    // The prompt is null for CHV1, which selects the plain user text.
    rc = ask_pin(pincb, pincb_arg, prompt ? prompt.get() : _("||Please enter the PIN"), &oldpin);
    if (rc) return rc;
    if (std::strlen(oldpin.get()) < minlen) {
      log_info(_("PIN for CHV%d is too short; minimum length is %d\n"), chvno, int(minlen));
      return ERR_BAD_PASSPHRASE;
    }
  } else if (v2 && chvno == 2) {
    unsigned char remaining = 0;
    // Status byte 5 counts the tries left for the Reset Code; zero also covers a card on which
    // none is set.
    rc = chv_status_byte(app, 5, &remaining);
    if (rc) return rc;
    if (!remaining) {
      log_error(_("Reset Code not or not anymore available\n"));
      return ERR_BAD_PASSPHRASE;
    }
    rc = ask_pin(pincb, pincb_arg, _("||Please enter the Reset Code for the card"), &resetcode);
    if (rc) return rc;
    if (std::strlen(resetcode.get()) < OPENPGP_MIN_RESET_CODE) {
      log_info(_("Reset Code is too short; minimum length is %d\n"), int(OPENPGP_MIN_RESET_CODE));
      return ERR_BAD_PASSPHRASE;
    }
  } else {
    return ERR_GENERAL;
  }
  if (rc) return rc;

  // Step 2: forget what the change makes stale.
  if (chvno == 3)
    app->chv3_verified = 0;
  else
    app->chv1_verified = app->chv2_verified = 0;

  // Step 3: the new value.
  const char* prompt = set_resetcode ? _("|RN|New Reset Code")
                       : chvno == 3  ? _("|AN|New Admin PIN")
                                     : _("|N|New PIN");
  // The verified flags are already cleared at this point, so cancelling this prompt still means
  // verifying again later.
  char* value = nullptr;
  rc = pincb(pincb_arg, prompt, &value);
  if (rc) {
    log_error(_("error getting new PIN: %s\n"), error_code_text(rc));
    return rc;
  }
  pin_ptr newpin(value);
  const unsigned char* np = pin_bytes(newpin.get());
  size_t nl = std::strlen(newpin.get());

  // Step 4: change.
  if (resetcode) {
    size_t rl = std::strlen(resetcode.get());
    // The card takes the Reset Code and the new PIN as one string without a separator: a code of 8
    // and a PIN of 6 bytes are sent as 14.
    xptr<unsigned char> joined(static_cast<unsigned char*>(xmalloc_secure(rl + nl + 1)));
    std::memcpy(joined.get(), resetcode.get(), rl);
    std::memcpy(joined.get() + rl, np, nl);
    rc = iso7816_reset_retry_counter_with_code(app->slot, 0x81, joined.get(), rl + nl);
  } else if (set_resetcode) {
    if (nl < OPENPGP_MIN_RESET_CODE) {
      log_error(_("Reset Code is too short; minimum length is %d\n"), int(OPENPGP_MIN_RESET_CODE));
      // The error is stored rather than returned, so the common ending still runs.
      rc = ERR_BAD_PASSPHRASE;
    } else {
      rc = iso7816_put_data(app->slot, 0, 0x00D3, np, nl);
    }
  } else if (reset_mode) {
    rc = iso7816_reset_retry_counter(app->slot, 0x81, np, nl);
    // Version 1 cards keep CHV2 apart from CHV1. It is reset only if CHV1 succeeded, and a failure
    // here leaves the two with different PINs.
    if (!rc && !v2) rc = iso7816_reset_retry_counter(app->slot, 0x82, np, nl);
  } else if (!v2 && chvno != 3) {
    // No old PIN is passed because the verification in step 1 already authorised the card.
    rc = iso7816_change_reference_data(app->slot, 0x81, nullptr, 0, np, nl);
    if (!rc) rc = iso7816_change_reference_data(app->slot, 0x82, nullptr, 0, np, nl);
  } else if (!v2) {
    rc = iso7816_change_reference_data(app->slot, 0x83, nullptr, 0, np, nl);
  } else {
    // Only CHV1 and CHV3 of version 2 cards get here, the two cases in which oldpin was filled.
    rc = iso7816_change_reference_data(app->slot, 0x80 + chvno, pin_bytes(oldpin.get()),
                                       std::strlen(oldpin.get()), np, nl);
  }
  // Step 5: the owners wipe the PINs as they free them.
  if (rc) cache_flush_volatile(app);
  return rc;
}

}  // namespace ovk
