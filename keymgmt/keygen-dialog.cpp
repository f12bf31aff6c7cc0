// The questions of key generation; see the header.
#include "keymgmt/keygen-dialog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/md.h"
#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "frontend/misc.h"
#include "frontend/passphrase.h"
#include "frontend/seckey-cert.h"
#include "frontend/services.h"
#include "frontend/status.h"
#include "keymgmt/keygen-sig.h"
#include "keymgmt/keygen.h"
#include "openpgp/free-packet.h"
#include "runtime/convert.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

constexpr unsigned MAX_DSA_BITS = 3072;
constexpr unsigned DEFAULT_KEYSIZE = 2048;
// The last time a packet can carry: validities ending later are refused,
// never wrapped around.
constexpr uint64_t LAST_TIME = 0xFFFFFFFFu;

// The end-of-input answer of the command descriptor (a driver that closed
// it); never taken as a passphrase.
constexpr char END_OF_INPUT[] = "\x04";

// The string-to-key specifier of a new key's protection, in the secure
// pool.
xptr<s2k_params> new_key_s2k() {
  // A digest option of 0 means that none was chosen, and SHA-1 takes its place.
  xptr<s2k_params> s2k(static_cast<s2k_params*>(xmalloc_secure_zeroed(sizeof(s2k_params))));
  s2k->mode = opt.s2k_mode;
  s2k->hash_algo = static_cast<uint8_t>(opt.s2k_digest_algo ? opt.s2k_digest_algo : DIGEST_ALGO_SHA1);
  return s2k;
}

// Gives the next multiple at or above `nbits`: 1000 with 64 is 1063 / 64 = 16, so 1024, while 1024
// stays 1024. The sum could wrap for values close to the 32-bit limit, so ask_key_size tests its
// range before it rounds a typed size.
unsigned round_up(unsigned nbits, unsigned multiple) {
  return (nbits + multiple - 1) / multiple * multiple;
}

unsigned keysize_multiple(int algo) { return algo == PUBKEY_ALGO_DSA ? 64 : 32; }

// `len` digits, at least one, as a 64-bit number capped just past
// LAST_TIME so that no product can wrap; false for anything else.
bool parse_count(const char* text, size_t len, uint64_t* out) {
  // Without this test a lone unit letter, whose length is 0 once the letter is cut off, would pass
  // as the number 0 and so as "does not expire".
  if (!len) return false;
  uint64_t n = 0;
  for (size_t i = 0; i < len; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    // The cap is applied at each digit, so the next step multiplies at most 2^32 by 10. The
    // largest unit, 31536000, is below 2^25, which keeps the product in parse_count_with_unit
    // below 2^57.
    if (n > LAST_TIME) n = LAST_TIME + 1;
  }
  *out = n;
  return true;
}

// The seconds of "N" or "N" and one unit letter; false when malformed.
bool parse_count_with_unit(const char* text, uint64_t* out) {
  size_t len = std::strlen(text);
  // A bare number counts days, so "10" gives 864000 seconds. In "2w" the letter sets the unit to
  // 604800 and is cut off, and the remaining "2" gives 1209600. Months are 30 days and years 365;
  // either case of the letter works.
  uint64_t unit = 86400;
  if (len && (text[len - 1] < '0' || text[len - 1] > '9')) {
    switch (ascii_tolower(text[len - 1])) {
      case 'd': break;
      case 'w': unit = 604800; break;
      case 'm': unit = 2592000; break;
      case 'y': unit = 31536000; break;
      default: return false;
    }
    len--;
  }
  uint64_t n;
  if (!parse_count(text, len, &n)) return false;
  *out = n * unit;
  return true;
}

// The answer belongs to the caller. The prompt is erased once it has been read, so each question
// of the dialogue cleans up after itself.
char* ask_line(const char* keyword, const char* prompt) {
  char* answer = prompt_get_line(keyword, prompt);
  prompt_erase(keyword);
  return answer;
}

// A question whose answer is trimmed.
xptr<char> ask_trimmed(const char* keyword, const char* prompt) {
  char* answer = ask_line(keyword, prompt);
  trim_whitespace(answer);
  return xptr<char>(answer);
}

// Text that is not a number becomes 0, which matches no menu entry, so ask_key_algorithm reports
// it as an invalid selection.
int ask_number(const char* keyword, const char* prompt, int empty_value) {
  xptr<char> answer(ask_line(keyword, prompt));
  return *answer ? std::atoi(answer.get()) : empty_value;
}

}  // namespace

// ---- key type, capabilities and size ----

int ask_key_algorithm(int addmode, int* r_subkey_algo, unsigned* r_usage) {
  // With a local target for callers that pass NULL, as keygen_new_subkey does, the loop can write
  // the subkey algorithm without testing the pointer each time.
  int dummy;
  if (!r_subkey_algo) r_subkey_algo = &dummy;
  tty_printf(_("Please select what kind of key you want:\n"));
  if (!addmode) {
    tty_printf(_("   (%d) RSA and RSA (default)\n"), 1);
    tty_printf(_("   (%d) DSA and Elgamal\n"), 2);
  }
  tty_printf(_("   (%d) DSA (sign only)\n"), 3);
  tty_printf(_("   (%d) RSA (sign only)\n"), 4);
  if (addmode) {
    tty_printf(_("   (%d) Elgamal (encrypt only)\n"), 5);
    tty_printf(_("   (%d) RSA (encrypt only)\n"), 6);
  }
  if (opt.expert) {
    tty_printf(_("   (%d) DSA (set your own capabilities)\n"), 7);
    tty_printf(_("   (%d) RSA (set your own capabilities)\n"), 8);
  }
  for (;;) {
    *r_usage = 0;
    *r_subkey_algo = 0;
    // An empty answer counts as 1, the default of the new-key menu. When a subkey is added, 1 is
    // not on offer and the question comes again.
    int choice = ask_number("keygen.algo", _("Your selection? "), 1);
    switch (choice) {
      case 1:
        // Leaving the switch leads to the "Invalid selection" message and another round. Entries
        // that were not printed, such as 1 and 2 for a subkey or 7 and 8 without expert mode, are
        // turned down the same way as unknown numbers.
        if (addmode) break;
        *r_subkey_algo = PUBKEY_ALGO_RSA;
        return PUBKEY_ALGO_RSA;
      case 2:
        if (addmode) break;
        *r_subkey_algo = PUBKEY_ALGO_ELG_E;
        // The two pairs leave the usage at 0, because keygen_run gives the primary "sign" and the
        // subkey "encrypt" by itself whenever a subkey algorithm comes back.
        return PUBKEY_ALGO_DSA;
      case 3: *r_usage = PUBKEY_USAGE_SIGN; return PUBKEY_ALGO_DSA;
      case 4: *r_usage = PUBKEY_USAGE_SIGN; return PUBKEY_ALGO_RSA;
      case 5:
        if (!addmode) break;
        *r_usage = PUBKEY_USAGE_ENCRYPT;
        return PUBKEY_ALGO_ELG_E;
      case 6:
        if (!addmode) break;
        *r_usage = PUBKEY_USAGE_ENCRYPT;
        return PUBKEY_ALGO_RSA;
      case 7:
      case 8:
        if (!opt.expert) break;
        {
          int algo = choice == 7 ? PUBKEY_ALGO_DSA : PUBKEY_ALGO_RSA;
          *r_usage = ask_key_capabilities(algo, addmode);
          return algo;
        }
      default: break;
    }
    tty_printf(_("Invalid selection.\n"));
  }
}

void print_key_flags(unsigned usage) {
  if (usage & PUBKEY_USAGE_SIGN) tty_printf("%s ", _("Sign"));
  if (usage & PUBKEY_USAGE_CERT) tty_printf("%s ", _("Certify"));
  if (usage & PUBKEY_USAGE_ENCRYPT) tty_printf("%s ", _("Encrypt"));
  if (usage & PUBKEY_USAGE_AUTH) tty_printf("%s ", _("Authenticate"));
}

unsigned ask_key_capabilities(int algo, int subkey) {
  // Upper and lower case of sign, encrypt, authenticate and finished.
  const char* letters = _("SsEeAaQq");
  // The code below indexes the string up to 7, so a translation of any other length cannot be
  // used. The replacement keeps the pair layout with equal halves: 1 toggles sign, 2 encrypt, 3
  // authenticate and 0 finishes.
  if (std::strlen(letters) != 8) {
    tty_printf(_("NOTE: Bad translation at %s:%d. Please report.\n"), "keygen-dialog.cpp",
               __LINE__);
    letters = "11223300";
  }
  // `possible` is the limit of what can be switched on and `current` the running choice.
  // Certifying is taken away from subkeys, and authentication starts switched off even where the
  // algorithm allows it.
  unsigned possible = pk_algo_default_usage(algo);
  if (subkey) possible &= ~static_cast<unsigned>(PUBKEY_USAGE_CERT);
  unsigned current = possible & ~static_cast<unsigned>(PUBKEY_USAGE_AUTH);
  struct toggle {
    unsigned bit;
    const char* text;
  };
  const toggle toggles[] = {
      {PUBKEY_USAGE_SIGN, N_("   (%c) Toggle the sign capability\n")},
      {PUBKEY_USAGE_ENCRYPT, N_("   (%c) Toggle the encrypt capability\n")},
      {PUBKEY_USAGE_AUTH, N_("   (%c) Toggle the authenticate capability\n")},
  };
  for (;;) {
    tty_printf("\n");
    tty_printf(_("Possible actions for a %s key: "), pubkey_algo_name(algo));
    print_key_flags(possible);
    tty_printf("\n");
    tty_printf(_("Current allowed actions: "));
    print_key_flags(current);
    tty_printf("\n\n");
    // Each capability owns two neighbouring letters: entry i is shown with letters[2 * i] and also
    // accepts letters[2 * i + 1]. Capabilities the algorithm lacks are not listed, and their
    // letters are refused below.
    for (int i = 0; i < 3; i++)
      if (possible & toggles[i].bit) tty_printf(_(toggles[i].text), letters[2 * i]);
    tty_printf(_("   (%c) Finished\n"), letters[6]);
    tty_printf("\n");

    xptr<char> answer(ask_line("keygen.flags", _("Your selection? ")));
    const char* a = answer.get();
    // An empty line finishes as well. The result can be 0 when everything was switched off;
    // usage_text then yields an empty string and keygen_run leaves the usage out.
    if (!*a || (!a[1] && (*a == letters[6] || *a == letters[7]))) return current;
    bool toggled = false;
    if (!a[1])
      for (int i = 0; i < 3; i++)
        if ((possible & toggles[i].bit) && (*a == letters[2 * i] || *a == letters[2 * i + 1])) {
          // The same letter switches the bit on and off again. Since it was tested against
          // `possible`, `current` stays a subset of it.
          current ^= toggles[i].bit;
          toggled = true;
        }
    if (!toggled) tty_printf(_("Invalid selection.\n"));
  }
}

unsigned ask_key_size(int algo, unsigned primary_keysize) {
  unsigned min = 1024, max = KEYGEN_MAX_BITS;
  // Expert mode lowers the minimum to 512 for the algorithms other than RSA; RSA stays at 1024.
  if (algo != PUBKEY_ALGO_RSA && opt.expert) min = 512;
  if (algo == PUBKEY_ALGO_DSA) max = MAX_DSA_BITS;
  const char* name = pubkey_algo_name(algo);

  // Without expert mode a subkey follows its primary key and no question is asked. A primary of
  // 4096 bits gives an RSA or Elgamal subkey 4096, a DSA subkey 3072.
  if (primary_keysize && !opt.expert) {
    unsigned nbits = primary_keysize;
    if (algo == PUBKEY_ALGO_DSA && nbits > MAX_DSA_BITS) nbits = MAX_DSA_BITS;
    return round_up(nbits, keysize_multiple(algo));
  }

  tty_printf(_("%s keys may be between %u and %u bits long.\n"), name, min, max);
  xptr<char> prompt(primary_keysize
                        ? xasprintf(_("What keysize do you want for the subkey? (%u) "), DEFAULT_KEYSIZE)
                        : xasprintf(_("What keysize do you want? (%u) "), DEFAULT_KEYSIZE));
  unsigned nbits;
  for (;;) {
    xptr<char> answer(ask_line("keygen.size", prompt.get()));
    if (!*answer) {
      nbits = DEFAULT_KEYSIZE;
    } else {
      // Negative and huge answers fall outside the range as they are.
      errno = 0;
      // Digits are read up to the first other character, so "2048 bits" gives 2048. A word gives
      // 0, which lies below the minimum and brings the question back.
      long n = std::strtol(answer.get(), nullptr, 10);
      nbits = errno == ERANGE || n < 0 || n > static_cast<long>(0xFFFFFFFFu) ? 0xFFFFFFFFu
                                                                            : static_cast<unsigned>(n);
    }
    if (nbits >= min && nbits <= max) break;
    tty_printf(_("%s keysizes must be in the range %u-%u\n"), name, min, max);
  }
  tty_printf(_("Requested keysize is %u bits\n"), nbits);
  // Rounding comes after the range test. An RSA answer of 1025 becomes 1056, the next multiple of
  // 32, and for DSA the upper limit of 3072 is itself a multiple of 64, so rounding cannot pass
  // it.
  unsigned rounded = round_up(nbits, keysize_multiple(algo));
  if (rounded != nbits) tty_printf(_("rounded up to %u bits\n"), rounded);
  return rounded;
}

// ---- validity ----

uint32_t expire_string_to_seconds(uint32_t timestamp, const char* text) {
  // No text and an empty text both mean no expiry, which is how an empty answer to the key
  // question comes to stand for its shown default of 0.
  if (!text || !*text) return 0;
  uint64_t seconds;
  // The forms are tried in a fixed order: "seconds=N", then a date, then a count with an optional
  // unit. Text that parse_date_string accepts is therefore not looked at as a count.
  if (!std::strncmp(text, "seconds=", 8)) {
    if (!parse_count(text + 8, std::strlen(text + 8), &seconds)) return EXPIRE_INVALID;
  } else if (uint32_t date = parse_date_string(text)) {
    // A date has to lie after the start. An equal one would give an interval of 0, which the
    // callers read as "does not expire", the opposite of what was typed.
    if (date <= timestamp) return EXPIRE_INVALID;
    seconds = date - timestamp;
  } else if (!parse_count_with_unit(text, &seconds)) {
    return EXPIRE_INVALID;
  }
  // The sum is made in 64 bits, so it cannot wrap before the test. From 1700000000 there are
  // 2594967295 seconds left: "82y" is 2585952000 and passes, "83y" is 2617488000 and is refused.
  if (timestamp + seconds > LAST_TIME) return EXPIRE_INVALID;
  return static_cast<uint32_t>(seconds);
}

uint32_t ask_expire_interval(uint32_t timestamp, int object, const char* def_expire) {
  // Object 0 is a key and takes no default; object 1 is a signature and needs one, since its
  // prompt shows it and an empty answer uses it. Any other object is a caller's error.
  bool misuse = object == 0 ? def_expire != nullptr : object != 1 || !def_expire;
  if (misuse) log_bug_here("object 0 without, object 1 with a default");
  if (object == 0)
    tty_printf(_("Please specify how long the key should be valid.\n"
                 "         0 = key does not expire\n"
                 "      <n>  = key expires in n days\n"
                 "      <n>w = key expires in n weeks\n"
                 "      <n>m = key expires in n months\n"
                 "      <n>y = key expires in n years\n"));
  else
    tty_printf(_("Please specify how long the signature should be valid.\n"
                 "         0 = signature does not expire\n"
                 "      <n>  = signature expires in n days\n"
                 "      <n>w = signature expires in n weeks\n"
                 "      <n>m = signature expires in n months\n"
                 "      <n>y = signature expires in n years\n"));
  xptr<char> prompt(object == 0 ? xstrdup(_("Key is valid for? (0) "))
                                : xasprintf(_("Signature is valid for? (%s) "), def_expire));
  const char* keyword = object == 0 ? "keygen.valid" : "siggen.valid";
  for (;;) {
    xptr<char> answer(ask_trimmed(keyword, prompt.get()));
    // The default goes through the same parser as a typed answer, so it may have any form
    // expire_string_to_seconds knows.
    if (object == 1 && !*answer) answer.reset(xstrdup(def_expire));
    uint32_t interval = expire_string_to_seconds(timestamp, answer.get());
    if (interval == EXPIRE_INVALID) {
      tty_printf(_("invalid value\n"));
      continue;
    }
    if (!interval) {
      tty_printf(object == 0 ? _("Key does not expire at all\n")
                             : _("Signature does not expire at all\n"));
    } else {
      // expire_string_to_seconds keeps the sum within 32 bits.
      uint32_t end = timestamp + interval;
      tty_printf(object == 0 ? _("Key expires at %s\n") : _("Signature expires at %s\n"),
                 local_time_string(end));
      // End times from 2^31 seconds on turn negative as a signed 32-bit number. That point lies in
      // 2038, hence the note; the unsigned value itself is still right.
      if (static_cast<int32_t>(end) < 0)
        tty_printf(_("Your system can't display dates beyond 2038.\n"
                     "However, it will be correctly handled up to 2106.\n"));
    }
    // A driver on the command descriptor is taken at its word. At the console, a "no" starts over
    // with the validity question.
    if (command_fd_active() || prompt_yes_no("keygen.valid.okay", _("Is this correct? (y/N) ")))
      return interval;
  }
}

// ---- user ID ----

namespace {

// Any byte above 127 means the text goes beyond ASCII, so the dialogue shows which character set
// it will be converted from.
bool has_high_bit(const char* s) {
  for (; *s; s++)
    if (static_cast<unsigned char>(*s) & 0x80) return true;
  return false;
}

xptr<char> ask_real_name() {
  for (;;) {
    xptr<char> name(ask_trimmed("keygen.name", _("Real name: ")));
    // The freeform option lifts every rule below, the minimum length included.
    if (opt.allow_freeform_uid) return name;
    if (std::strpbrk(name.get(), "<>"))
      tty_printf(_("Invalid character in name\n"));
    else if (*name.get() >= '0' && *name.get() <= '9')
      tty_printf(_("Name may not start with a digit\n"));
    else if (std::strlen(name.get()) < 5)
      tty_printf(_("Name must be at least 5 characters long\n"));
    else
      return name;
  }
}

xptr<char> ask_email() {
  for (;;) {
    xptr<char> mail(ask_trimmed("keygen.email", _("Email address: ")));
    // An empty address is accepted, since this part is optional. The '@' test in ask_user_id later
    // catches an address that was typed into another field instead.
    if (!*mail || opt.allow_freeform_uid || mailbox_syntax_ok(mail.get())) return mail;
    tty_printf(_("Not a valid email address\n"));
  }
}

xptr<char> ask_comment() {
  for (;;) {
    xptr<char> comment(ask_trimmed("keygen.comment", _("Comment: ")));
    // The comment is put between round brackets in the user ID, so brackets inside it would blur
    // where it ends. Unlike the checks on name and address, this one also holds with the freeform
    // option.
    if (!*comment || !std::strpbrk(comment.get(), "()")) return comment;
    tty_printf(_("Invalid character in comment\n"));
  }
}

xptr<char> build_user_id(const char* name, const char* comment, const char* mail) {
  // Each step formats a new string from the old one before reset() frees the old. Empty parts are
  // left out along with their brackets, so a name and an address alone give "name <address>".
  xptr<char> uid(xstrdup(name));
  if (*comment) uid.reset(xasprintf("%s (%s)", uid.get(), comment));
  if (*mail) uid.reset(xasprintf("%s <%s>", uid.get(), mail));
  // Keys made from a fast, predictable pool must say so where users look.
  if (random_set_quick_mode(-1)) uid.reset(xasprintf("%s (INSECURE!)", uid.get()));
  return uid;
}

}  // namespace

char* ask_user_id(int addmode) {
  // Upper and lower case of name, comment, email, okay and quit.
  const char* letters = _("NnCcEeOoQq");
  // The answers below are compared with fixed positions up to 9, so a translation of another
  // length ends here as an internal error; ask_key_capabilities falls back to digits instead.
  if (std::strlen(letters) != 10) log_bug_here("strlen(letters) == 10");
  if (!addmode)
    tty_printf(_("\nA user ID names the holder of the key. It is made of a Real Name, an\n"
                 "optional Comment and an Email Address, in this form:\n"
                 "    \"Ada Lovelace (analyst) <ada@example.org>\"\n\n"));
  // These outlive a round of the loop, and a field is asked for only while its pointer is NULL.
  // Clearing one of them is how the menu below requests just that field again.
  xptr<char> name, mail, comment;
  for (;;) {
    if (!name) name = ask_real_name();
    if (!mail) mail = ask_email();
    if (!comment) comment = ask_comment();
    xptr<char> uid = build_user_id(name.get(), comment.get(), mail.get());
    if (has_high_bit(uid.get()))
      tty_printf(_("You are using the `%s' character set.\n"), native_charset_name());
    tty_printf(_("You selected this USER-ID:\n    \"%s\"\n\n"), uid.get());

    bool fail = false;
    // An '@' in the name or comment counts as a misplaced address only while the address field is
    // empty. The error does not clear any field; the user chooses which one to type again.
    if (!*mail && !opt.allow_freeform_uid &&
        (std::strchr(name.get(), '@') || std::strchr(comment.get(), '@'))) {
      fail = true;
      tty_printf(_("Please don't put the email address into the real name or the comment\n"));
    }

    for (;;) {
      xptr<char> answer;
      if (command_fd_active()) {
        // A driver is not shown the menu: a good user ID is accepted with "o", and one with the
        // error above is given up with "q" instead of being asked for again.
        answer.reset(xstrdup(fail ? "q" : "o"));
      } else {
        answer = ask_trimmed("keygen.userid.cmd",
                             fail ? _("Change (N)ame, (C)omment, (E)mail or (Q)uit? ")
                                  : _("Change (N)ame, (C)omment, (E)mail or (O)kay/(Q)uit? "));
      }
      const char* a = answer.get();
      if (!*a || a[1]) continue;
      if (*a == letters[0] || *a == letters[1]) {
        name.reset();
      } else if (*a == letters[2] || *a == letters[3]) {
        comment.reset();
      } else if (*a == letters[4] || *a == letters[5]) {
        mail.reset();
      } else if (*a == letters[6] || *a == letters[7]) {
        // While the error stands, "okay" is refused and the inner loop repeats its question;
        // changing a field or quitting are the ways out.
        if (fail) {
          tty_printf(_("Please correct the error first\n"));
          continue;
        }
        // The fields were typed in the native character set and a user ID is stored as UTF-8, so
        // the text is converted as the last step. The caller frees the result; NULL means the user
        // quit.
        return native_to_utf8(uid.get());
      } else if (*a == letters[8] || *a == letters[9]) {
        return nullptr;
      } else {
        continue;
      }
      // Reached after a field was cleared: the outer loop asks for it and builds and tests the
      // whole user ID anew.
      break;
    }
  }
}

user_id* keygen_new_user_id() {
  xptr<char> text(ask_user_id(1));
  if (!text) return nullptr;
  return keygen_user_id_from_text(text.get());
}

// ---- passphrase ----

DEK* ask_passphrase_for_new_key(s2k_params** ret_s2k) {
  *ret_s2k = nullptr;
  tty_printf(_("You need a Passphrase to protect your secret key.\n\n"));
  xptr<s2k_params> s2k = new_key_s2k();
  const char* tryagain = nullptr;
  for (;;) {
    // Without a DEK the two entries did not match. `tryagain` then carries the reason into the
    // next round, and the same specifier is used again.
    dek_ptr dek(dek_from_passphrase(nullptr, 0, opt.s2k_cipher_algo, s2k.get(), PASSPHRASE_CREATE,
                                    tryagain, nullptr));
    if (!dek) {
      tryagain = _("passphrase not correctly repeated; try again");
      tty_printf(_("%s.\n"), tryagain);
      continue;
    }
    // The passphrase stays with the DEK only.
    xptr<char> typed(take_last_passphrase());
    if (command_fd_active() && typed && !std::strcmp(typed.get(), END_OF_INPUT)) continue;
    // A key length of 0 stands for an empty passphrase. Refusing to go without one leads back to
    // the passphrase question, not out of the function.
    if (!dek->keylen) {
      // An unprotected secret key is a choice to confirm, unless the run's
      // passphrase was given empty on purpose.
      if (!static_passphrase_set() &&
          !prompt_yes_no("keygen.passphrase.empty.okay",
                         _("Store the secret key without a passphrase? (y/N) ")))
        continue;
      tty_printf(_("You don't want a passphrase - this is probably a *bad* idea!\n"
                   "I will do it anyway.  You can change your passphrase at any time,\n"
                   "using this program with the option \"--edit-key\".\n\n"));
      // NULL tells the callers to leave the key unprotected, and *ret_s2k is still NULL then. The
      // DEK and the specifier made here are freed by their owners on the way out.
      return nullptr;
    }
    *ret_s2k = s2k.release();
    return dek.release();
  }
}

// ---- the command and the key editor's new subkey ----

namespace {

// The parameter list the dialogue fills, newest entry first.
struct dialogue_params {
  // An add puts its entry in front and so changes the head. The methods therefore release the
  // list, let the call update a plain pointer and take the new head back; keeping ownership
  // meanwhile would leave `list` on an entry that is no longer the first.
  keygen_param_ptr list;
  void add(int key, const char* value) {
    keygen_param* head = list.release();
    keygen_param_add(&head, key, value, 0);
    list.reset(head);
  }
  void add_number(int key, uint32_t number) {
    // The entry is made with an empty text and then gets its number. This depends on add() leaving
    // the new entry at the head, where `list` points.
    add(key, "");
    list->u.number = number;
  }
  void add_decimal(int key, unsigned number) {
    char text[16];
    std::snprintf(text, sizeof text, "%u", number);
    add(key, text);
  }
  // Both objects go over as plain pointers and the caller does not free them afterwards, so they
  // must not be owned elsewhere at the time of the call.
  void add_protection(DEK* dek, s2k_params* s2k) {
    keygen_param* head = list.release();
    keygen_param_add_dek(&head, dek);
    keygen_param_add_s2k(&head, s2k);
    list.reset(head);
  }
};

// The Key-Usage text of usage bits; empty when none of sign, encrypt and
// authenticate is set.
void usage_text(unsigned use, char* out, size_t size) {
  // The longest result, "sign encrypt auth", is 17 characters, well within the 32 bytes keygen_run
  // provides. A blank stays behind when the last word is missing, as in "sign ". The certify bit
  // has no word here.
  std::snprintf(out, size, "%s%s%s", (use & PUBKEY_USAGE_SIGN) ? "sign " : "",
                (use & PUBKEY_USAGE_ENCRYPT) ? "encrypt " : "", (use & PUBKEY_USAGE_AUTH) ? "auth" : "");
}

}  // namespace

namespace {

// The questions both dialogues share (validity, user ID and, for keys
// made in software, the passphrase), then the key generation. A card's
// off-card backup asks its own passphrase.
void ask_rest_and_create(dialogue_params* para, int card) {
  uint32_t interval =
      ask_expire_interval(param_get_u32(para->list.get(), PARA_CREATION_TIME), 0, nullptr);
  // One answer serves both: the primary key and its subkey get the same interval.
  para->add_number(PARA_KEY_EXPIRE, interval);
  para->add_number(PARA_SUBKEY_EXPIRE, interval);

  xptr<char> uid(ask_user_id(0));
  // The user ID comes before the passphrase and the generation, so quitting here costs no key
  // material, and the list is freed by its owner in the caller.
  if (!uid) {
    log_error(_("Key generation canceled.\n"));
    return;
  }
  para->add(PARA_USER_ID, uid.get());

  s2k_params* s2k;
  // When the user declines a passphrase nothing is added, and the missing entries are what marks
  // the keys as unprotected.
  if (!card)
    if (DEK* dek = ask_passphrase_for_new_key(&s2k)) para->add_protection(dek, s2k);

  keygen_output outctrl{};
  (void)keygen_check_param_block(para->list.get(), "[internal]", &outctrl, card);  // reports itself
  // The output is closed whether or not the generation succeeded, which is why its result is not
  // needed here.
  keygen_output_close(&outctrl);
}

// The card dialogue: three RSA keys on the card, the encryption key made
// in software and backed up to `backup_dir` when one is given.
void keygen_run_card(const char* card_serialno, const char* backup_dir) {
  dialogue_params para;
  // The entries fix what the ordinary dialogue asks for: signing, encryption and authentication
  // keys of one algorithm. No key length is asked for or added.
  para.add(PARA_SERIALNO, card_serialno);
  para.add(PARA_KEY_TYPE, "1");
  para.add(PARA_KEY_USAGE, "sign");
  para.add(PARA_SUBKEY_TYPE, "1");
  para.add(PARA_SUBKEY_USAGE, "encrypt");
  para.add(PARA_AUTHKEY_TYPE, "1");
  if (backup_dir) para.add(PARA_BACKUP_DIR, backup_dir);

  ask_rest_and_create(&para, 1);
}

}  // namespace

void keygen_run(const char* fname, const char* card_serialno, const char* backup_dir) {
  // The card dialogue needs answers, so it is refused in batch mode before the parameter file gets
  // its turn. Batch mode without a card takes everything from `fname`, which the interactive paths
  // do not use.
  if (opt.batch && card_serialno) {
    log_error(_("can't do this in batch mode\n"));
    return;
  }
  if (opt.batch) {
    keygen_read_param_file(fname);
    return;
  }
  if (card_serialno) {
    keygen_run_card(card_serialno, backup_dir);
    return;
  }

  dialogue_params para;
  int subkey_algo;
  unsigned use;
  int algo = ask_key_algorithm(0, &subkey_algo, &use);
  para.add_decimal(PARA_KEY_TYPE, static_cast<unsigned>(algo));
  // A subkey algorithm other than 0 means one of the two pairs was chosen. The primary's size is
  // asked first because it is passed on: without expert mode, DSA with 3072 bits gives an Elgamal
  // subkey of 3072 without a second question.
  if (subkey_algo) {
    unsigned nbits = ask_key_size(algo, 0);
    para.add_decimal(PARA_KEY_LENGTH, nbits);
    para.add(PARA_KEY_USAGE, "sign");
    para.add_decimal(PARA_SUBKEY_TYPE, static_cast<unsigned>(subkey_algo));
    para.add(PARA_SUBKEY_USAGE, "encrypt");
    para.add_decimal(PARA_SUBKEY_LENGTH, ask_key_size(subkey_algo, nbits));
  } else {
    // Every capability switched off: the algorithm's default usage.
    char text[32];
    usage_text(use, text, sizeof text);
    if (*text) para.add(PARA_KEY_USAGE, text);
    para.add_decimal(PARA_KEY_LENGTH, ask_key_size(algo, 0));
  }

  ask_rest_and_create(&para, 0);
}

// The result is 0 to go on, -1 when the reason was already given and the caller should stop
// quietly, or an error code the caller logs. Each test runs only while `rc` is 0, so the first
// failure is the one reported. On success `pri_sk` may have been unlocked in place, so callers
// pass a copy.
int keygen_check_subkey_primary(secret_key* pri_sk, uint32_t now, xptr<char>* passphrase,
                                bool* on_card) {
  int rc = 0;
  // A subkey dated `now` would be older than its primary key. The user is told in any case; only
  // the option to ignore time conflicts lets the command go on.
  if (pri_sk->created > now) {
    unsigned long d = pri_sk->created - now;
    log_info(d == 1 ? _("key has been created %lu second in future (time warp or clock problem)\n")
                    : _("key has been created %lu seconds in future (time warp or clock problem)\n"),
             d);
    if (!opt.ignore_time_conflict) rc = ERR_TIMESTAMP_CONFLICT;
  }
  if (!rc && pri_sk->version < 4) {
    log_info(_("NOTE: creating subkeys for v3 keys is not OpenPGP compliant\n"));
    return -1;
  }
  // This has to come before the switch, whose default case would try to unlock secret integers
  // that are not there.
  if (!rc && pri_sk->is_protected && pri_sk->protect.s2k.mode == 1001) {
    tty_printf(_("Secret parts of primary key are not available.\n"));
    rc = ERR_SECRET_KEY_NOT_AVAILABLE;
  }
  if (!rc) {
    switch (secret_key_protection(pri_sk)) {
      case -1: rc = ERR_UNKNOWN_PUBKEY_ALGORITHM; break;
      case -2:
        tty_printf(_("Secret parts of primary key are stored on-card.\n"));
        *on_card = true;
        break;
      case 0: tty_printf(_("This key is not protected.\n")); break;
      default:
        tty_printf(_("Key is protected.\n"));
        rc = unlock_secret_key(pri_sk, 0);
        // The passphrase that opened the primary is handed to the caller, so that the new subkey
        // can share it without another question. For an unprotected key or one on a card it stays
        // empty.
        if (!rc) passphrase->reset(take_last_passphrase());
        break;
    }
  }
  return rc;
}

int keygen_new_subkey(key_node* pub_keyblock, key_node* sec_keyblock) {
  key_node* node = key_node_find(sec_keyblock, PKT_SECRET_KEY);
  if (!node) {
    log_error(_("Oops; secret key not found anymore!\n"));
    return 0;
  }
  // The copy may be unlocked below; the node in the editor's block keeps its protected form.
  secret_key_ptr pri_sk(copy_secret_key(nullptr, node->pkt->pkt.secret_key));
  secret_key_ptr sub_sk;
  xptr<char> passphrase;
  dek_ptr dek;
  xptr<s2k_params> s2k;
  uint32_t now = current_time();
  int rc = 0;
  // The stored passphrase serves this one key only.
  struct forget_passphrase {
    ~forget_passphrase() {
      store_next_passphrase(nullptr);
      xfree(take_last_passphrase());
    }
  } forget;

  // Filled from the check's `on_card`: with the primary on a card no passphrase was typed that the
  // subkey could share, so a new one has to be asked for.
  bool ask_new_passphrase = false;
  rc = keygen_check_subkey_primary(pri_sk.get(), now, &passphrase, &ask_new_passphrase);
  if (rc < 0) return 0;
  if (rc) {
    log_error(_("Key generation failed: %s\n"), error_code_text(rc));
    return 0;
  }

  unsigned use;
  int algo = ask_key_algorithm(1, nullptr, &use);
  if (!algo) log_bug_here("algo");
  // The 0 stands for "no primary size", so the size is asked even without expert mode, unlike in
  // keygen_run, where the subkey follows the primary.
  unsigned nbits = ask_key_size(algo, 0);
  uint32_t interval = ask_expire_interval(now, 0, nullptr);
  if (!command_fd_active() && !prompt_yes_no("keygen.sub.okay", _("Really create? (y/N) ")))
    return 0;

  // There are three cases. With the primary on a card a new passphrase is asked for, which may be
  // declined; with an unlocked primary its passphrase is used again; with an unprotected primary
  // both branches are skipped, `dek` stays NULL and the subkey is unprotected too.
  if (ask_new_passphrase) {
    s2k_params* fresh;
    dek.reset(ask_passphrase_for_new_key(&fresh));
    s2k.reset(fresh);
  } else if (passphrase) {
    s2k = new_key_s2k();
    // The passphrase is stored before the key is derived, so the derivation can pick it up instead
    // of asking. The specifier is a fresh one, not the primary's.
    store_next_passphrase(passphrase.get());
    dek.reset(dek_from_passphrase(nullptr, 0, opt.s2k_cipher_algo, s2k.get(), PASSPHRASE_CREATE,
                                  nullptr, nullptr));
  }

  secret_key* made = nullptr;
  rc = do_create(algo, nbits, pub_keyblock, sec_keyblock, dek.get(), s2k.get(), &made, now,
                 interval, 1);
  // The owner takes whatever was made before `rc` is tested, so a key delivered along with an
  // error is freed as well. Unlike the card's stub, this key is a separate object that the
  // function releases itself.
  sub_sk.reset(made);
  // The subkey and both bindings carry the same `now`. Each block gets its own signature, made
  // over the public block, and the second is not tried when the first fails.
  if (!rc) rc = write_keybinding(pub_keyblock, pub_keyblock, pri_sk.get(), sub_sk.get(), use, now);
  if (!rc) rc = write_keybinding(sec_keyblock, pub_keyblock, pri_sk.get(), sub_sk.get(), use, now);
  if (rc) {
    log_error(_("Key generation failed: %s\n"), error_code_text(rc));
    return 0;
  }
  emit_status_text(STATUS_KEY_CREATED, "S");
  return 1;
}

}  // namespace ovk
