// The key-generation parameter list: its entries, the parameter file
// reader and the checks every list passes before a key is made.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "crypto/md.h"
#include "crypto/pubkey.h"
#include "frontend/misc.h"
#include "frontend/passphrase.h"
#include "frontend/services.h"
#include "keymgmt/keygen-dialog.h"
#include "keymgmt/keygen.h"
#include "keymgmt/prefs.h"
#include "keymgmt/services.h"
#include "openpgp/armor.h"
#include "platform/platform.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

// The text shares one allocation with its entry, n + 1 bytes after the struct size covering it and
// its final zero, so a single xfree releases both. The zeroed memory leaves `next` and `u` empty
// until the caller sets them.
keygen_param* new_entry(int key, const char* value, int lnr) {
  size_t n = std::strlen(value);
  size_t size = sizeof(keygen_param) + n + 1;
  // The passphrase text never leaves the secure pool.
  auto* r = static_cast<keygen_param*>(key == PARA_PASSPHRASE ? xmalloc_secure_zeroed(size)
                                                              : xmalloc_zeroed(size));
  r->lnr = lnr;
  r->key = key;
  std::memcpy(r->value, value, n + 1);
  return r;
}

// Entries the checks add go behind the head, which stays the caller's;
// lookups do not depend on the position since no key is in a list twice.
keygen_param* link_behind(keygen_param* list, keygen_param* r) {
  r->next = list->next;
  list->next = r;
  return r;
}

void add_number(keygen_param* list, int key, uint32_t number, int lnr) {
  link_behind(list, new_entry(key, "", lnr))->u.number = number;
}

}  // namespace

// The list owns the DEK and S2K its entries point to, so a caller that added them must not free
// them itself. A null list is accepted and does nothing.
void release_parameter_list(keygen_param* list) {
  while (list) {
    keygen_param* next = list->next;
    if (list->key == PARA_PASSPHRASE_DEK) xfree(list->u.dek);
    if (list->key == PARA_PASSPHRASE_S2K) xfree(list->u.s2k);
    // Wiped here while the text can still be measured; afterwards the entry is freed like the
    // others.
    if (list->key == PARA_PASSPHRASE) wipememory(list->value, std::strlen(list->value));
    xfree(list);
    list = next;
  }
}

// New entries go to the front, so the caller's head pointer changes with each call. A null value
// is stored as an empty text, and `value` is therefore never null in an entry.
void keygen_param_add(keygen_param** list, int key, const char* value, int lnr) {
  keygen_param* r = new_entry(key, value ? value : "", lnr);
  r->next = *list;
  *list = r;
}

// Takes ownership of `dek`: release_parameter_list frees it together with the entry.
void keygen_param_add_dek(keygen_param** list, DEK* dek) {
  keygen_param* r = new_entry(PARA_PASSPHRASE_DEK, "", 0);
  r->u.dek = dek;
  r->next = *list;
  *list = r;
}

void keygen_param_add_s2k(keygen_param** list, s2k_params* s2k) {
  keygen_param* r = new_entry(PARA_PASSPHRASE_S2K, "", 0);
  r->u.s2k = s2k;
  r->next = *list;
  *list = r;
}

keygen_param* keygen_param_find(keygen_param* list, int key) {
  for (; list; list = list->next)
    if (list->key == key) return list;
  return nullptr;
}

// Null means the key is absent, an empty text that it is there without a value; the callers treat
// both as not given. The pointer leads into the entry and dies with the list.
const char* keygen_param_value(keygen_param* list, int key) {
  keygen_param* r = keygen_param_find(list, key);
  return r ? r->value : nullptr;
}

// Returns 0 for an invalid text, so "seconds=0" counts as invalid too. "seconds=86400" gives
// 86400; without the prefix the text is tried as a date first and then as an ISO timestamp.
uint32_t keygen_parse_creation_date(const char* text) {
  if (!std::strncmp(text, "seconds=", 8)) {
    // Digits only, and within the 32-bit range of key times.
    const char* p = text + 8;
    if (!*p) return 0;
    uint64_t n = 0;
    for (; *p; p++) {
      if (*p < '0' || *p > '9') return 0;
      n = n * 10 + static_cast<unsigned>(*p - '0');
      // Tested after each digit, so n is at most 4294967295 before the next multiplication and the
      // 64-bit sum cannot overflow however long the text is. "seconds=4294967296" is refused at
      // its last digit.
      if (n > UINT32_MAX) return 0;
    }
    return static_cast<uint32_t>(n);
  }
  uint32_t t = parse_date_string(text);
  return t ? t : parse_iso_timestamp(text);
}

// Reads entries that carry a number already from `u.number` and parses the others, such as the key
// lengths, from their text. An absent entry gives 0, except for the creation time, which falls
// back to the Creation-Date text and then to the clock.
uint32_t param_get_u32(keygen_param* list, int key) {
  keygen_param* r = keygen_param_find(list, key);
  if (key == PARA_CREATION_TIME && !r) {
    keygen_param* d = keygen_param_find(list, PARA_CREATION_DATE);
    if (!d) return current_time();
    uint32_t t = keygen_parse_creation_date(d->value);
    if (!t) log_error(_("invalid creation date in line %d\n"), d->lnr);
    return t;
  }
  if (!r) return 0;
  // These keys are filled in by the checks through `u.number`; their text may be empty or still
  // hold the original wording, such as a date, so it must not be parsed as a number here.
  switch (key) {
    case PARA_CREATION_TIME:
    case PARA_KEY_EXPIRE:
    case PARA_SUBKEY_EXPIRE:
    case PARA_KEY_USAGE:
    case PARA_SUBKEY_USAGE:
      return r->u.number;
    default: {
      // Sizes past the 32-bit range stay at its top, so that the size
      // check of the creation step sees them as too large.
      errno = 0;
      char* end;
      const char* p = r->value;
      while (*p == ' ' || *p == '\t') p++;
      // strtoull accepts a minus sign and negates in unsigned arithmetic, so
      // "-18446744073709551615" would come out as 1. Any negative size is reported as too large
      // instead.
      if (*p == '-') return UINT32_MAX;
      unsigned long long n = std::strtoull(p, &end, 10);
      if (errno == ERANGE || n > UINT32_MAX) return UINT32_MAX;
      return static_cast<uint32_t>(n);
    }
  }
}

// Gives -1 for an absent entry and 0 for the encrypt-only and sign-only RSA ids, so callers have
// to pass the result through an algorithm check before using it. A text starting with a digit is
// read as an id, anything else as a name: "17" gives 17 and "300" gives 256.
int param_get_algo(keygen_param* list, int key) {
  keygen_param* r = keygen_param_find(list, key);
  if (!r) return -1;
  int algo;
  if (std::isdigit(static_cast<unsigned char>(r->value[0]))) {
    // A number beyond any id stays unknown; it never wraps onto a real one.
    errno = 0;
    unsigned long long n = std::strtoull(r->value, nullptr, 10);
    algo = errno == ERANGE || n > 255 ? 256 : static_cast<int>(n);
  } else {
    algo = pubkey_name_to_algo(r->value);
  }
  if (algo == PUBKEY_ALGO_RSA_E || algo == PUBKEY_ALGO_RSA_S) algo = 0;
  return algo;
}

// Three results: 0 when the entry is absent, 1 when its bits were stored in `u.number`, and -1 for
// an unknown word, which is logged. Blanks, tabs and commas all separate, so "sign, auth" gives
// two bits.
int param_parse_usage(const char* fname, keygen_param* list, int key) {
  keygen_param* r = keygen_param_find(list, key);
  if (!r) return 0;
  unsigned use = 0;
  const char* p = r->value;
  while (*p) {
    size_t n = std::strcspn(p, " \t,");
    if (!n) {
      p++;
      continue;
    }
    // The length is compared as well as the letters, otherwise "signature" would pass as "sign".
    if (n == 4 && !ascii_strncasecmp(p, "sign", 4))
      use |= PUBKEY_USAGE_SIGN;
    else if (n == 7 && !ascii_strncasecmp(p, "encrypt", 7))
      use |= PUBKEY_USAGE_ENCRYPT;
    else if (n == 4 && !ascii_strncasecmp(p, "auth", 4))
      use |= PUBKEY_USAGE_AUTH;
    else {
      log_error(_("%s:%d: invalid usage list\n"), fname, r->lnr);
      return -1;
    }
    p += n;
  }
  r->u.number = use;
  return 1;
}

namespace {

int hexdigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "algo:40 hex digits [sensitive]" into `rk`; false when malformed. A
// fingerprint of any other length names no key and is refused.
bool parse_revoker(const char* text, revocation_key* rk) {
  int algo = std::atoi(text);
  if (!(algo & 0xff)) return false;
  const char* p = std::strchr(text, ':');
  if (!p) return false;
  p++;
  // Forty digits make twenty bytes, the high half first: "A3" gives 10 << 4 | 3, which is 0xA3.
  // The final zero is no hex digit and p[1] is read only after a valid p[0], so a short text ends
  // the loop without reading past its end.
  for (int i = 0; i < 20; i++, p += 2) {
    int hi = hexdigit(p[0]);
    int lo = hi < 0 ? -1 : hexdigit(p[1]);
    if (lo < 0) return false;
    rk->fpr[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // A forty-first hex digit means a longer fingerprint, which must not be cut down to its first
  // twenty bytes.
  if (hexdigit(*p) >= 0) return false;
  while (*p && *p != 's' && *p != 'S') p++;
  // The scan stops at the first "s" or "S", and the whole rest must then read "sensitive" to get
  // class 0xC0. With nothing there, or another word, the class is 0x80.
  rk->rclass = ascii_strcasecmp(p, "sensitive") ? 0x80 : 0xC0;
  rk->algo = static_cast<uint8_t>(algo);
  return true;
}

// Checks the usage entry `key` against the default usage of `algo`.
bool check_usage(const char* fname, keygen_param* para, int key, int algo, const char* msg) {
  // An absent usage is filled in with all that the algorithm allows, so after success the list
  // always has a usage entry with its number set. A given usage may only narrow that set: asking
  // for "encrypt" with a sign-only algorithm leaves a bit outside `allowed` and is refused.
  int rc = param_parse_usage(fname, para, key);
  if (rc < 0) return false;
  unsigned allowed = pk_algo_default_usage(algo);
  if (!rc) {
    add_number(para, key, allowed, 0);
    return true;
  }
  keygen_param* r = keygen_param_find(para, key);
  if (r->u.number & ~allowed) {
    log_error(msg, fname, r->lnr, algo);
    return false;
  }
  return true;
}

// The Passphrase entry becomes an S2K specifier and the DEK made from it;
// the text is wiped.
void make_protection(keygen_param* para, keygen_param* r) {
  auto* s2k = static_cast<s2k_params*>(xmalloc_zeroed(sizeof(s2k_params)));
  s2k->mode = opt.s2k_mode;
  s2k->hash_algo = static_cast<uint8_t>(opt.s2k_digest_algo ? opt.s2k_digest_algo : DIGEST_ALGO_SHA1);
  // The text is queued before the DEK is made, because dek_from_passphrase takes it from there
  // instead of asking. Clearing the queue and freeing the last passphrase afterwards keeps this
  // block's text from reaching a later one.
  store_next_passphrase(r->value);
  DEK* dek = dek_from_passphrase(nullptr, 0, opt.s2k_cipher_algo, s2k, PASSPHRASE_CREATE, nullptr,
                                 nullptr);
  if (!dek) log_bug_here("a DEK from the queued passphrase");
  store_next_passphrase(nullptr);
  xfree(take_last_passphrase());
  wipememory(r->value, std::strlen(r->value));
  link_behind(para, new_entry(PARA_PASSPHRASE_S2K, "", 0))->u.s2k = s2k;
  link_behind(para, new_entry(PARA_PASSPHRASE_DEK, "", 0))->u.dek = dek;
}

// The block's Keyserver holds for its own key only; the option's value
// comes back afterwards.
struct keyserver_url_scope {
  char* saved = nullptr;
  bool active = false;
  // Call it at most once per scope, since a second call would lose the saved pointer. The option
  // owns a copy of its own, so it does not depend on the lifetime of the list entry.
  void set(const char* url) {
    saved = opt.def_keyserver_url;
    opt.def_keyserver_url = xstrdup(url);
    active = true;
  }
  ~keyserver_url_scope() {
    if (!active) return;
    xfree(opt.def_keyserver_url);
    opt.def_keyserver_url = saved;
  }
};

}  // namespace

// Checks the list and completes it in place, then starts the creation. The order matters: the
// creation date is settled before the expiry that counts from it. A return of -1 means a check
// failed and was logged; 0 says only that the checks passed and the creation was called. The list
// stays the caller's in both cases.
int keygen_check_param_block(keygen_param* para, const char* fname, keygen_output* outctrl,
                             int card) {
  keygen_param* r = keygen_param_find(para, PARA_KEY_TYPE);
  if (!r) {
    log_error(_("%s: no Key-Type specified\n"), fname);
    return -1;
  }
  int algo = param_get_algo(para, PARA_KEY_TYPE);
  // The primary key has to be able to sign, as it certifies its user IDs and subkeys. The subkey
  // below is only checked for a known algorithm, its usage being tested separately.
  if (pubkey_check_algo_usage(algo, PUBKEY_USAGE_SIGN)) {
    log_error(_("%s:%d: invalid algorithm\n"), fname, r->lnr);
    return -1;
  }
  if (!check_usage(fname, para, PARA_KEY_USAGE, algo,
                   _("%s:%d: specified Key-Usage not allowed for algo %d\n")))
    return -1;

  if ((r = keygen_param_find(para, PARA_SUBKEY_TYPE))) {
    int subalgo = param_get_algo(para, PARA_SUBKEY_TYPE);
    if (pubkey_check_algo(subalgo)) {
      log_error(_("%s:%d: invalid algorithm\n"), fname, r->lnr);
      return -1;
    }
    if (!check_usage(fname, para, PARA_SUBKEY_USAGE, subalgo,
                     _("%s:%d: specified Subkey-Usage not allowed for algo %d\n")))
      return -1;
  }

  const char* uid = keygen_param_value(para, PARA_USER_ID);
  if (!uid || !*uid) {
    const char* name = keygen_param_value(para, PARA_NAME_REAL);
    const char* comment = keygen_param_value(para, PARA_NAME_COMMENT);
    const char* email = keygen_param_value(para, PARA_NAME_EMAIL);
    bool has_name = name && *name, has_comment = comment && *comment, has_email = email && *email;
    if (!has_name && !has_comment && !has_email) {
      log_error(_("%s: no User-ID specified\n"), fname);
      return -1;
    }
    // The parts give "N (C) <E>", each optional part bringing its own leading blank. Without a
    // name the result starts with that blank, as in " <E>", and the step below skips it. The cast
    // on the last argument is needed because a variadic call must receive a real null pointer as
    // its end mark.
    xptr<char> text(xstrconcat(has_name ? name : "", has_comment ? " (" : "",
                               has_comment ? comment : "", has_comment ? ")" : "",
                               has_email ? " <" : "", has_email ? email : "",
                               has_email ? ">" : "", static_cast<char*>(nullptr)));
    // Without a name the user ID starts at the comment or address.
    const char* t = text.get();
    if (!has_name) t += 1;
    link_behind(para, new_entry(PARA_USER_ID, t, 0));
  }

  const char* prefs = keygen_param_value(para, PARA_PREFERENCES);
  // An invalid list keeps the preferences in force; its items were logged.
  (void)parse_preference_list(prefs && *prefs ? prefs : nullptr, PREFS_DEFAULT);

  keyserver_url_scope ks_scope;
  if ((r = keygen_param_find(para, PARA_KEYSERVER)) && *r->value) {
    // Parsed only to find out whether the URL is valid; the option gets the text itself, not the
    // parsed form.
    keyserver_spec* spec = keyserver_spec_parse(r->value, 1, nullptr, 0);
    if (!spec) {
      log_error(_("%s:%d: invalid keyserver url\n"), fname, r->lnr);
      return -1;
    }
    keyserver_spec_free(spec);
    ks_scope.set(r->value);
  }

  if ((r = keygen_param_find(para, PARA_REVOKER))) {
    revocation_key rk{};
    if (!parse_revoker(r->value, &rk)) {
      log_error(_("%s:%d: invalid revocation key\n"), fname, r->lnr);
      return -1;
    }
    r->u.revkey = rk;
  }

  if ((r = keygen_param_find(para, PARA_PASSPHRASE)) && *r->value) make_protection(para, r);

  if ((r = keygen_param_find(para, PARA_CREATION_DATE)) && *r->value) {
    uint32_t t = keygen_parse_creation_date(r->value);
    if (!t) {
      log_error(_("%s:%d: invalid creation date\n"), fname, r->lnr);
      return -1;
    }
    // The entry is relabelled rather than copied, so param_get_u32 finds the number under
    // PARA_CREATION_TIME from here on and does not parse the date again.
    r->key = PARA_CREATION_TIME;
    r->u.number = t;
  }

  if ((r = keygen_param_find(para, PARA_EXPIRE_DATE)) && *r->value) {
    // Uses the block's own creation time if it has one, otherwise the current time.
    uint32_t created = param_get_u32(para, PARA_CREATION_TIME);
    uint32_t secs = expire_string_to_seconds(created, r->value);
    // The key's expiry is a 32-bit time: beyond 2106 it cannot be stored.
    if (secs == UINT32_MAX || uint64_t{created} + secs > UINT32_MAX) {
      log_error(_("%s:%d: invalid expire date\n"), fname, r->lnr);
      return -1;
    }
    r->key = PARA_KEY_EXPIRE;
    r->u.number = secs;
    // A parameter block has one Expire-Date, which applies to the subkey as well.
    add_number(para, PARA_SUBKEY_EXPIRE, secs, r->lnr);
  }

  // The negations turn both pointers into truth values, so this refuses exactly the case where one
  // new ring name is set and the other is not.
  if (!outctrl->pub.newfname != !outctrl->sec.newfname) {
    log_error(_("%s:%d: only one ring name is set\n"), fname, outctrl->lnr);
    return -1;
  }

  keygen_create_from_params(para, outctrl, card);
  return 0;
}

namespace {

struct keyword {
  const char* name;
  int key;
};
// The words a parameter file may use. The user ID, the DEK and the S2K have none: a file gives the
// name parts and the passphrase, and the checks build those entries from them.
constexpr keyword keywords[] = {
    {"Key-Type", PARA_KEY_TYPE},         {"Key-Length", PARA_KEY_LENGTH},
    {"Key-Usage", PARA_KEY_USAGE},       {"Subkey-Type", PARA_SUBKEY_TYPE},
    {"Subkey-Length", PARA_SUBKEY_LENGTH}, {"Subkey-Usage", PARA_SUBKEY_USAGE},
    {"Name-Real", PARA_NAME_REAL},       {"Name-Email", PARA_NAME_EMAIL},
    {"Name-Comment", PARA_NAME_COMMENT}, {"Expire-Date", PARA_EXPIRE_DATE},
    {"Creation-Date", PARA_CREATION_DATE}, {"Passphrase", PARA_PASSPHRASE},
    {"Preferences", PARA_PREFERENCES},   {"Revoker", PARA_REVOKER},
    {"Handle", PARA_HANDLE},             {"Keyserver", PARA_KEYSERVER},
};

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Commits the pending block: generation, or KEY_NOT_CREATED with its
// Handle when it was refused.
void commit_block(keygen_param** para, const char* fname, keygen_output* outctrl, int lnr) {
  outctrl->lnr = lnr;
  // The handle is read from the list, so the status has to go out before the release. Setting the
  // pointer to null then tells the reader that no block is pending.
  if (keygen_check_param_block(*para, fname, outctrl, 0))
    emit_key_created_status(0, nullptr, keygen_param_value(*para, PARA_HANDLE));
  release_parameter_list(*para);
  *para = nullptr;
}

void set_ring_name(keygen_output* outctrl, keygen_output_ring* ring, const char* value) {
  // Naming the ring that is already in use changes nothing. Any other name waits in `newfname` and
  // is looked at when the next block is committed.
  if (ring->fname && !std::strcmp(ring->fname, value)) return;
  xfree(ring->newfname);
  ring->newfname = xstrdup(value);
  outctrl->use_files = 1;
}

}  // namespace

// Also drops names that were set but never used. Each pointer is cleared after its release, so a
// second call finds nothing left to do.
void keygen_output_close(keygen_output* outctrl) {
  for (keygen_output_ring* ring : {&outctrl->pub, &outctrl->sec}) {
    if (ring->stream) {
      int rc = iobuf_close(ring->stream);
      if (rc) log_error(_("error closing %s: %s\n"), ring->fname, error_code_text(rc));
      // The cache is invalidated after the stream is closed, and both steps need `fname`, which is
      // freed only further down.
      if (ring->fname) (void)iobuf_ioctl(nullptr, IOBUF_IOCTL_INVALIDATE_CACHE, 0, ring->fname);
    }
    ring->stream = nullptr;
    armor_context_release(ring->afx);
    ring->afx = nullptr;
    xfree(ring->fname);
    xfree(ring->newfname);
    ring->fname = ring->newfname = nullptr;
  }
}

// Reads the file line by line and generates each block as soon as it is complete, so an error
// further down does not undo keys made from earlier blocks. A null or empty name means standard
// input.
void keygen_read_param_file(const char* fname) {
  const char* name = fname && *fname ? fname : "-";
  const char* shown = fname && *fname ? fname : "[stdin]";
  iobuf_ptr fp(iobuf_open(name));
  if (!fp) {
    log_error(_("can't open `%s': %s\n"), shown, system_error_text(errno));
    return;
  }
  (void)iobuf_ioctl(fp.get(), IOBUF_IOCTL_NO_CACHE, 1, nullptr);

  keygen_output outctrl{};
  keygen_param* para = nullptr;
  // The line buffer is secure: a Passphrase line passes through it.
  unsigned line_size = 256;
  xptr<unsigned char> line(static_cast<unsigned char*>(xmalloc_secure(line_size)));
  // Ownership moves to the plain pointer because iobuf_read_line may replace the buffer while
  // growing it; the xfree after the loop releases whichever buffer is current.
  unsigned char* buf = line.release();
  const char* err = nullptr;
  int lnr = 0;
  for (;;) {
    // Set anew for each line, since the reader reports a cut line by leaving 0 here.
    unsigned maxlen = KEYGEN_MAX_LINE;
    unsigned n = iobuf_read_line(fp.get(), &buf, &line_size, &maxlen);
    if (!n) break;
    lnr++;
    // The reader cuts a line only when its buffer must grow; a line that
    // fitted a buffer grown before is measured here.
    if (!maxlen || n - (buf[n - 1] == '\n') > KEYGEN_MAX_LINE) {
      err = "line too long";
      break;
    }
    char* p = reinterpret_cast<char*>(buf);
    while (is_space(static_cast<unsigned char>(*p))) p++;
    if (!*p || *p == '#') continue;
    if (*p == '%') {
      char* keyword = p;
      while (*p && !is_space(static_cast<unsigned char>(*p))) p++;
      // Ends the keyword in place and steps past the separator: "%echo hello" becomes "%echo" and
      // "hello". A control without an argument gets an empty value.
      if (*p) *p++ = 0;
      while (is_space(static_cast<unsigned char>(*p))) p++;
      char* value = p;
      cut_trailing_ws(value, std::strlen(value));
      if (!ascii_strcasecmp(keyword, "%echo"))
        log_info("%s\n", value);
      else if (!ascii_strcasecmp(keyword, "%dry-run"))
        outctrl.dryrun = 1;
      else if (!ascii_strcasecmp(keyword, "%commit"))
        commit_block(&para, fname ? fname : shown, &outctrl, lnr);
      else if (!ascii_strcasecmp(keyword, "%pubring"))
        set_ring_name(&outctrl, &outctrl.pub, value);
      else if (!ascii_strcasecmp(keyword, "%secring"))
        set_ring_name(&outctrl, &outctrl.sec, value);
      else
        log_info(_("skipping control `%s' (%s)\n"), keyword, value);
      continue;
    }
    // Only the first colon separates, so a value with colons of its own, such as a Revoker or a
    // Keyserver URL, stays whole.
    char* colon = std::strchr(p, ':');
    if (!colon || colon == p) {
      err = "missing colon";
      break;
    }
    *colon = 0;
    char* value = colon + 1;
    while (is_space(static_cast<unsigned char>(*value))) value++;
    if (!*value) {
      err = "missing argument";
      break;
    }
    cut_trailing_ws(value, std::strlen(value));
    int key = -1;
    for (const keyword& k : keywords)
      if (!ascii_strcasecmp(p, k.name)) key = k.key;
    if (key < 0) {
      err = "unknown keyword";
      break;
    }
    // A Key-Type line starts a new block and so commits the one before it; `para` is null
    // afterwards, which is why the duplicate check below does not see the earlier Key-Type.
    if (key == PARA_KEY_TYPE && para) commit_block(&para, fname ? fname : shown, &outctrl, lnr);
    else if (key != PARA_KEY_TYPE && !para) {
      err = "parameter block does not start with \"Key-Type\"";
      break;
    }
    if (keygen_param_find(para, key)) {
      err = "duplicate keyword";
      break;
    }
    keygen_param_add(&para, key, value, lnr);
  }
  xfree(buf);  // secure: wiped
  // The stream's own buffer held the file's bytes, a passphrase among them.
  if (fp->d.data) wipememory(fp->d.data, fp->d.size);

  // The last block has no line after it to commit it, so this happens here, but only when the
  // input ended without a syntax or read error. A block left pending by an error is not generated,
  // just released below.
  if (err) {
    log_error("%s:%d: %s\n", shown, lnr, err);
  } else if (fp->error) {
    log_error("%s:%d: read error\n", shown, lnr);
  } else if (para) {
    commit_block(&para, fname ? fname : shown, &outctrl, lnr);
  }
  keygen_output_close(&outctrl);
  release_parameter_list(para);
}

}  // namespace ovk
