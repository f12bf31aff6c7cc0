/*
 * Turns preference strings into lists of algorithm ids and keeps the defaults for new keys as
 * module state. A string is parsed token by token into a local record, with duplicates and full
 * lists refused, and only a string without errors is stored, either as the defaults or as one of
 * the personal lists in the options record. Readers of the defaults trigger a parse of the default
 * string when nothing was stored before. The defaults can also be copied into a fresh user ID
 * record as typed preference entries.
 */
#include "keymgmt/prefs.h"

#include <cstdio>
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/md.h"
#include "frontend/misc.h"
#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

keygen_prefs defaults{};
bool defaults_initialised = false;

// The built-in list: what is available, strongest first within a kind;
// 3DES, SHA-1, ZLIB and ZIP every OpenPGP program reads.
const char* builtin_list(char* buf, size_t size) {
  // The algorithms that depend on the build are tested on each call, and absent ones leave no gap.
  // With all 14 items the text has 43 characters, so it fits the caller's 64 bytes with its end
  // mark.
  struct item {
    const char* text;
    bool present;
  };
  const item items[] = {
      {"S9", !cipher_check_algo(9)},  {"S8", !cipher_check_algo(8)},
      {"S7", !cipher_check_algo(7)},  {"S3", !cipher_check_algo(3)},
      {"S2", true},                   {"S1", !cipher_check_algo(1)},
      {"H8", !md_check_algo(8)},      {"H2", true},
      {"H9", !md_check_algo(9)},      {"H10", !md_check_algo(10)},
      {"H11", !md_check_algo(11)},    {"Z2", true},
      {"Z3", !compress_algo_test(3)}, {"Z1", true},
  };
  size_t len = 0;
  buf[0] = 0;
  for (const item& it : items) {
    if (!it.present) continue;
    // The length so far decides on the separator: it is 0 only before the first item, which
    // therefore gets no leading space.
    len += std::snprintf(buf + len, size - len, "%s%s", len ? " " : "", it.text);
  }
  return buf;
}

void store_personal(int kind, const uint8_t* ids, int n) {
  pref_item** slot = kind == PREFS_PERSONAL_CIPHER   ? &opt.personal_cipher_prefs
                     : kind == PREFS_PERSONAL_DIGEST ? &opt.personal_digest_prefs
                                                     : &opt.personal_compress_prefs;
  // The old list is freed even when the new one is empty, which leaves the option NULL.
  xfree(*slot);
  *slot = nullptr;
  if (!n) return;
  // The extra zeroed entry ends the list, as no count is stored with it.
  pref_item* list = xcalloc_array<pref_item>(static_cast<size_t>(n) + 1);
  for (int i = 0; i < n; i++) list[i] = {static_cast<uint8_t>(kind), ids[i]};
  *slot = list;
}

}  // namespace

int set_one_pref(int val, int kind, const char* item, uint8_t* buf, int* nbuf) {
  // The duplicate test runs before the size test, so a repeated id in a full list is reported as a
  // duplicate.
  for (int i = 0; i < *nbuf; i++) {
    if (buf[i] == val) {
      log_info(_("preference `%s' duplicated\n"), item);
      return -1;
    }
  }
  if (*nbuf >= MAX_PREFS) {
    if (kind == PREFS_PERSONAL_CIPHER)
      log_info(_("too many cipher preferences\n"));
    else if (kind == PREFS_PERSONAL_DIGEST)
      log_info(_("too many digest preferences\n"));
    else if (kind == PREFS_PERSONAL_COMPRESS)
      log_info(_("too many compression preferences\n"));
    else
      log_bug_here();
    return -1;
  }
  buf[(*nbuf)++] = static_cast<uint8_t>(val);
  return 0;
}

int parse_preference_list(const char* string, int kind) {
  // Declared at function level because string may point into it until parsing is done.
  char builtin[64];
  if (!string || !ascii_strcasecmp(string, "default"))
    string = opt.def_preference_list ? opt.def_preference_list
                                     : builtin_list(builtin, sizeof builtin);
  else if (!ascii_strcasecmp(string, "none"))
    string = "";

  // Parsing fills this local record, so a bad item leaves the stored preferences untouched. MDC
  // starts as on, even for "none", and only "no-mdc" turns it off.
  keygen_prefs p{};
  p.mdc = 1;
  int rc = 0;
  if (*string) {
    // strsep writes into the text it splits, so it works on a copy and leaves the option or the
    // caller's string intact.
    xptr<char> copy(xstrdup(string));
    char* cursor = copy.get();
    while (char* tok = strsep(&cursor, " ,")) {
      int val;
      // The cipher and digest lookups give 0 for an unknown name, the compression lookup -1,
      // because 0 is a valid compression id. "S9 S8 H2" ends with two ciphers, 9 and 8, and one
      // digest, 2.
      if ((val = cipher_name_to_algo(tok))) {
        if (set_one_pref(val, PREFS_PERSONAL_CIPHER, tok, p.sym, &p.nsym)) rc = -1;
      } else if ((val = md_name_to_algo(tok))) {
        if (set_one_pref(val, PREFS_PERSONAL_DIGEST, tok, p.hash, &p.nhash)) rc = -1;
      } else if ((val = compress_algo_from_name(tok)) > -1) {
        if (set_one_pref(val, PREFS_PERSONAL_COMPRESS, tok, p.zip, &p.nzip)) rc = -1;
      } else if (!ascii_strcasecmp(tok, "mdc")) {
        p.mdc = 1;
      } else if (!ascii_strcasecmp(tok, "no-mdc")) {
        p.mdc = 0;
      } else if (!ascii_strcasecmp(tok, "ks-modify")) {
        p.ks_modify = 1;
      } else if (!ascii_strcasecmp(tok, "no-ks-modify")) {
        p.ks_modify = 0;
      } else {
        log_info(_("invalid item `%s' in preference string\n"), tok);
        if (!ascii_strcasecmp(tok, "s1") || !ascii_strcasecmp(tok, "idea")) note_idea_missing(1);
        // The loop goes on after an error, so one run logs the problems of the whole string.
        rc = -1;
      }
    }
  }
  if (rc) return rc;

  if (kind == PREFS_DEFAULT) {
    defaults = p;
    defaults_initialised = true;
  } else if (kind == PREFS_PERSONAL_CIPHER) {
    // A personal kind keeps only its own list; other items must still be valid but are dropped.
    // "S9 H8" read as a cipher list stores cipher 9 alone.
    store_personal(kind, p.sym, p.nsym);
  } else if (kind == PREFS_PERSONAL_DIGEST) {
    store_personal(kind, p.hash, p.nhash);
  } else if (kind == PREFS_PERSONAL_COMPRESS) {
    store_personal(kind, p.zip, p.nzip);
  }
  return 0;
}

const keygen_prefs* keygen_default_prefs() {
  // An invalid default-preference-list stops the run at start-up, so the
  // built-in fallback here only meets a valid one.
  if (!defaults_initialised) (void)parse_preference_list(nullptr, PREFS_DEFAULT);
  return &defaults;
}

user_id* keygen_current_prefs() {
  const keygen_prefs* p = keygen_default_prefs();
  auto* uid = static_cast<user_id*>(xmalloc_zeroed(sizeof(user_id) + 1));
  uid->ref = 1;
  // One entry more than the three lists need, for the {0, 0} at the end: two ciphers, one digest
  // and one compression id take five entries.
  pref_item* list = xcalloc_array<pref_item>(static_cast<size_t>(p->nsym + p->nhash + p->nzip) + 1);
  int j = 0;
  for (int i = 0; i < p->nsym; i++) list[j++] = {PREFTYPE_SYM, p->sym[i]};
  for (int i = 0; i < p->nhash; i++) list[j++] = {PREFTYPE_HASH, p->hash[i]};
  for (int i = 0; i < p->nzip; i++) list[j++] = {PREFTYPE_ZIP, p->zip[i]};
  uid->preferences = list;
  if (p->mdc) uid->uid_flags |= UID_FLAG_MDC;
  if (p->ks_modify) uid->uid_flags |= UID_FLAG_KS_MODIFY;
  return uid;
}

void prefs_test_reset() {
  // The personal lists in the options record are not reset here.
  defaults = keygen_prefs{};
  defaults_initialised = false;
}

}  // namespace ovk
