/*
 * Serves other code with names, checks, defaults and notices, many of them steered by the global
 * `opt`, whose compliance field compliance_fallback also resets. Text expansion collects its
 * pieces in a size-limited buffer object and hands the finished string to the caller. Sub-option
 * parsing works inside the caller's own buffer: one function cuts off a token, another splits its
 * value, and the parser stores bits and pointers into that buffer. The once-per-run notices each
 * remember in a static flag of their own that they have been shown. Algorithm checks apply an
 * upper bound to the id before they ask the cipher, digest or public-key registry.
 */
#include "frontend/misc.h"

#include <cstdio>
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/md.h"
#include "crypto/mpi/mpicoder.h"
#include "crypto/mpi/mpiutil.h"
#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "frontend/card-services.h"
#include "frontend/services.h"
#include "keymgmt/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey.h"
#include "openpgp/keyid.h"
#include "openpgp/packet.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

// ---- compliance modes ----

namespace {

struct compliance_names {
  const char* option;
  const char* product;
};

// The index is the value of opt.compliance, so entries must stay in the order of the mode numbers.
constexpr compliance_names compliance_table[] = {
    {"--orvik", "Orvik"},        {"--openpgp", "OpenPGP"}, {"--rfc2440", "OpenPGP (older)"},
    {"--rfc1991", "old PGP"},    {"--pgp2", "PGP 2.x"},    {"--pgp6", "PGP 6.x"},
    {"--pgp7", "PGP 7.x"},       {"--pgp8", "PGP 8.x"},
};

const compliance_names* current_compliance() {
  if (opt.compliance < 0 ||
      static_cast<size_t>(opt.compliance) >= sizeof compliance_table / sizeof compliance_table[0])
    return nullptr;
  return &compliance_table[opt.compliance];
}

}  // namespace

const char* compliance_option_name() {
  const compliance_names* c = current_compliance();
  return c ? c->option : "???";
}

void compliance_fallback() {
  // Looked up before the mode is reset to 0, so that the note names the mode being left.
  const compliance_names* c = current_compliance();
  log_info(_("this message may not be usable by %s\n"), c ? c->product : "???");
  opt.compliance = 0;
}

// ---- %-sequence expansion ----

namespace {

// The result of an expansion, refused once it outgrows the limit.
class expansion {
 public:
  ~expansion() { xfree(buf_); }
  bool add(const char* bytes, size_t n) {
    // The extra 1 is room for the closing NUL, so the longest text accepted is PERCENT_EXPAND_MAX
    // - 1 = 8191 bytes. A refused piece leaves the earlier text unchanged.
    if (len_ + n + 1 > PERCENT_EXPAND_MAX) return false;
    if (len_ + n + 1 > cap_) {
      while (cap_ < len_ + n + 1) cap_ += 1024;
      // Capacity grows in steps of 1024: the first short piece allocates 1024 bytes, and a text
      // needing 1025 with its NUL moves to 2048.
      buf_ = static_cast<char*>(xrealloc(buf_, cap_));
    }
    std::memcpy(buf_ + len_, bytes, n);
    len_ += n;
    buf_[len_] = 0;
    return true;
  }
  bool add(const char* text) { return add(text, std::strlen(text)); }
  // Passes ownership to the caller and clears buf_, so the destructor no longer holds the text. On
  // an early return without this call the destructor frees the partial result.
  char* release() {
    // Nothing was added, as for an empty input; adding zero bytes allocates a buffer with just the
    // NUL, so the caller gets an empty string and not the nullptr that means failure.
    if (!buf_) add("", 0);
    char* r = buf_;
    buf_ = nullptr;
    return r;
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

constexpr char NO_FINGERPRINT[] = "0000000000000000000000000000000000000000";

// The fingerprint of whichever key is given, in hexadecimal; zeros without
// one.
bool add_fingerprint(expansion& out, public_key* pk, secret_key* sk) {
  unsigned char fpr[MAX_FINGERPRINT_LEN];
  size_t len = 0;
  if (pk)
    fingerprint_from_public_key(pk, fpr, &len);
  else if (sk)
    fingerprint_from_secret_key(sk, fpr, &len);
  else
    return out.add(NO_FINGERPRINT);
  // Two digits for each byte plus the NUL.
  char hex[2 * MAX_FINGERPRINT_LEN + 1];
  return out.add(bin2hex(fpr, len, hex));
}

// The fingerprint of the primary key of `sk`: its own when it is primary,
// else that of the stored primary key of its main key ID; zeros when there
// is none.
bool add_primary_fingerprint(expansion& out, secret_key* sk) {
  if (sk && sk->primary) return add_fingerprint(out, nullptr, sk);
  // A main key ID of two zero words counts as not known, so no lookup is tried.
  if (!sk || (!sk->primary_keyid[0] && !sk->primary_keyid[1]))
    return add_fingerprint(out, nullptr, nullptr);
  // Starts zeroed because its fields are released below whether or not the lookup succeeds.
  public_key pk{};
  bool found = !getkey_find_pubkey_raw(&pk, sk->primary_keyid);
  bool ok = add_fingerprint(out, found ? &pk : nullptr, nullptr);
  release_public_key_fields(&pk);
  return ok;
}

}  // namespace

// Copies plain runs and replaces each %-sequence in turn. With a public key whose ID ends in
// 0A1B2C3D, "id=%k" gives "id=0A1B2C3D". The first piece that fails ends the expansion, and no
// partial text is returned.
char* percent_expand(const char* text, const expando_args* args) {
  if (!text) return nullptr;
  expando_args none{};
  // An empty set stands in for missing arguments, so the code below can read the fields without
  // testing the pointer again.
  if (!args) args = &none;
  uint32_t pk_keyid[2] = {0, 0};
  uint32_t sk_keyid[2] = {0, 0};
  if (args->sk) keyid_from_secret_key(args->sk, sk_keyid);
  if (args->pk)
    keyid_from_public_key(args->pk, pk_keyid);
  else if (args->sk) {
    // Without a public key %k and %K show the signing key's ID. This covers the key IDs only: %f
    // still gives zeros then.
    pk_keyid[0] = sk_keyid[0];
    pk_keyid[1] = sk_keyid[1];
  }

  expansion out;
  char piece[32];
  for (const char* p = text; *p; p++) {
    if (*p != '%') {
      size_t run = std::strcspn(p, "%");
      if (!out.add(p, run)) return nullptr;
      // One less than the run, because the loop's own p++ takes the last step; otherwise the "%"
      // after the run would be skipped.
      p += run - 1;
      continue;
    }
    // A lone "%" at the end is kept. Stopping here also keeps p from stepping past the NUL.
    if (!p[1]) {
      if (!out.add("%")) return nullptr;
      break;
    }
    p++;
    bool ok = true;
    switch (*p) {
      case '%': ok = out.add("%"); break;
      case 'K':
      case 'k':
      case 'S':
      case 's': {
        const uint32_t* kid = (*p == 'K' || *p == 'k') ? pk_keyid : sk_keyid;
        // Capital letters print both words of the key ID, 16 digits; small ones print the low word
        // only, 8 digits.
        if (*p == 'K' || *p == 'S')
          std::snprintf(piece, sizeof piece, "%08lX%08lX", static_cast<unsigned long>(kid[0]),
                        static_cast<unsigned long>(kid[1]));
        else
          std::snprintf(piece, sizeof piece, "%08lX", static_cast<unsigned long>(kid[1]));
        ok = out.add(piece);
        break;
      }
      case 'f': ok = add_fingerprint(out, args->pk, nullptr); break;
      case 'g': ok = add_fingerprint(out, nullptr, args->sk); break;
      case 'p': ok = add_primary_fingerprint(out, args->sk); break;
      case 'c': {
        // The signature counter of a key on a card, as the card counts it.
        unsigned long counter = 0;
        const secret_key* sk = args->sk;
        // The counter is read only if the secret key's protection mode says that it lives on a
        // card; in other cases, and when the read fails, %c shows 0.
        if (sk && sk->is_protected && sk->protect.s2k.mode == S2K_MODE_DIVERT_TO_CARD) {
          card_info info{};
          if (!card_getattr("SIG-COUNTER", &info)) counter = info.sig_counter;
          card_info_release(&info);
        }
        std::snprintf(piece, sizeof piece, "%lu", counter);
        ok = out.add(piece);
        break;
      }
      case 't':
      case 'T': ok = out.add(image_type_name(args->imagetype, *p == 't' ? 0 : 2)); break;
      case 'v':
        if (!args->validity_info) return nullptr;
        // The field is a single character without a NUL, so the form with a length is needed.
        ok = out.add(&args->validity_info, 1);
        break;
      case 'V':
        if (!args->validity_string) return nullptr;
        ok = out.add(args->validity_string);
        break;
      // From p - 1 on, "%" and the unknown letter are both copied, so "%x" stays "%x".
      default: ok = out.add(p - 1, 2); break;
    }
    if (!ok) return nullptr;
  }
  return out.release();
}

char* decode_percent_escapes(const char* text) {
  size_t n = std::strlen(text);
  // Decoding never lengthens the text, so the input length plus the NUL is enough.
  char* out = static_cast<char*>(xmalloc(n + 1));
  char* q = out;
  for (const char* p = text; *p; p++) {
    // Testing p[1] before p[2] keeps the read inside the string when "%" is the last or last but
    // one character. With "%41+b" the result is "A b"; "%zz" is not a hex pair and is copied as it
    // stands.
    if (*p == '%' && p[1] && p[2]) {
      int byte = hex_pair_to_byte(p + 1);
      if (byte >= 0) {
        *q++ = byte ? static_cast<char>(byte) : static_cast<char>(0xff);
        p += 2;
        continue;
      }
    }
    *q++ = *p == '+' ? ' ' : *p;
  }
  *q = 0;
  return out;
}

// ---- sub-option lists ----

char* next_option_token(char** cursor) {
  char* p = *cursor;
  if (!p) return nullptr;
  while (*p == ' ' || *p == ',') p++;
  if (!*p) {
    *cursor = p;
    return nullptr;
  }
  char* start = p;
  p += std::strcspn(p, " ,=");
  char* q = p;
  bool has_value = false;
  // Looks past the blanks for a "=". If there is none, the token ends at the name and what follows
  // the blanks is the next token.
  while (*q == ' ' || *q == '=') {
    if (*q == '=') has_value = true;
    q++;
  }
  char* end = p;
  if (has_value) {
    if (*q == '"') {
      char* close = std::strchr(q + 1, '"');
      // The closing quote stays in the token for split_option_value to remove; without one the
      // value runs to the end of the list.
      end = close ? close + 1 : q + std::strlen(q);
    } else {
      end = q + std::strcspn(q, " ,");
    }
  }
  // At the end of the text the cursor stays on the NUL, so that the next call returns nullptr
  // instead of reading beyond it.
  if (*end) {
    *end = 0;
    *cursor = end + 1;
  } else {
    *cursor = end;
  }
  return start;
}

char* split_option_value(char* token) {
  char* eq = std::strchr(token, '=');
  if (!eq) return nullptr;
  *eq = 0;
  // Cuts blanks that stood between the name and "=", so "c = x" leaves the name "c".
  token[std::strcspn(token, " ")] = 0;
  char* value = eq + 1;
  while (*value == ' ') value++;
  if (*value == '"') {
    value++;
    char* close = std::strchr(value, '"');
    if (close) *close = 0;
  }
  return value;
}

namespace {

[[noreturn]] void print_suboption_help(const suboption* table) {
  // Kept as int because the "*" in the printf format takes an int; entries without help text do
  // not widen the column.
  int width = 0;
  for (const suboption* e = table; e->name; e++)
    if (e->help && static_cast<int>(std::strlen(e->name)) > width)
      width = static_cast<int>(std::strlen(e->name));
  for (const suboption* e = table; e->name; e++)
    if (e->help)
      std::printf("%s%*s%s\n", e->name, width - static_cast<int>(std::strlen(e->name)) + 2, "",
                  _(e->help));
  cleanup_and_exit(0);
}

}  // namespace

int parse_suboption_list(char* text, uint32_t* bits, const suboption* table, int noisy) {
  if (!text) return 1;
  // Only the whole text "help" in small letters lists the table; this call does not return.
  if (!std::strcmp(text, "help")) print_suboption_help(table);
  char* cursor = text;
  while (char* tok = next_option_token(&cursor)) {
    // The prefix is dropped before the lookup, so table entries carry the positive name, and one
    // that itself begins with "no-" would not be found by that spelling.
    bool negated = !ascii_strncasecmp(tok, "no-", 3);
    if (negated) tok += 3;
    size_t name_len = std::strcspn(tok, " =");
    const suboption* found = nullptr;
    for (const suboption* e = table; e->name; e++) {
      if (ascii_strncasecmp(tok, e->name, name_len)) continue;
      if (!found) {
        found = e;
        // A full-length match ends the search; a shortened name goes on, and a second match makes
        // it ambiguous. With entries "show" and "show-all", "show" works only because it comes
        // first; in the other order it would be refused as ambiguous.
        if (name_len == std::strlen(e->name)) break;
        continue;
      }
      // A shorter name that begins a second entry as well.
      if (noisy) log_error(_("ambiguous option `%s'\n"), tok);
      return 0;
    }
    if (!found) {
      if (noisy) log_error(_("unknown option `%s'\n"), tok);
      return 0;
    }
    if (negated) {
      *bits &= ~found->bit;
      // The negated form clears the value pointer and ignores any text after "=".
      if (found->value) *found->value = nullptr;
    } else {
      *bits |= found->bit;
      char* value = split_option_value(tok);
      // Stores a pointer into `text`, or nullptr without "=", so the caller must keep the buffer
      // for as long as the value is used.
      if (found->value) *found->value = value;
    }
  }
  return 1;
}

// ---- notes and warnings ----

void warn_deprecated_option(const char* file, int line, const char* option,
                            const char* replacement, const char* suboption) {
  if (file) {
    // Option files name their options without the dashes, so the note for a file drops them, while
    // the command-line form keeps them.
    if (!std::strncmp(option, "--", 2)) option += 2;
    if (!std::strncmp(replacement, "--", 2)) replacement += 2;
    log_info(_("%s:%d: deprecated option \"%s\"\n"), file, line, option);
  } else {
    log_info(_("WARNING: \"%s\" is a deprecated option\n"), option);
  }
  log_info(_("please use \"%s%s\" instead\n"), replacement, suboption ? suboption : "");
}

void warn_deprecated_command(const char* option) {
  log_info(_("WARNING: \"%s\" is a deprecated command - do not use it\n"), option);
}

void note_feature_unavailable() {
  static bool shown = false;
  if (shown) return;
  shown = true;
  log_info(_("NOTE: This feature is not available in %s\n"), "Orvik 1.x");
  log_info(_("please see %s for more information\n"), DOC_FEATURES);
}

void note_idea_missing(int force) {
  static bool shown = false;
  if (shown && !force) return;
  // Set on forced calls as well, so a forced note silences later unforced ones.
  shown = true;
  log_info(_("the IDEA cipher plugin is not present\n"));
  log_info(_("please see %s for more information\n"), DOC_IDEA);
}

void warn_deprecated_digest(int force) {
  static bool shown = false;
  if (shown && !force) return;
  shown = true;
  log_info(_("WARNING: digest algorithm %s is deprecated\n"), md_algo_name(DIGEST_ALGO_MD5));
  log_info(_("please see %s for more information\n"), DOC_WEAK_DIGESTS);
}

namespace {

constexpr bool experimental(int algo) { return algo >= 100 && algo <= 110; }

// Keeps a null pointer away from "%s" when the registry has no name for an experimental id.
const char* or_unknown(const char* name) { return name ? name : "?"; }

}  // namespace

void warn_digest_algo(int algo) {
  static bool warned = false;
  if (algo == DIGEST_ALGO_MD5) {
    // Forced, so MD5 is reported at each call and does not use up the one warning for experimental
    // ids.
    warn_deprecated_digest(1);
    return;
  }
  // One flag serves the whole range: after a warning for 105, a later 106 is silent.
  if (warned || !experimental(algo)) return;
  warned = true;
  log_info(_("WARNING: using experimental digest algorithm %s\n"), or_unknown(md_algo_name(algo)));
}

void warn_experimental_cipher(int algo) {
  static bool warned = false;
  if (warned || !experimental(algo)) return;
  warned = true;
  log_info(_("WARNING: using experimental cipher algorithm %s\n"),
           or_unknown(cipher_algo_name(algo)));
}

void warn_pubkey_algo(int algo) {
  static bool warned = false;
  if (algo == PUBKEY_ALGO_ELG) {
    log_info(_("WARNING: Elgamal sign+encrypt keys are deprecated\n"));
    return;
  }
  if (warned || !experimental(algo)) return;
  warned = true;
  log_info(_("WARNING: using experimental public key algorithm %s\n"),
           or_unknown(pubkey_algo_name(algo)));
}

// ---- algorithms ----

unsigned pk_algo_default_usage(int algo) {
  switch (algo) {
    // The bits add up: 15 is sign 1, encrypt 2, certify 4 and authenticate 8; 5 is sign and
    // certify; 13 is the full set without encrypt. An unlisted id gets 0, no use at all.
    case 1: return 15;
    case 2:
    case 16: return 2;
    case 3: return 5;
    case 17: return 13;
    case 20: return opt.compliance == COMPLIANCE_RFC2440 ? 2 : 0;
    default: return 0;
  }
}

// A forced algorithm wins, then the first personal preference, then the passphrase cipher. A first
// entry of PREFTYPE_NONE means an empty list.
int pick_cipher_algo() {
  if (opt.def_cipher_algo) return opt.def_cipher_algo;
  if (opt.personal_cipher_prefs && opt.personal_cipher_prefs[0].type != PREFTYPE_NONE)
    return opt.personal_cipher_prefs[0].value;
  return opt.s2k_cipher_algo;
}

int pick_compress_algo() {
  // Unset is -1 here and not 0 as for ciphers, because 0 is a real choice: uncompressed.
  if (opt.compress_algo != -1) return opt.compress_algo;
  if (opt.personal_compress_prefs && opt.personal_compress_prefs[0].type != PREFTYPE_NONE)
    return opt.personal_compress_prefs[0].value;
  return 1;
}

int compress_algo_test(int algo) {
  return (algo >= 0 && algo <= 2) ? 0 : ERR_UNKNOWN_COMPRESS_ALGORITHM;
}

const char* compress_algo_name(int algo) {
  switch (algo) {
    case 0: return _("Uncompressed");
    case 1: return "ZIP";
    case 2: return "ZLIB";
    default: return nullptr;
  }
}

namespace {

// Whether `name` is one of the "|"-separated words of `list`, without case.
bool is_one_of(const char* list, const char* name) {
  size_t n = std::strlen(name);
  for (const char* p = list; *p;) {
    size_t w = std::strcspn(p, "|");
    // Words are not NUL-terminated, so the lengths are compared first; otherwise "zi" would match
    // "zip".
    if (w == n && !ascii_strncasecmp(p, name, n)) return true;
    p += w;
    if (*p) p++;
  }
  return false;
}

}  // namespace

int compress_algo_from_name(const char* name) {
  if (!name) return -1;
  // TRANSLATORS: the words that stand for no compression, separated by "|".
  if (is_one_of(_("uncompressed|none"), name) || is_one_of("uncompressed|none|z0", name)) return 0;
  if (is_one_of("zip|z1", name)) return 1;
  if (is_one_of("zlib|z2", name)) return 2;
  return -1;
}

int digest_algo_check_bounded(int algo) {
  return algo > 110 ? ERR_UNKNOWN_DIGEST_ALGORITHM : md_check_algo(algo);
}

int pubkey_algo_check_bounded(int algo, unsigned usage) {
  if (algo > 110) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  // Refused before the registry is asked, so its answer for this id matters only in RFC 2440 mode.
  if (algo == PUBKEY_ALGO_ELG && opt.compliance != COMPLIANCE_RFC2440)
    return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  return pubkey_check_algo_usage(algo, static_cast<int>(usage));
}

int cipher_algo_check_bounded(int algo) {
  return algo > 110 ? ERR_UNKNOWN_CIPHER_ALGORITHM : cipher_check_algo(algo);
}

// ---- checksums and numbers ----

uint16_t checksum_u16(unsigned value) {
  // Adds the two low bytes: 0x0102 gives 1 + 2 = 3.
  return static_cast<uint16_t>(((value >> 8) & 0xff) + (value & 0xff));
}

uint16_t checksum_bytes(const void* buffer, size_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(buffer);
  uint16_t sum = 0;
  // The cast wraps the sum modulo 65536 at each step.
  for (size_t i = 0; i < length; i++) sum = static_cast<uint16_t>(sum + p[i]);
  return sum;
}

uint32_t read_be32(const unsigned char* b) {
  // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
  // shifted into the sign bit.
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

uint16_t mpi_checksum(mpi* a) {
  unsigned n = 0;
  xptr<unsigned char> bytes(mpi_to_secure_bytes(a, &n, nullptr));
  // For the value 0x0102 the bit count is 9, giving 9, and the bytes add 1 + 2, so the checksum is
  // 12.
  uint16_t sum = static_cast<uint16_t>(checksum_u16(mpi_bit_length(a)) + checksum_bytes(bytes.get(), n));
  return sum;
}

// ---- mail addresses ----

int mail_chars_invalid(const char* text) {
  bool after_at = false;
  for (const char* p = text; *p; p++) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and miss
    // the test below.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) continue;
    // Only the first "@" is let through here; a second one falls to the character test and fails.
    // Text without any "@" can still pass.
    if (c == '@' && !after_at) {
      after_at = true;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.' || (c == '+' && !after_at);
    if (!ok) return 1;
  }
  return 0;
}

bool mailbox_syntax_ok(const char* text) {
  if (!text || !*text) return false;
  const char* at = std::strchr(text, '@');
  if (!at || at == text || std::strchr(at + 1, '@')) return false;
  size_t len = std::strlen(text);
  // The text is known not to be empty, so len - 1 is a valid index. "a@" and "a@b." fail here,
  // while "a@b" passes, as no dot is required.
  if (text[len - 1] == '@' || text[len - 1] == '.') return false;
  if (std::strstr(text, "..")) return false;
  return !mail_chars_invalid(text);
}

// ---- the run ----

const unsigned char* process_session_id(size_t* length) {
  // Static, so each call returns the same bytes; a marker drawn anew would no longer match control
  // packets written earlier in the run.
  static unsigned char marker[8];
  static bool drawn = false;
  if (!drawn) {
    random_fill_buffer(marker, sizeof marker, RANDOM_LEVEL_WEAK);
    drawn = true;
  }
  if (length) *length = sizeof marker;
  return marker;
}

void protected_file_add(const char*) {}
void protected_file_remove(const char*) {}
int is_protected_filename(const char*) { return 0; }
namespace {
bool protect_fds_for_tests = false;
}  // namespace

// With the test switch on, descriptor 3 gives 1, while 0 to 2, the standard streams, still give 0.
int is_protected_fd(int fd) { return protect_fds_for_tests && fd > 2; }
void misc_test_protect_fds(bool on) { protect_fds_for_tests = on; }

}  // namespace ovk
