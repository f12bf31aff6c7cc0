/*
 * Gets a passphrase and turns it into a session key. dek_from_passphrase takes the queued
 * passphrase first, then a copy of the run's, then a prompt's answer; hash_passphrase and
 * s2k_derive make the key bytes of it, and the text ends up in the last-used slot for
 * take_last_passphrase to collect. The static slots are the state that links these calls, so
 * whatever is to be used must be stored or loaded before the request. prompt_passphrase shares
 * only the run's passphrase and leaves the other two slots as they are.
 */
#include "frontend/passphrase.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/md.h"
#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "frontend/services.h"
#include "frontend/misc.h"
#include "frontend/status.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey-name.h"
#include "openpgp/getkey.h"
#include "openpgp/keyid.h"
#include "runtime/convert.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"
#include "runtime/strgutil.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

// Every slot holds a secure block (or nothing); xfree wipes it. The
// blocks belong to the pool of `slots_epoch`: once that pool is gone, so
// are they.
char* static_passphrase;
char* next_passphrase;
char* last_passphrase;
unsigned slots_epoch;

// Must run before a slot is read or freed: after a change of pool the old pointers lead to memory
// that is gone, so they are dropped without xfree.
void check_pool() {
  if (slots_epoch == secmem_epoch()) return;
  static_passphrase = next_passphrase = last_passphrase = nullptr;
  slots_epoch = secmem_epoch();
}

char* secure_copy(const char* text) {
  size_t n = std::strlen(text);
  char* p = static_cast<char*>(xmalloc_secure(n + 1));
  std::memcpy(p, text, n + 1);
  return p;
}

// Takes over `value`, which must not be the block already in the slot, since that one is freed
// first. A value read from another slot needs a check_pool of its own beforehand, as the argument
// is evaluated before the one in here.
void replace_slot(char** slot, char* value) {
  check_pool();
  xfree(*slot);
  *slot = value;
}

int default_s2k_digest() { return opt.s2k_digest_algo ? opt.s2k_digest_algo : DIGEST_ALGO_SHA1; }

// Turns the passphrase into dek->key by `s2k`; in creation mode a salt and
// a count are drawn first.
// CT: as s2k_derive.
void hash_passphrase(DEK* dek, const char* pw, s2k_params* s2k, int create) {
  if (!s2k->hash_algo) log_bug_here("s2k->hash_algo");
  // The cipher's key length comes in bits: 128 gives 16 bytes. The bounds below keep s2k_derive
  // from writing more than DEK_MAX_KEYLEN bytes into dek->key.
  unsigned keylen = cipher_algo_keylen(dek->algo) / 8;
  if (keylen < 1 || keylen > DEK_MAX_KEYLEN) log_bug("hash_passphrase\n");
  if (create && (s2k->mode == S2K_MODE_SALTED || s2k->mode == S2K_MODE_ITERATED)) {
    // Written into the caller's specifier before the derivation, so that afterwards it holds the
    // very salt and count that make this key again.
    random_fill_buffer(s2k->salt, sizeof s2k->salt, RANDOM_LEVEL_STRONG);
    if (s2k->mode == S2K_MODE_ITERATED) s2k->count = opt.s2k_count;
  }
  uint32_t count = s2k->mode == S2K_MODE_ITERATED ? s2k_decode_count(s2k->count) : 0;
  if (s2k_derive(s2k->hash_algo, s2k->mode, s2k->salt, sizeof s2k->salt, count, pw,
                 std::strlen(pw), dek->key, keylen))
    log_bug("hash_passphrase\n");
  dek->keylen = static_cast<int>(keylen);
}

// The console header before a key's passphrase question.
void print_key_header(const uint32_t* keyid) {
  char* uid = getkey_uid_native_for_keyid(keyid);
  tty_printf("\n");
  tty_printf(_("You need a passphrase to unlock the secret key for\nuser: \"%s\"\n"), uid);
  xfree(uid);
  public_key pk{};
  if (!getkey_find_pubkey(&pk, keyid)) {
    const char* algo = pubkey_algo_name(pk.pubkey_algo);
    tty_printf(_("%u-bit %s key, ID %s, created %s"), public_key_nbits(&pk), algo ? algo : "?",
               keystr(keyid), date_string_from_public_key(&pk));
    // Words 2 and 3 name the primary key. It is mentioned only when they are set and differ from
    // the key's own ID, thus for a subkey.
    if ((keyid[2] || keyid[3]) && (keyid[0] != keyid[2] || keyid[1] != keyid[3])) {
      if (keystrlen() < 11)
        tty_printf(_(" (main key ID %s)"), keystr(keyid + 2));
      else
        tty_printf(_("\n         (subkey on main key ID %s)"), keystr(keyid + 2));
    }
    tty_printf("\n");
  }
  release_public_key_fields(&pk);
  tty_printf("\n");
}

void emit_need_passphrase(const uint32_t* keyid, int pubkey_algo, int cipher_algo,
                          const s2k_params* s2k) {
  if (keyid) {
    char* hint = getkey_keyid_hex_and_uid(keyid);
    emit_status_text(STATUS_USERID_HINT, hint);
    xfree(hint);
    // A primary key carries 0/0 in words 2 and 3, so its own ID is printed in both places.
    const uint32_t* main = (keyid[2] && keyid[3]) ? keyid + 2 : keyid;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%08lX%08lX %08lX%08lX %d 0", (unsigned long)keyid[0],
                  (unsigned long)keyid[1], (unsigned long)main[0], (unsigned long)main[1],
                  pubkey_algo);
    emit_status_text(STATUS_NEED_PASSPHRASE, buf);
  } else {
    char buf[50];
    std::snprintf(buf, sizeof buf, "%d %d %d", cipher_algo, s2k->mode, s2k->hash_algo);
    emit_status_text(STATUS_NEED_PASSPHRASE_SYM, buf);
  }
}

}  // namespace

int s2k_derive(int digest_algo, int mode, const uint8_t* salt, size_t saltlen, uint32_t count,
               const char* pw, size_t pwlen, uint8_t* out, size_t outlen) {
  if (int rc = md_check_algo(digest_algo)) return rc;
  md_ptr md(md_open(digest_algo, 1));
  size_t dlen = static_cast<size_t>(md_algo_digest_len(digest_algo));
  size_t used = 0;
  // Each pass yields one digest until `outlen` bytes are filled. For a 32-byte key from SHA-1,
  // pass 0 gives 20 bytes and pass 1, which starts with one zero byte, gives the other 12.
  for (unsigned pass = 0; used < outlen; pass++) {
    if (pass) {
      md_reset(md.get());
      for (unsigned i = 0; i < pass; i++) md_putc(md.get(), 0);
    }
    if (mode == S2K_MODE_SALTED || mode == S2K_MODE_ITERATED) {
      uint64_t total = saltlen + pwlen;
      // A count below one full salt and passphrase is raised to that length, so the whole
      // passphrase always enters the hash.
      if (mode == S2K_MODE_ITERATED && count > total) total = count;
      while (total) {
        // Both pieces are cut to what is left. With an 8-byte salt, a 5-byte passphrase and a
        // count of 20, the writes are 8, 5, 7 and 0 bytes.
        size_t n = total < saltlen ? static_cast<size_t>(total) : saltlen;
        md_write(md.get(), salt, n);
        total -= n;
        n = total < pwlen ? static_cast<size_t>(total) : pwlen;
        md_write(md.get(), pw, n);
        total -= n;
      }
    } else {
      md_write(md.get(), pw, pwlen);
    }
    md_final(md.get());
    size_t n = outlen - used < dlen ? outlen - used : dlen;
    std::memcpy(out + used, md_read(md.get(), digest_algo), n);
    used += n;
  }
  return 0;
}

DEK* dek_from_passphrase(const uint32_t* keyid, int pubkey_algo, int cipher_algo, s2k_params* s2k,
                         int mode, const char*, int* canceled) {
  if (canceled) *canceled = 0;
  check_pool();
  s2k_params simple{};
  if (!s2k) {
    simple.mode = S2K_MODE_SIMPLE;
    simple.hash_algo = static_cast<uint8_t>(default_s2k_digest());
    s2k = &simple;
  }
  // Tested before the queue is emptied below: a queued passphrase needs no request, so none is
  // announced. `s2k` must be set by now, as its mode and digest are reported.
  if (!next_passphrase && status_enabled()) emit_need_passphrase(keyid, pubkey_algo, cipher_algo, s2k);

  char* pw = nullptr;
  if (next_passphrase) {
    pw = next_passphrase;
    // The block moves from the queue to `pw`; left in both places, it would be freed twice.
    next_passphrase = nullptr;
  } else {
    if (keyid && !opt.batch && mode != PASSPHRASE_ASK_NO_HEADER) print_key_header(keyid);
    if (static_passphrase) {
      // A copy, because `pw` ends in the last-used slot and is freed there, while the run's
      // passphrase must serve later requests.
      pw = secure_copy(static_passphrase);
    } else if (opt.batch) {
      log_error(_("can't query passphrase in batch mode\n"));
      pw = secure_copy("");
    } else {
      pw = prompt_get_hidden("passphrase.enter", _("Enter passphrase: "));
      prompt_erase("passphrase.enter");
      if (mode == PASSPHRASE_CREATE && !command_fd_active()) {
        for (int i = 0; i < opt.passphrase_repeat; i++) {
          char* again = prompt_get_hidden("passphrase.repeat", _("Repeat passphrase: "));
          prompt_erase("passphrase.repeat");
          bool same = !std::strcmp(pw, again);
          xfree(again);
          if (!same) {
            // Leaves before the slots are touched, so the last-used passphrase is still that of an
            // earlier request.
            xfree(pw);
            return nullptr;
          }
        }
      }
    }
  }

  if (!*pw) emit_status(STATUS_MISSING_PASSPHRASE);
  DEK* dek = dek_alloc();
  dek->algo = cipher_algo;
  // An empty passphrase in creation mode skips the derivation, and with it the drawing of a salt
  // and count.
  if (!(mode == PASSPHRASE_CREATE && !*pw)) hash_passphrase(dek, pw, s2k, mode == PASSPHRASE_CREATE);
  if (opt.debug & DBG_CIPHER_VALUE) log_secret_length("passphrase", std::strlen(pw));
  // The slot now owns `pw`, so it must not be freed here.
  replace_slot(&last_passphrase, pw);
  return dek;
}

// Returns NULL in batch mode when no run's passphrase is set, unlike dek_from_passphrase, which
// goes on with an empty one; callers must check for it.
char* prompt_passphrase(const char* description, const char* tryagain_text, const char* keyword,
                        const char* prompt, const char*, int* canceled) {
  if (canceled) *canceled = 0;
  check_pool();
  if (description && !opt.batch) {
    char* text = std::strchr(description, '%') ? decode_percent_escapes(description)
                                               : xstrdup(description);
    tty_printf("\n%s\n", text);
    xfree(text);
  }
  char* pw = nullptr;
  if (static_passphrase) {
    pw = secure_copy(static_passphrase);
  } else if (opt.batch) {
    log_error(_("can't query passphrase in batch mode\n"));
  } else {
    if (tryagain_text) tty_printf(_("%s.\n"), tryagain_text);
    if (!keyword) keyword = "passphrase.ask";
    pw = prompt_get_hidden(keyword, prompt ? prompt : _("Enter passphrase: "));
    prompt_erase(keyword);
  }
  if (!pw || !*pw) emit_status(STATUS_MISSING_PASSPHRASE);
  return pw;
}

void store_static_passphrase(const char* text) { replace_slot(&static_passphrase, secure_copy(text)); }

namespace {
// The reading note goes to the console only when there is one: a script
// that gives the passphrase on a descriptor often has none.
bool console_present() {
  // Only a probe: the open fails when the process has no controlling terminal, and the descriptor
  // is closed at once.
  int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty == -1) return false;
  close(tty);
  return true;
}
}  // namespace

void load_passphrase_from_fd(int fd) {
  const bool noisy = !opt.batch && console_present();
  if (noisy) tty_printf("Reading passphrase from file descriptor %d ...", fd);
  size_t size = 200, len = 0;
  char* pw = static_cast<char*>(xmalloc_secure(size));
  for (;;) {
    // Keeps room for one more byte and the final zero: at 199 bytes read, the 200-byte block grows
    // to 300.
    if (size - len < 2) pw = static_cast<char*>(xrealloc(pw, size += 100));
    char c;
    // Reading single bytes leaves whatever follows the line feed in the descriptor for its next
    // reader.
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the passphrase just as the end of input does, and the bytes read so far
    // are kept.
    if (n != 1 || c == '\n') break;
    pw[len++] = c;
  }
  pw[len] = 0;
  // Steps back over the three dots and blanks them.
  if (noisy) tty_printf("\b\b\b   \n");
  replace_slot(&static_passphrase, pw);
}

int static_passphrase_set() {
  check_pool();
  return static_passphrase != nullptr;
}

const char* static_passphrase_text() {
  check_pool();
  return static_passphrase;
}

void store_next_passphrase(const char* text) {
  replace_slot(&next_passphrase, text ? secure_copy(text) : nullptr);
}

char* take_last_passphrase() {
  check_pool();
  char* p = last_passphrase;
  // Emptied because the caller now owns the block; a second call gives NULL until another
  // passphrase has been used or promoted.
  last_passphrase = nullptr;
  return p;
}

void promote_next_passphrase() {
  // Needed before the test below, which would otherwise pass a pointer from a vanished pool on to
  // replace_slot.
  check_pool();
  if (!next_passphrase) return;
  replace_slot(&last_passphrase, next_passphrase);
  next_passphrase = nullptr;
}

void forget_cached_passphrase(const char*) {}

void passphrase_test_reset() {
  replace_slot(&static_passphrase, nullptr);
  replace_slot(&next_passphrase, nullptr);
  replace_slot(&last_passphrase, nullptr);
}

}  // namespace ovk
