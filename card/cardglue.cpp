// The card glue: the current card, the PIN callback, the status-line
// parsers, the card operations and the services for the card layers.
#include "card/cardglue.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "card/apdu.h"
#include "card/app-openpgp.h"
#include "crypto/md.h"
#include "crypto/mpi/mpicoder.h"
#include "crypto/mpi/mpiutil.h"
#include "frontend/misc.h"
#include "frontend/passphrase.h"
#include "frontend/services.h"
#include "frontend/status.h"
#include "openpgp/keyid.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

// Owned here: card_open sets it once the selection has succeeded, and card_close clears it and
// frees the record. A pointer got from card_current is therefore dead after card_close or the next
// card_open.
card_app* current_card = nullptr;
const card_genkey_quirks* genkey_quirks = nullptr;  // tests only
// An owned copy of the port name, or null when none was set; card_open hands it to
// apdu_open_reader as it is.
char* reader_port = nullptr;

// Digits of a card serial number in a key reference or a cache id.
constexpr size_t SERIAL_HEX_DIGITS = 32;

// A null handler or a handler without a callback drops the line, so senders need not test for one.
void hand_to(const card_status_handler* handler, const char* line) {
  if (handler && handler->cb) (void)handler->cb(handler->opaque, line);  // always 0
}

// A blank is not in this set because card_send_status_info writes it as "+". That is why a real
// "+" must be escaped: the reader could not tell the two apart.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '+' || c == '%'; }

// Frees a card record: the application's state first, so that its
// data-object cache (login data, private data objects) goes with it,
// wiped.
void release_app(card_app* app) {
  // Also called for records whose selection failed, so neither app_local nor deinit can be taken
  // as set.
  if (!app) return;
  // The cache has to be wiped before deinit runs, as the list hangs off the application's own
  // state.
  if (app->app_local)
    for (do_cache_entry* c = app->app_local->cache; c; c = c->next) wipememory(c->bytes(), c->length);
  if (app->deinit) app->deinit(app);
  xfree(app->serialno);
  xfree(app);
}

// Counts the leading hex digits and stops at the first other character, the terminating NUL
// included. Callers compare the count with an exact length, so a longer run of digits fails as
// well as a shorter one.
size_t hex_run(const char* s) {
  size_t n = 0;
  while (std::isxdigit(static_cast<unsigned char>(s[n]))) n++;
  return n;
}

// The cache id of a PIN: "CARDSN:" and the 32 digits the text starts with.
bool pin_cache_id(const char* text, char* id, size_t size) {
  // Exactly 32 digits must come first, followed by the end or a character that is not a hex digit.
  // A plain serial number and a key reference "<32 digits>/<fingerprint>" thus give the same id
  // and share one cached PIN.
  if (!text || hex_run(text) != SERIAL_HEX_DIGITS) return false;
  std::snprintf(id, size, "CARDSN:%.32s", text);
  return true;
}

void announce_failure(int rc) {
  // The status carries "1" for a cancel, "2" for a wrong PIN and no text for any other error.
  emit_status_text(STATUS_SC_OP_FAILURE,
                   rc == ERR_CANCELED ? "1" : rc == ERR_BAD_PASSPHRASE ? "2" : nullptr);
}

// The result of an operation that may need a PIN, announced on failure.
int announced(int rc) {
  if (rc) announce_failure(rc);
  return rc;
}

// card_open runs only when there is no current card, since it would close the one in use.
bool open_if_needed() { return current_card || card_open(); }

void emit_cardctrl(const char* text) { emit_status_text(STATUS_CARDCTRL, text); }

// The card check for a key reference: 0 the card in the reader is the
// one, ERR_GENERAL otherwise; *again after the user swapped cards.
int check_card(const char* keyref, bool* again) {
  *again = false;
  // The comparison below reads 16 digit pairs from keyref, so the length is checked before the
  // card is looked at.
  if (hex_run(keyref) != SERIAL_HEX_DIGITS) {
    log_error(_("invalid serial number in keyring detected\n"));
    return ERR_GENERAL;
  }
  // 32 digits stand for 16 bytes. A card with a serial number of another length cannot match and
  // is treated like the wrong card.
  if (current_card && current_card->serialnolen == SERIAL_HEX_DIGITS / 2) {
    bool same = true;
    for (size_t i = 0; i < SERIAL_HEX_DIGITS / 2; i++)
      same &= hex_pair_to_byte(keyref + 2 * i) == current_card->serialno[i];
    if (same) return 0;
  }
  bool stayed_open = false;
  if (current_card) {
    if (!apdu_shutdown_reader(current_card->slot))
      stayed_open = true;
    else
      card_close();
  }
  if (!opt.batch)
    tty_printf(_("Please remove the current card and insert the one with serial number:\n"
                 "   %.*s\n"),
               int(SERIAL_HEX_DIGITS), keyref);
  // Room for "1 ", the 32 digits and the NUL, 35 bytes in all. The precision in the format cuts
  // off the fingerprint part of keyref.
  char text[3 + SERIAL_HEX_DIGITS];
  std::snprintf(text, sizeof text, "1 %.32s", keyref);
  emit_cardctrl(text);
  // In batch mode nobody can swap the card, so the call goes straight on to the failure below.
  if (!opt.batch && prompt_okay_cancel("cardctrl.change_card.okay",
                                       _("Hit return when ready or enter 'c' to cancel: "), 1)) {
    // Without a current card the next pass in open_card_for opens the reader anew and checks the
    // card just inserted.
    card_close();
    *again = true;
    return ERR_GENERAL;
  }
  if (stayed_open && current_card)
    (void)apdu_reset_card(current_card->slot);  // the operation fails either way
  else
    card_close();
  return ERR_GENERAL;
}

// Opens the card when needed and makes sure it is the one of `keyref`.
// *opened is false when no card could be opened (which card_open has
// announced already).
int open_card_for(const char* keyref, bool* opened) {
  // Another pass happens only after the user confirmed a swap. The new card is checked like the
  // first, so a second wrong card prompts again until the user cancels.
  for (;;) {
    *opened = open_if_needed();
    if (!*opened) return ERR_GENERAL;
    bool again;
    int rc = check_card(keyref, &again);
    if (!again) return rc;
  }
}

using key_op = int (*)(card_app* app, const char* keyref, int hashalgo, const void* data,
                       size_t length, unsigned char** result, size_t* resultlen);

// Shared frame of signing and decryption: it opens and checks the card, runs `op` on it and tidies
// up on failure. On success the caller owns *result; on any error *result is null and *resultlen
// is 0.
int run_key_op(key_op op, const char* keyref, int hashalgo, const void* data, size_t length,
               unsigned char** result, size_t* resultlen) {
  *result = nullptr;
  *resultlen = 0;
  // Tested before the reader is touched; nothing is announced for this case.
  if (!keyref) return ERR_INVALID_ARGUMENT;
  bool opened = false;
  int rc = open_card_for(keyref, &opened);
  if (!rc) rc = op(current_card, keyref, hashalgo, data, length, result, resultlen);
  if (rc) {
    // An operation may fail after it has stored a buffer, so that is freed here and callers can
    // ignore the result on error.
    xfree(*result);
    *result = nullptr;
    *resultlen = 0;
    // When no card could be opened, card_open has sent its own status, so a second one is held
    // back. The cached PIN is dropped on every failure that gets here, whatever the cause, so that
    // a wrong PIN is not offered again from the cache.
    if (opened) announce_failure(rc);
    card_forget_pin(keyref);
  }
  return rc;
}

}  // namespace

void card_forget_pin(const char* text) {
  // "CARDSN:" takes 7 bytes, the digits 32 and the NUL 1, which makes 40. Text that does not start
  // with a serial number has no cache entry, and the call does nothing.
  char id[8 + SERIAL_HEX_DIGITS];
  if (pin_cache_id(text, id, sizeof id)) forget_cached_passphrase(id);
}

card_app* card_current() { return current_card; }

// The port is used the next time card_open opens a reader; a card that is already open stays on
// its slot. Null removes the setting.
void card_set_reader_port(const char* port) {
  xfree(reader_port);
  reader_port = port ? xstrdup(port) : nullptr;
}

void card_close() {
  // Closing without a card is harmless, which check_card relies on.
  if (!current_card) return;
  card_app* app = current_card;
  // Cleared before the teardown, so that card_current no longer hands out the record while it is
  // being freed. The slot number is read from the record, so the reader is closed before
  // release_app.
  current_card = nullptr;
  (void)apdu_close_reader(app->slot);  // the slot is free either way
  release_app(app);
}

// Opens the reader and selects the OpenPGP application, prompting for a card until one is found,
// the user cancels or the try limit is reached. Returns null on failure, with the status already
// sent. Any card that was open is closed first.
card_app* card_open() {
  if (current_card) card_close();
  int tries = 0;
  bool reuse_slot = false;
  int slot = -1;
  for (;;) {
    // `slot` keeps its value from the previous pass when the reader was left open.
    if (reuse_slot) {
      (void)apdu_reset_card(slot);  // a card that is still missing fails the selection
    } else {
      slot = apdu_open_reader(reader_port);
      if (slot == -1) {
        emit_cardctrl("5");
        log_error(_("card reader not available\n"));
        return nullptr;
      }
    }
    // Every pass starts with a fresh record, so nothing a failed selection left behind reaches the
    // next try.
    card_app* app = xcalloc_array<card_app>(1);
    app->slot = slot;
    int rc = openpgp_app_select(app);
    bool last = false;
    // A limit of 0 means no limit, and the tries are not counted then. With a limit of 3 the third
    // failure sets `last`, so the user is prompted after the first two only. A success on the last
    // try still counts, because rc is tested next.
    if (opt.limit_card_insert_tries && ++tries >= opt.limit_card_insert_tries) last = true;
    if (!rc) {
      app->initialised = 1;
      current_card = app;
      if (status_enabled()) {
        char* serial = nullptr;
        uint32_t stamp;
        if (!card_app_serial_hex(app, &serial, &stamp)) {
          xptr<char> owner(serial);
          size_t n = std::strlen(serial);
          xptr<char> text(static_cast<char*>(xmalloc(n + 3)));
          // Two characters for "3 " and one for the NUL explain the n + 3.
          std::snprintf(text.get(), n + 3, "3 %s", serial);
          emit_cardctrl(text.get());
        }
      }
      return app;
    }
    int shutdown_rc = 0;
    bool retry = false;
    if (!last && !opt.batch) {
      emit_cardctrl("1");
      shutdown_rc = apdu_shutdown_reader(slot);
      retry = prompt_okay_cancel("cardctrl.insert_card.okay",
                                 _("Please insert the card and hit return or enter 'c' to cancel: "),
                                 1) != 0;
    }
    // A reached limit, batch mode and a cancelled prompt all end here. The record was not made
    // current yet, so it is freed directly and not through card_close.
    if (!retry) {
      emit_cardctrl("4");
      log_info(_("selecting openpgp failed: %s\n"), error_code_text(rc));
      (void)apdu_close_reader(slot);  // the slot is free either way
      release_app(app);
      return nullptr;
    }
    reuse_slot = shutdown_rc != 0;
    if (!reuse_slot) (void)apdu_close_reader(slot);  // a new one is opened next
    release_app(app);
  }
}

// Frees the strings and sets them to null, so a second release does no harm. The structure itself
// stays with the caller.
void card_info_release(card_info* info) {
  char** strings[] = {&info->apptype,    &info->serialno,      &info->disp_name,
                      &info->disp_lang,  &info->pubkey_url,    &info->login_data,
                      &info->private_do[0], &info->private_do[1], &info->private_do[2],
                      &info->private_do[3]};
  for (char** p : strings) {
    xfree(*p);
    *p = nullptr;
  }
  // With the flags cleared, the fingerprint bytes still in the structure no longer count as
  // present.
  std::memset(info->cafpr_valid, 0, sizeof info->cafpr_valid);
  std::memset(info->fpr_valid, 0, sizeof info->fpr_valid);
}

// Fills `info` from the card. It is zeroed without freeing, so strings from an earlier call must
// be released first. When no card opens, `info` is left untouched; the caller should have it
// initialised if it is released in that case.
int card_learn(card_info* info) {
  if (!open_if_needed()) return ERR_GENERAL;
  std::memset(info, 0, sizeof *info);
  card_status_handler handler{card_learn_status_cb, info};
  char* serial = nullptr;
  uint32_t stamp;
  // The serial number goes through the same parser as the card's own lines, so serialno and is_v2
  // are set in one place.
  if (!card_app_serial_hex(current_card, &serial, &stamp)) {
    xptr<char> owner(serial);
    card_send_status_info(&handler, "SERIALNO", {{serial, std::strlen(serial)}});
  }
  int rc = current_card->learn_status(current_card, &handler);
  if (rc) return rc;
  if (open_if_needed())
    (void)current_card->getattr(current_card, &handler, "KEY-ATTR");  // the attributes are optional
  return 0;
}

// Updates only what the parser finds in the answer and keeps the rest. `info` must be initialised
// beforehand, because the parser frees the old string when it stores a new one.
int card_getattr(const char* name, card_info* info) {
  if (!open_if_needed()) return ERR_GENERAL;
  card_status_handler handler{card_learn_status_cb, info};
  return current_card->getattr(current_card, &handler, name);
}

int card_setattr(const char* name, const unsigned char* value, size_t valuelen,
                 const char* serialno) {
  if (!open_if_needed()) return ERR_GENERAL;
  // pin_cb expects a pointer to a string pointer, hence &serialno. The parameter lives until the
  // call returns, which is long enough for the callback.
  return announced(current_card->setattr(current_card, name, pin_cb, &serialno, value, valuelen));
}

int card_passwd(int chvno, const char* serialno) {
  if (!open_if_needed()) return ERR_GENERAL;
  char number[16];
  // Values from 100 up carry a flag along with the PIN number: 101 becomes "1" with the flag 1,
  // while 3 becomes "3" with the flag 0.
  std::snprintf(number, sizeof number, "%d", chvno % 100);
  return announced(current_card->change_pin(current_card, nullptr, number, chvno >= 100,
                                            pin_cb, &serialno));
}

int card_checkpin(const char* serialno) {
  if (!open_if_needed()) return ERR_GENERAL;
  // serialno serves twice: it names the card to the application, and through its address it gives
  // pin_cb the text for the cache id.
  return announced(current_card->check_pin(current_card, serialno, pin_cb, &serialno));
}

int card_writekey(int keyno, const char* serialno, const unsigned char* keydata,
                  size_t keydatalen) {
  if (!open_if_needed()) return ERR_GENERAL;
  char keyid[100];
  std::snprintf(keyid, sizeof keyid, "OPENPGP.%d", keyno);
  return announced(current_card->writekey(current_card, nullptr, keyid, 1, pin_cb, &serialno,
                                          keydata, keydatalen));
}

int card_genkey(card_genkey_info* info, int keyno, int force, const char* serialno,
                uint32_t* createtime) {
  if (!open_if_needed()) return ERR_GENERAL;
  // Zeroed without freeing, so numbers from an earlier call must be gone. The callback may store n
  // or e before the operation fails, so the caller has to free both whatever the result.
  std::memset(info, 0, sizeof *info);
  card_status_handler handler{card_genkey_status_cb, info};
  char number[16];
  std::snprintf(number, sizeof number, "%d", keyno);
  // The caller's time is passed on as a suggestion, 0 when there is none; a test's created_at
  // other than 0 overrides it.
  uint32_t suggested = createtime ? *createtime : 0;
  if (genkey_quirks && genkey_quirks->created_at) suggested = genkey_quirks->created_at;
  int rc = announced(current_card->genkey(current_card, &handler, number, force ? 1 : 0,
                                          suggested, pin_cb, &serialno));
  // For tests, a number the card did deliver is dropped again, so that callers meet an incomplete
  // answer.
  if (genkey_quirks && genkey_quirks->without_n) {
    mpi_free(info->n);
    info->n = nullptr;
  }
  if (genkey_quirks && genkey_quirks->without_e) {
    mpi_free(info->e);
    info->e = nullptr;
  }
  return rc;
}

void card_genkey_test_quirks(const card_genkey_quirks* quirks) { genkey_quirks = quirks; }

int card_pksign(const char* keyref, int hashalgo, const void* data, size_t length,
                unsigned char** result, size_t* resultlen) {
  // The lambda captures nothing, as it has to convert to the plain function pointer key_op. &ref
  // gives pin_cb the whole key reference, whose leading 32 digits make up the cache id.
  return run_key_op(
      [](card_app* app, const char* ref, int algo, const void* in, size_t n, unsigned char** out,
         size_t* outlen) {
        return app->sign(app, ref, algo, pin_cb, &ref, in, n, out, outlen);
      },
      keyref, hashalgo, data, length, result, resultlen);
}

int card_pkdecrypt(const char* keyref, const void* data, size_t length, unsigned char** result,
                   size_t* resultlen) {
  // Decryption has no hash algorithm; the 0 only fills the common signature and the lambda ignores
  // it.
  return run_key_op(
      [](card_app* app, const char* ref, int, const void* in, size_t n, unsigned char** out,
         size_t* outlen) { return app->decipher(app, ref, pin_cb, &ref, in, n, out, outlen); },
      keyref, 0, data, length, result, resultlen);
}

// Builds "<serial>/<fingerprint>" in upper-case hex, the form check_card and pin_cache_id read.
// The caller frees it. A serial number of 16 bytes and a fingerprint of 20 need 32 + 1 + 40 + 1 =
// 74 bytes.
char* card_make_keyref(const unsigned char* serialno, size_t serialnolen, secret_key* sk) {
  unsigned char fpr[MAX_FINGERPRINT_LEN];
  size_t fprlen = 0;
  fingerprint_from_secret_key(sk, fpr, &fprlen);
  char* ref = static_cast<char*>(xmalloc(2 * serialnolen + 1 + 2 * fprlen + 1));
  char* p = ref;
  // Each snprintf writes two digits and a NUL, and the next character overwrites that NUL.
  for (size_t i = 0; i < serialnolen; i++, p += 2) std::snprintf(p, 3, "%02X", serialno[i]);
  *p++ = '/';
  for (size_t i = 0; i < fprlen; i++, p += 2) std::snprintf(p, 3, "%02X", fpr[i]);
  *p = '\0';
  return ref;
}

int card_readcert(const char*, unsigned char** result, size_t* resultlen) {
  *result = nullptr;
  *resultlen = 0;
  note_feature_unavailable();
  return ERR_NOT_SUPPORTED;
}

int card_writecert(const char*, const unsigned char*, size_t) {
  note_feature_unavailable();
  return ERR_NOT_SUPPORTED;
}

// ---- the PIN callback ----

int pin_cb(void* opaque, const char* info, char** pin) {
  *pin = nullptr;
  // `opaque` points to a string pointer, not to the text itself, and either may be null.
  const char* text = opaque ? *static_cast<const char* const*>(opaque) : nullptr;
  bool admin = false, is_new = false;
  const char* desc = info ? info : "";
  // Flags may stand between two bars in front of the description: "|AN|Text" sets admin and is_new
  // and leaves "Text" to be shown. Other letters are skipped.
  if (*desc == '|') {
    const char* end = std::strchr(desc + 1, '|');
    if (!end) {
      // Without the second bar the text is shown whole, its leading bar included, and no flag is
      // set.
      log_debug("pin_cb called without proper PIN info hack\n");
    } else {
      for (const char* f = desc + 1; f < end; f++) {
        if (*f == 'A') admin = true;
        else if (*f == 'N') is_new = true;
      }
      desc = end + 1;
    }
  }
  char cacheid[8 + SERIAL_HEX_DIGITS];
  // Only the ordinary PIN is looked up in the cache. Admin PINs and new PINs are asked for without
  // a cache id.
  bool cached = !admin && !is_new && pin_cache_id(text, cacheid, sizeof cacheid);
  // A PIN change makes the cached PIN stale, so it is dropped before the new one is asked for.
  if (is_new && text) card_forget_pin(text);

  const char* prompt;
  const char* keyword;
  if (admin && is_new)
    prompt = _("Enter New Admin PIN: "), keyword = "passphrase.adminpin.new.ask";
  else if (is_new)
    prompt = _("Enter New PIN: "), keyword = "passphrase.pin.new.ask";
  else if (admin)
    prompt = _("Enter Admin PIN: "), keyword = "passphrase.adminpin.ask";
  else
    prompt = _("Enter PIN: "), keyword = "passphrase.pin.ask";

  const char* again = nullptr;
  bool first = true;
  for (;;) {
    // Sent in each round, so a program reading the status also learns of the repeated question
    // after a mismatch. The number is 3 for the admin PIN and 1 otherwise, for new PINs too.
    if (status_enabled()) {
      const char* what = admin ? "OPENPGP 3" : "OPENPGP 1";
      if (text && *text) {
        size_t n = std::strlen(what) + 1 + std::strlen(text) + 1;
        xptr<char> line(static_cast<char*>(xmalloc(n)));
        std::snprintf(line.get(), n, "%s %s", what, text);
        emit_status_text(STATUS_NEED_PASSPHRASE_PIN, line.get());
      } else {
        emit_status_text(STATUS_NEED_PASSPHRASE_PIN, what);
      }
    }
    int canceled = 0;
    xptr<char> answer(prompt_passphrase(desc, again, keyword, prompt,
                                        first && cached ? cacheid : nullptr, &canceled));
    first = false;
    if (!answer) return canceled ? ERR_CANCELED : ERR_GENERAL;
    // A new PIN is typed twice, because a slip would otherwise go to the card unnoticed. After a
    // mismatch both answers are discarded and `again` explains the next prompt; there is no limit
    // on the rounds.
    if (is_new) {
      canceled = 0;
      xptr<char> repeat(prompt_passphrase(desc, nullptr, "passphrase.pin.repeat",
                                          _("Repeat this PIN: "), nullptr, &canceled));
      if (!repeat) return canceled ? ERR_CANCELED : ERR_GENERAL;
      if (std::strcmp(answer.get(), repeat.get())) {
        again = _("PIN not correctly repeated; try again");
        continue;
      }
    }
    *pin = answer.release();
    // The caller owns the PIN from here on; on every error return *pin is still null.
    return 0;
  }
}

// ---- the status-line parsers ----

namespace {

// Splits a status line into its keyword (length in *klen) and value.
const char* split_line(const char* line, size_t* klen) {
  size_t n = 0;
  while (line[n] && line[n] != ' ' && line[n] != '\t') n++;
  *klen = n;
  // The value points into `line` and is an empty string, not null, when only the keyword was sent.
  const char* v = line + n;
  while (*v == ' ' || *v == '\t') v++;
  return v;
}

bool keyword_is(const char* k, size_t klen, const char* name) {
  // The lengths are compared first, so a mere prefix such as "KEY" does not match "KEY-FPR" and
  // memcmp stays within the name.
  return std::strlen(name) == klen && !std::memcmp(k, name, klen);
}

// Takes ownership of `value`, so a repeated line replaces the old string without a leak.
void replace_string(char** slot, char* value) {
  xfree(*slot);
  *slot = value;
}

// "n hexword": the 40-digit fingerprint of slot n (1 to 3) into fpr, or
// the slot's valid flag cleared.
void parse_fpr(const char* value, unsigned char* valid, unsigned char (*fpr)[20]) {
  char* end;
  long n = std::strtol(value, &end, 10);
  // A missing or impossible slot number leaves all slots as they were.
  if (end == value || n < 1 || n > 3) return;
  const char* w = end;
  while (*w == ' ' || *w == '\t') w++;
  size_t digits = hex_run(w);
  // The digits must also end the line: 40 digits with anything behind them clear the flag just
  // like 39 would.
  if (digits != 40 || w[digits]) {
    valid[n - 1] = 0;
    return;
  }
  for (int i = 0; i < 20; i++) fpr[n - 1][i] = static_cast<unsigned char>(hex_pair_to_byte(w + 2 * i));
  valid[n - 1] = 1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void parse_chv_status(card_info* info, const char* value) {
  // Decoded first, as the sender may have escaped the blanks between the numbers.
  xptr<char> text(decode_percent_escapes(value));
  const char* p = text.get();
  while (is_blank(*p)) p++;
  int* fields[7] = {&info->sig_pin_not_forced, &info->pin_max_len[0], &info->pin_max_len[1],
                    &info->pin_max_len[2],     &info->pin_retry[0],   &info->pin_retry[1],
                    &info->pin_retry[2]};
  // The numbers come in a fixed order: "1 32 32 32 3 0 3" sets sig_pin_not_forced to 1, the three
  // maximum lengths to 32 and the retry counters to 3, 0 and 3. A short or malformed list leaves
  // the remaining fields unchanged.
  for (int i = 0; i < 7 && *p; i++) {
    char* end;
    long v = std::strtol(p, &end, 10);
    if (end == p) break;
    *fields[i] = static_cast<int>(v);
    p = end;
    while (is_blank(*p)) p++;
  }
}

// Reads words like "ki=1 aac=0". A capability is on only if "1" follows the equals sign; words
// without one and unknown names are skipped.
void parse_extcap(card_info* info, const char* value) {
  xptr<char> text(decode_percent_escapes(value));
  for (char* word = text.get(); *word;) {
    char* end = word;
    while (*end && *end != ' ') end++;
    char* eq = static_cast<char*>(std::memchr(word, '=', size_t(end - word)));
    if (eq) {
      size_t nlen = size_t(eq - word);
      unsigned on = eq[1] == '1';
      if (nlen == 2 && !std::memcmp(word, "ki", 2)) info->extcap.ki = on;
      else if (nlen == 3 && !std::memcmp(word, "aac", 3)) info->extcap.aac = on;
    }
    // Steps over one blank. A double blank gives an empty word, which has no equals sign and is
    // passed over.
    word = *end ? end + 1 : end;
  }
}

}  // namespace

// Takes one "KEYWORD value" line into the card_info behind `opaque`. Unknown keywords are ignored
// and the result stays 0, so cards may send more than is understood here.
int card_learn_status_cb(void* opaque, const char* line) {
  card_info* info = static_cast<card_info*>(opaque);
  size_t klen;
  const char* value = split_line(line, &klen);
  const char* k = line;
  if (keyword_is(k, klen, "SERIALNO")) {
    // Only the leading hex digits are kept; whatever follows them on the line is dropped.
    size_t n = hex_run(value);
    char* serial = static_cast<char*>(xmalloc(n + 1));
    std::memcpy(serial, value, n);
    serial[n] = '\0';
    replace_string(&info->serialno, serial);
    // Digits 12 and 13 are byte 6 of the serial number, the major version in an OpenPGP card's
    // application id: "02" sets is_v2, "01" does not. The length test keeps the read inside the
    // string.
    info->is_v2 = n >= 16 && hex_pair_to_byte(serial + 12) > 1;
  } else if (keyword_is(k, klen, "APPTYPE")) {
    replace_string(&info->apptype, decode_percent_escapes(value));
  } else if (keyword_is(k, klen, "DISP-NAME")) {
    replace_string(&info->disp_name, decode_percent_escapes(value));
  } else if (keyword_is(k, klen, "DISP-LANG")) {
    replace_string(&info->disp_lang, decode_percent_escapes(value));
  } else if (keyword_is(k, klen, "PUBKEY-URL")) {
    replace_string(&info->pubkey_url, decode_percent_escapes(value));
  } else if (keyword_is(k, klen, "LOGIN-DATA")) {
    replace_string(&info->login_data, decode_percent_escapes(value));
  } else if (klen == 12 && !std::memcmp(k, "PRIVATE-DO-", 11) && k[11] >= '1' && k[11] <= '4') {
    // The names count from 1 and the array from 0: "PRIVATE-DO-3" goes to private_do[2].
    replace_string(&info->private_do[k[11] - '1'], decode_percent_escapes(value));
  } else if (keyword_is(k, klen, "DISP-SEX")) {
    info->disp_sex = *value == '1' ? 1 : *value == '2' ? 2 : 0;
  } else if (keyword_is(k, klen, "KEY-FPR")) {
    parse_fpr(value, info->fpr_valid, info->fpr);
  } else if (keyword_is(k, klen, "CA-FPR")) {
    parse_fpr(value, info->cafpr_valid, info->cafpr);
  } else if (keyword_is(k, klen, "KEY-TIME")) {
    char* end;
    long n = std::strtol(value, &end, 10);
    if (end != value && n >= 1 && n <= 3)
      info->fpr_time[n - 1] = static_cast<uint32_t>(std::strtoul(end, nullptr, 10));
  } else if (keyword_is(k, klen, "KEY-ATTR")) {
    int n = 0, algo = 0, nbits = 0;
    // All three numbers must be there, or the old attributes stay. "1 1 2048" sets slot 0 to
    // algorithm 1 with 2048 bits.
    if (std::sscanf(value, "%d %d %d", &n, &algo, &nbits) == 3 && n >= 1 && n <= 3) {
      info->key_attr[n - 1].algo = algo;
      info->key_attr[n - 1].nbits = static_cast<uint32_t>(nbits);
    }
  } else if (keyword_is(k, klen, "SIG-COUNTER")) {
    // Base 0 accepts decimal and "0x" hex, but reads a number with a leading zero as octal.
    info->sig_counter = static_cast<uint32_t>(std::strtoul(value, nullptr, 0));
  } else if (keyword_is(k, klen, "CHV-STATUS")) {
    parse_chv_status(info, value);
  } else if (keyword_is(k, klen, "EXTCAP")) {
    parse_extcap(info, value);
  }
  return 0;
}

// Collects the result of a key generation. It returns 0 even for data it could not use, so the
// caller must check fpr_valid, n and e itself.
int card_genkey_status_cb(void* opaque, const char* line) {
  card_genkey_info* info = static_cast<card_genkey_info*>(opaque);
  size_t klen;
  const char* value = split_line(line, &klen);
  if (keyword_is(line, klen, "KEY-FPR")) {
    size_t digits = hex_run(value);
    info->fpr_valid = digits == 40 && !value[digits];
    if (info->fpr_valid)
      for (int i = 0; i < 20; i++) info->fpr[i] = static_cast<unsigned char>(hex_pair_to_byte(value + 2 * i));
  } else if (keyword_is(line, klen, "KEY-CREATED-AT")) {
    info->created_at = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
  } else if (keyword_is(line, klen, "KEY-DATA")) {
    const char* name = value;
    size_t nlen = 0;
    while (name[nlen] && !is_blank(name[nlen])) nlen++;
    const char* digits = name + nlen;
    while (is_blank(*digits)) digits++;
    size_t n = std::strlen(digits);
    xptr<char> hex(static_cast<char*>(xmalloc(n + 3)));
    // "n C0FF" is turned into "0xC0FF" for the parser; the buffer has room for the prefix and the
    // NUL.
    std::snprintf(hex.get(), n + 3, "0x%s", digits);
    mpi_ptr number(mpi_alloc(0));
    if (mpi_parse_hex(number.get(), hex.get())) {
      log_error(_("error parsing received key data\n"));
      return 0;
    }
    if (nlen == 1 && *name == 'n') {
      // A repeated parameter replaces the earlier number. release() passes ownership to `info`; on
      // the other paths mpi_ptr frees the number.
      mpi_free(info->n);
      info->n = number.release();
    } else if (nlen == 1 && *name == 'e') {
      mpi_free(info->e);
      info->e = number.release();
    } else {
      log_info(_("unknown parameter name in received key data\n"));
    }
  }
  return 0;
}

// Builds "KEYWORD value value" with the values escaped and hands it on: the value "a b%" becomes
// "a+b%25". The limit counts characters before escaping, separators included, and longer input is
// cut there without an error.
void card_send_status_info(const card_status_handler* handler, const char* keyword,
                           std::initializer_list<card_status_value> values) {
  // Each counted character may take three in the line.
  char line[CARD_STATUS_LINE_MAX * 3 + 1];
  char* p = line;
  size_t count = 0;
  for (const char* k = keyword; *k && count < CARD_STATUS_LINE_MAX; k++, count++) *p++ = *k;
  for (const card_status_value& v : values) {
    // An empty value is left out along with its separator, so the positions of later values shift.
    if (!v.length || !v.bytes) continue;
    if (count >= CARD_STATUS_LINE_MAX) break;
    if (count) {
      *p++ = ' ';
      count++;
    }
    const unsigned char* s = static_cast<const unsigned char*>(v.bytes);
    for (size_t i = 0; i < v.length && count < CARD_STATUS_LINE_MAX; i++, count++) {
      if (s[i] == ' ') {
        *p++ = '+';
      } else if (needs_escape(s[i])) {
        // The NUL that snprintf adds is overwritten by the next character, so p moves on by three
        // only.
        std::snprintf(p, 4, "%%%02X", s[i]);
        p += 3;
      } else {
        *p++ = static_cast<char>(s[i]);
      }
    }
  }
  *p = '\0';
  hand_to(handler, line);
}

void card_send_status_direct(const card_status_handler* handler, const char* keyword,
                             const char* text) {
  // A line feed would split the status line in two. Unlike card_send_status_info this function
  // escapes nothing, so such text is refused as a whole.
  if (text && std::strchr(text, '\n')) {
    log_error(_("error: LF detected in status line - not sending\n"));
    return;
  }
  char line[CARD_STATUS_DIRECT_MAX];
  // snprintf cuts an overlong line to fit the buffer. The blank is written only if there is a
  // text.
  std::snprintf(line, sizeof line, "%s%s%s", keyword, text ? " " : "", text ? text : "");
  hand_to(handler, line);
}

// Gives the serial number as upper-case hex, which the caller frees. A card without a serial
// number yields an empty string, and *stamp is 0 in every successful call.
int card_app_serial_hex(const card_app* app, char** serial, uint32_t* stamp) {
  if (!app || !serial || !stamp) return ERR_INVALID_ARGUMENT;
  *stamp = 0;
  char* hex = static_cast<char*>(xmalloc(app->serialnolen * 2 + 1));
  for (size_t i = 0; i < app->serialnolen; i++)
    std::snprintf(hex + 2 * i, 3, "%02X", app->serialno[i]);
  hex[app->serialnolen * 2] = '\0';
  *serial = hex;
  return 0;
}

void card_log_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(log_get_stream(), fmt, ap);
  va_end(ap);
}

void card_log_printhex(const char* text, const void* bytes, size_t length) {
  // The label is logged without a newline so that the bytes follow on the same line. An empty text
  // prints no label but still ends the line; a null text leaves the line open for more output.
  if (text && *text) log_debug("%s ", text);
  FILE* fp = log_get_stream();
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < length; i++) std::fprintf(fp, i ? " %02X" : "%02X", p[i]);
  if (text) std::fputc('\n', fp);
}

// The result is never null, so it can go straight into a format string.
const char* card_digest_name(int algo) {
  const char* name = md_algo_name(algo);
  return name ? name : "?";
}

void plox_md_hash_buffer(int algo, unsigned char* digest, const void* data, size_t length) {
  // Callers must pass a supported algorithm, as anything else counts as a program error. `digest`
  // needs room for the algorithm's full length, for example 20 bytes for SHA-1.
  if (md_check_algo(algo)) log_bug_here();
  md_ptr h(md_open(algo, 0));
  if (!h) log_bug_here();
  md_write(h.get(), data, length);
  // The hash has to be finished before md_read returns the digest. The bytes are copied because
  // they belong to the handle, which is closed on return.
  md_final(h.get());
  std::memcpy(digest, md_read(h.get(), algo), static_cast<size_t>(md_algo_digest_len(algo)));
}

void card_mpi_release(mpi* a) { mpi_free(a); }

mpi* card_mpi_set_opaque(mpi* a, void* data, unsigned length) {
  return mpi_set_opaque(a, data, length);
}

}  // namespace ovk
