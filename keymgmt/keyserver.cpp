// Keyserver access: the option list, the commands (search, receive, send,
// refresh, fetch by URI) and the single fetches of the automatic key
// location (by key ID, fingerprint, name, mail address, PKA and DNS CERT).
#include "keymgmt/keyserver.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/mpi/mpicoder.h"
#include "frontend/misc.h"
#include "frontend/services.h"
#include "keymgmt/export.h"
#include "keymgmt/import.h"
#include "keymgmt/keyserver-helper.h"
#include "openpgp/free-packet.h"
#include "openpgp/kbnode.h"
#include "openpgp/keydb.h"
#include "openpgp/keydesc.h"
#include "openpgp/keyid.h"
#include "openpgp/packet.h"
#include "openpgp/selfsig.h"
#include "openpgp/sig-subpkt.h"
#include "openpgp/trustdb.h"
#include "runtime/dnslookup.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

// Written by keyserver_options_parse and passed to dns_cert_lookup as the size limit. The parser
// never stores 0 here, because a zero value is turned back into the default.
size_t max_cert_size = DEFAULT_MAX_CERT_SIZE;

// keyserver_options_parse handles "max-cert-size=" with a value and both spellings of
// use-temp-files before it consults this table, so those rows do not decide what such tokens do.
// The row with the null name ends the table.
const suboption keyserver_option_table[] = {
    {"max-cert-size", 0, nullptr, nullptr},  // its value is read by the list parser
    {"include-revoked", 0, nullptr, N_("include revoked keys in search results")},
    {"include-subkeys", 0, nullptr, N_("include subkeys when searching by key ID")},
    {"use-temp-files", 0, nullptr, N_("use temporary files to pass data to keyserver helpers")},
    {"keep-temp-files", KEYSERVER_KEEP_TEMP_FILES, nullptr,
     N_("do not delete temporary files after using them")},
    {"refresh-add-fake-v3-keyids", KEYSERVER_ADD_FAKE_V3, nullptr, nullptr},
    {"auto-key-retrieve", KEYSERVER_AUTO_KEY_RETRIEVE, nullptr,
     N_("automatically retrieve keys when verifying signatures")},
    {"honor-keyserver-url", KEYSERVER_HONOR_KEYSERVER_URL, nullptr,
     N_("honor the preferred keyserver URL set on the key")},
    {"honor-pka-record", KEYSERVER_HONOR_PKA_RECORD, nullptr,
     N_("honor the PKA record set on a key when retrieving keys")},
    {nullptr, 0, nullptr, nullptr},
};

// Whether one token is a name of an option list (tried on a copy,
// silently): the keyserver table, or the import and export lists.
bool token_in_table(const char* token, uint32_t* bits, const suboption* table) {
  xptr<char> copy(xstrdup(token));
  return parse_suboption_list(copy.get(), bits, table, 0) == 1;
}
bool token_in_list(const char* token, uint32_t* bits, int (*parse)(char*, uint32_t*, int)) {
  xptr<char> copy(xstrdup(token));
  return parse(copy.get(), bits, 0) == 1;
}

bool is_key_id_or_fingerprint(int mode) {
  return mode == DESC_MODE_SHORT_KEYID || mode == DESC_MODE_LONG_KEYID ||
         mode == DESC_MODE_FPR_16 || mode == DESC_MODE_FPR_20;
}

// The key ID and fingerprint specifications of `specs`; the others are
// reported and skipped.
std::vector<key_search_desc> key_id_descs(string_list* specs, string_list** accepted) {
  // Malformed specifications are dropped one by one, so the result can be shorter than the input,
  // or empty. Callers must test for empty before starting a helper.
  std::vector<key_search_desc> descs;
  descs.reserve(100);
  for (string_list* s = specs; s; s = s->next) {
    key_search_desc d;
    if (!is_key_id_or_fingerprint(getkey_spec_to_desc(s->text, &d))) {
      log_error(_("\"%s\" not a key ID: skipping\n"), s->text);
      continue;
    }
    if (descs.size() == descs.capacity()) descs.reserve(descs.size() + 100);
    descs.push_back(d);
    // Keeps the user's own spelling beside the parsed form, because a SEND run takes its keys as a
    // string list and not as descriptions.
    if (accepted) string_list_append(accepted, s->text);
  }
  return descs;
}

// The import options of a run, restored when it ends; the trust
// database's pending check runs then unless the options are fast-import.
struct import_options_scope {
  // This initializer runs before the constructor body, so it holds the options as they were before
  // the extra bits were added. Moving the assignment below the |= would make the added bits
  // permanent.
  uint32_t saved = opt.keyserver_import_options;
  explicit import_options_scope(uint32_t add) { opt.keyserver_import_options |= add; }
  ~import_options_scope() {
    opt.keyserver_import_options = saved;
    // Tests the saved options, not the current ones: callers add IMPORT_FAST themselves, and only
    // a user who had already chosen it should go without the check. It runs once per scope, on
    // early returns too, rather than after each fetch.
    if (!(saved & IMPORT_FAST)) trustdb_run_pending_check();
  }
};

// One refresh entry: the search description and the keyserver the key's
// primary user ID prefers, when honoured.
struct refresh_entry {
  key_search_desc desc;
  // Owned by the entry but not freed by it, since the struct is copied around in a vector.
  // keyserver_refresh_keys frees each one, either after its fetch or in its final loop. NULL means
  // that only the configured keyserver is asked.
  keyserver_spec* preferred;
};

// The preferred keyserver of the block's primary user ID.
keyserver_spec* preferred_of_block(key_node* keyblock) {
  // The merge has to come before the walk, which relies on the primary mark of the user ID and the
  // chosen mark of its self-signature.
  getkey_merge_keyblock_selfsigs(keyblock);
  user_id* uid = nullptr;
  for (key_node* n = keyblock->next; n; n = n->next) {
    if (n->pkt->pkttype == PKT_USER_ID) uid = n->pkt->pkt.user_id;
    // User IDs and their signatures come before the subkeys, so binding signatures of subkeys are
    // never looked at. The first chosen self-signature of the primary user ID settles the answer,
    // even when it names no keyserver.
    if (n->pkt->pkttype == PKT_PUBLIC_SUBKEY) break;
    if (n->pkt->pkttype == PKT_SIGNATURE && uid && uid->primary &&
        (n->pkt->pkt.signature->sig_flags & SIG_FLAG_CHOSEN_SELFSIG))
      return preferred_keyserver_from_sig(n->pkt->pkt.signature);
  }
  return nullptr;
}

// The entries of one stored key: a fake version 3 key ID first when asked
// for, then the key itself.
void add_refresh_entries(std::vector<refresh_entry>* list, key_node* keyblock, bool fake_v3) {
  public_key* pk = keyblock->pkt->pkt.public_key;
  if (list->size() + 2 > list->capacity()) list->reserve(list->capacity() + 100);
  // Algorithms 1 to 3 are the RSA ones, whose first public number is the modulus. A version 3 key
  // ID is the low 64 bits of that modulus, so it can be worked out for a newer key as well.
  if (fake_v3 && pk->version >= 4 && pk->pubkey_algo >= 1 && pk->pubkey_algo <= 3 &&
      pk->public_mpis[0]) {
    unsigned n = 0;
    xptr<unsigned char> bytes(mpi_to_bytes(pk->public_mpis[0], &n, nullptr));
    uint8_t low[8] = {};
    // Copies from the end of the big-endian number and aligns to the right, so a short one is
    // padded with leading zeros. A modulus ending in 01 02 03 04 05 06 07 08 gives keyid[0] =
    // 0x01020304 and keyid[1] = 0x05060708; the two bytes AB CD alone give 0 and 0x0000ABCD.
    for (unsigned i = 0; i < 8 && i < n; i++) low[7 - i] = bytes.get()[n - 1 - i];
    refresh_entry e{};
    e.desc.mode = DESC_MODE_LONG_KEYID;
    e.desc.keyid[0] = (uint32_t{low[0]} << 24) | (low[1] << 16) | (low[2] << 8) | low[3];
    e.desc.keyid[1] = (uint32_t{low[4]} << 24) | (low[5] << 16) | (low[6] << 8) | low[7];
    list->push_back(e);
  }
  refresh_entry e{};
  if (pk->version < 4) {
    e.desc.mode = DESC_MODE_LONG_KEYID;
    keyid_from_public_key(pk, e.desc.keyid);
  } else {
    e.desc.mode = DESC_MODE_FPR_20;
    size_t len = 0;
    fingerprint_from_public_key(pk, e.desc.fingerprint, &len);
  }
  // Set only on the real entry. The fake one keeps a NULL preferred keyserver and therefore goes
  // to the configured keyserver only.
  if (opt.keyserver_options & KEYSERVER_HONOR_KEYSERVER_URL) e.preferred = preferred_of_block(keyblock);
  list->push_back(e);
}

// The entries for `specs` (every key when NULL); 0 or the code that ended
// the walk.
int collect_refresh_entries(string_list* specs, bool fake_v3, std::vector<refresh_entry>* list) {
  std::vector<key_search_desc> descs;
  for (string_list* s = specs; s; s = s->next) {
    key_search_desc d;
    if (!getkey_spec_to_desc(s->text, &d)) {
      log_error(_("key \"%s\" not found: %s\n"), s->text, error_code_text(ERR_MALFORMED_USER_ID));
      continue;
    }
    descs.push_back(d);
  }
  if (!specs) {
    key_search_desc d{};
    d.mode = DESC_MODE_FIRST;
    descs.push_back(d);
  } else if (descs.empty()) {
    // Specifications were given but none could be used. Going on with no descriptions is avoided,
    // and the caller sees success with an empty list, so nothing is fetched.
    return 0;
  }
  keydb_handle_ptr hd(keydb_handle_new(0));
  if (!hd) return ERR_GENERAL;
  int rc;
  while (!(rc = keydb_search2(hd.get(), descs.data(), descs.size(), nullptr))) {
    // With no specifications, the single description starts at the first key and must then switch
    // to "next", or the search would keep asking for the first key.
    if (!specs) descs[0].mode = DESC_MODE_NEXT;
    kbnode_ptr keyblock;
    if ((rc = keydb_read_found_keyblock(hd.get(), &keyblock))) return rc;
    add_refresh_entries(list, keyblock.get(), fake_v3);
  }
  // -1 is the search saying that nothing more matches, which is the normal end of the walk.
  // Entries collected before a real error stay in the list, and the caller still has to free their
  // keyservers.
  return rc == -1 ? 0 : rc;
}

bool equal_nocase(const char* a, const char* b) { return a && b && !ascii_strcasecmp(a, b); }

}  // namespace

size_t keyserver_max_cert_size() { return max_cert_size; }

// Unknown names are not refused: a token that no list accepts is kept in
// opt.keyserver_other_options, and the result is 1 in every case.
int keyserver_options_parse(char* text) {
  char* cursor = text;
  char* tok;
  while ((tok = next_option_token(&cursor))) {
    if (!*tok) continue;
    if (!ascii_strcasecmp(tok, "honor-http-proxy"))
      tok = const_cast<char*>("http-proxy");
    else if (!ascii_strcasecmp(tok, "no-honor-http-proxy"))
      tok = const_cast<char*>("no-http-proxy");
    // The comparison covers just the length of the name, so a form with "=value" attached is
    // caught too. The token is dropped with a warning because helper runs set the temporary files
    // bit themselves.
    if (!ascii_strncasecmp(tok, "use-temp-files", 14) ||
        !ascii_strncasecmp(tok, "no-use-temp-files", 17)) {
      log_info(_("WARNING: keyserver option `%s' is not used on this platform\n"), tok);
      continue;
    }
    // The largest DNS CERT answer: a decimal value, 0 the default.
    if (!ascii_strncasecmp(tok, "max-cert-size=", 14)) {
      // "max-cert-size=16384" gives 16384. Text that does not start with a number converts to 0
      // and so selects the default.
      unsigned long v = std::strtoul(tok + 14, nullptr, 10);
      max_cert_size = v ? v : DEFAULT_MAX_CERT_SIZE;
      continue;
    }
    // The lists are tried in this order and the first match ends the search, so a name found in
    // two of them changes only the earlier option set.
    if (token_in_table(tok, &opt.keyserver_options, keyserver_option_table) ||
        token_in_list(tok, &opt.keyserver_import_options, import_options_parse) ||
        token_in_list(tok, &opt.keyserver_export_options, export_options_parse))
      continue;
    keyserver_add_option(tok, &opt.keyserver_other_options);
  }
  return 1;
}

keyserver_spec* preferred_keyserver_from_sig(const signature* sig) {
  size_t n = 0;
  // Only the hashed area is searched, because the signature does not cover the unhashed one and
  // anyone could add a keyserver there.
  const uint8_t* p = sig->hashed ? find_sig_subpkt(sig->hashed, SIGSUBPKT_PREF_KS, &n) : nullptr;
  if (!p || !n) return nullptr;
  xptr<char> text(static_cast<char*>(xmalloc(n + 1)));
  std::memcpy(text.get(), p, n);
  text.get()[n] = 0;
  // A NUL inside would cut the text short: it does not parse.
  if (std::strlen(text.get()) != n) return nullptr;
  return keyserver_spec_parse(text.get(), 1, nullptr, 0);
}

int keyserver_search_keys(string_list* words) {
  if (!words) return 0;
  return keyserver_spawn(KEYSERVER_SEARCH, words, nullptr, 0, nullptr, nullptr, opt.keyserver);
}

int keyserver_receive_keys(string_list* specs) {
  std::vector<key_search_desc> descs = key_id_descs(specs, nullptr);
  if (descs.empty()) return 0;
  return keyserver_spawn(KEYSERVER_GET, nullptr, descs.data(), static_cast<int>(descs.size()),
                         nullptr, nullptr, opt.keyserver);
}

int keyserver_send_keys(string_list* specs) {
  string_list* accepted = nullptr;
  std::vector<key_search_desc> descs = key_id_descs(specs, &accepted);
  // Takes ownership before the first return, so the accepted names are freed on each way out, but
  // only after the helper run that reads them.
  string_list_ptr owner(accepted);
  if (!accepted) return 0;
  return keyserver_spawn(KEYSERVER_SEND, accepted, nullptr, 0, nullptr, nullptr, opt.keyserver);
}

int keyserver_refresh_keys(string_list* specs) {
  // One scope spans the fetches from preferred keyservers and the bulk fetch, so the trust check
  // waits until both are over.
  import_options_scope scope(IMPORT_FAST | IMPORT_MERGE_ONLY);
  // Decided from the configured keyserver's scheme alone, since the fake entries are sent nowhere
  // else.
  bool fake_v3 = (opt.keyserver_options & KEYSERVER_ADD_FAKE_V3) && opt.keyserver &&
                 (equal_nocase(opt.keyserver->scheme, "hkp") ||
                  equal_nocase(opt.keyserver->scheme, "mailto"));
  std::vector<refresh_entry> list;
  list.reserve(100);
  int rc = collect_refresh_entries(specs, fake_v3, &list);
  if (!rc) {
    // Keys whose owners name a keyserver are fetched from it first.
    for (refresh_entry& e : list) {
      if (!e.preferred) continue;
      int r = keyserver_spawn(KEYSERVER_GET, nullptr, &e.desc, 1, nullptr, nullptr, e.preferred);
      if (!r) {
        // Mode 0 marks the entry as done; a GET run skips such entries. A failed fetch leaves the
        // mode alone, so the key is tried again from the configured keyserver below.
        e.desc.mode = 0;
      } else {
        char id[64];
        if (e.desc.mode == DESC_MODE_LONG_KEYID) {
          std::snprintf(id, sizeof id, "%s", keystr(e.desc.keyid));
        } else {
          uint32_t kid[2];
          // A version 4 key ID is the last 8 bytes of the 20-byte fingerprint, hence the offset 20
          // - 8 = 12.
          const uint8_t* f = e.desc.fingerprint + 12;
          kid[0] = (uint32_t{f[0]} << 24) | (f[1] << 16) | (f[2] << 8) | f[3];
          kid[1] = (uint32_t{f[4]} << 24) | (f[5] << 16) | (f[6] << 8) | f[7];
          std::snprintf(id, sizeof id, "%s", keystr(kid));
        }
        log_info(_("WARNING: unable to refresh key %s via %s: %s\n"), id, e.preferred->uri,
                 error_code_text(r));
      }
      keyserver_spec_free(e.preferred);
      e.preferred = nullptr;
    }
    int left = 0;
    // Three RSA version 4 keys with fake IDs make 6 entries; if one of them was already fetched
    // from its preferred keyserver, 5 are left. Fake entries count as keys in the message.
    for (const refresh_entry& e : list) left += e.desc.mode != 0;
    if (left) {
      if (opt.keyserver) {
        if (left == 1)
          log_info(_("refreshing 1 key from %s\n"), opt.keyserver->uri);
        else
          log_info(_("refreshing %d keys from %s\n"), left, opt.keyserver->uri);
      }
      std::vector<key_search_desc> descs;
      descs.reserve(list.size());
      for (const refresh_entry& e : list) descs.push_back(e.desc);
      // Also called without a configured keyserver, in which case it returns ERR_BAD_URI and that
      // becomes the result of the refresh. The finished entries are passed along with mode 0.
      rc = keyserver_spawn(KEYSERVER_GET, nullptr, descs.data(), static_cast<int>(descs.size()),
                           nullptr, nullptr, opt.keyserver);
    }
  }
  // Matters when collecting failed partway: the fetch loop was then skipped and the entries still
  // own their keyservers.
  for (refresh_entry& e : list) keyserver_spec_free(e.preferred);
  return rc;
}

// Each URI is handled on its own. A failure to parse or fetch is only logged, the next URI is
// still tried, and the result is 0 regardless.
int keyserver_fetch_uris(string_list* uris) {
  import_options_scope scope(IMPORT_FAST);
  for (string_list* u = uris; u; u = u->next) {
    keyserver_spec* spec = keyserver_spec_parse(u->text, 1, nullptr, 0);
    if (!spec) {
      log_info(_("WARNING: unable to parse URI %s\n"), u->text);
      continue;
    }
    key_search_desc desc{};
    desc.mode = DESC_MODE_EXACT;
    // Borrows the text from the list, which must outlive the helper run. The whole URI serves as
    // the search name, while the parsed form selects the helper.
    desc.name = u->text;
    int rc = keyserver_spawn(KEYSERVER_GET, nullptr, &desc, 1, nullptr, nullptr, spec);
    if (rc) log_info(_("WARNING: unable to fetch URI %s: %s\n"), u->text, error_code_text(rc));
    keyserver_spec_free(spec);
  }
  return 0;
}

int keyserver_fetch_keyid(const uint32_t* keyid, keyserver_spec* spec) {
  key_search_desc desc{};
  desc.mode = DESC_MODE_LONG_KEYID;
  desc.keyid[0] = keyid[0];
  desc.keyid[1] = keyid[1];
  return keyserver_spawn(KEYSERVER_GET, nullptr, &desc, 1, nullptr, nullptr, spec);
}

int keyserver_fetch_fingerprint(const unsigned char* fprint, size_t fprint_len,
                                keyserver_spec* keyserver) {
  // Guards the copy below, as the length can come straight from a DNS answer in
  // keyserver_fetch_dns_cert. Other lengths give -1 without starting a helper.
  if (fprint_len != 16 && fprint_len != 20) return -1;
  key_search_desc desc{};
  desc.mode = fprint_len == 16 ? DESC_MODE_FPR_16 : DESC_MODE_FPR_20;
  std::memcpy(desc.fingerprint, fprint, fprint_len);
  return keyserver_spawn(KEYSERVER_GET, nullptr, &desc, 1, nullptr, nullptr, keyserver);
}

int keyserver_lookup_names(const char* name, unsigned char** fpr, size_t* fpr_len,
                           keyserver_spec* spec) {
  string_list* names = nullptr;
  string_list_append(&names, name);
  string_list_ptr owner(names);
  return keyserver_spawn(KEYSERVER_GETNAME, names, nullptr, 0, fpr, fpr_len, spec);
}

int keyserver_ldap_lookup_mail(const char* mbox, unsigned char** fpr, size_t* fpr_len) {
  const char* at = std::strrchr(mbox, '@');
  if (!at) return ERR_GENERAL;
  // Lives on the stack with a literal as its scheme and a host owned by the local pointer, so it
  // must never be given to keyserver_spec_free.
  keyserver_spec spec{};
  xptr<char> host(xasprintf("keys.%s", at + 1));
  spec.scheme = const_cast<char*>("ldap");
  spec.host = host.get();
  return keyserver_lookup_names(mbox, fpr, fpr_len, &spec);
}

int keyserver_fetch_pka(const char* mbox, unsigned char** fpr, size_t* fpr_len) {
  auto* fingerprint = static_cast<unsigned char*>(xmalloc(20));
  xptr<char> uri(pka_lookup(mbox, fingerprint));
  // Stays -1 when there is no PKA record or its URI does not parse.
  int rc = -1;
  if (uri) {
    if (keyserver_spec* spec = keyserver_spec_parse(uri.get(), 1, nullptr, 0)) {
      rc = keyserver_fetch_fingerprint(fingerprint, 20, spec);
      keyserver_spec_free(spec);
    }
  }
  // The outputs are written only on success, when the buffer passes to the caller; on failure it
  // is freed here and *fpr is left untouched. Both output pointers must be valid, as they are
  // written without a test.
  if (rc) {
    xfree(fingerprint);
    return rc;
  }
  *fpr = fingerprint;
  *fpr_len = 20;
  return 0;
}

int keyserver_fetch_dns_cert(const char* name, unsigned char** fpr, size_t* fpr_len) {
  xptr<char> look(xstrdup(name));
  if (char* at = std::strrchr(look.get(), '@')) *at = '.';
  iobuf* key = nullptr;
  unsigned char* fingerprint = nullptr;
  size_t fingerprint_len = 0;
  char* url = nullptr;
  int kind = dns_cert_lookup(look.get(), max_cert_size, &key, &fingerprint, &fingerprint_len, &url);
  // Both results get an owner before the answer is examined, so none of the returns below leaks
  // them.
  xptr<unsigned char> fpr_owner(fingerprint);
  xptr<char> url_owner(url);
  if (kind == 1) {
    iobuf_ptr in(key);
    int saved = opt.no_armor;
    // The certificate holds binary key data, so armor detection is turned off for this import. The
    // option is global and has to be put back before returning, or later imports would be
    // affected.
    opt.no_armor = 1;
    int rc = import_key_stream(in.get(), nullptr, fpr, fpr_len, opt.keyserver_import_options);
    opt.no_armor = saved;
    return rc;
  }
  // Kind 1 was the key itself and kind 2 is a fingerprint with an optional URL. For anything else
  // the result is 1, as it is for a URL that does not parse or a missing keyserver.
  if (kind != 2) return 1;
  int rc;
  if (url) {
    keyserver_spec* spec = keyserver_spec_parse(url, 1, nullptr, 0);
    if (!spec) return 1;
    rc = keyserver_fetch_fingerprint(fingerprint, fingerprint_len, spec);
    keyserver_spec_free(spec);
  } else if (!opt.keyserver) {
    log_info(_("no keyserver known (use option --keyserver)\n"));
    return 1;
  } else {
    rc = keyserver_fetch_fingerprint(fingerprint, fingerprint_len, opt.keyserver);
  }
  // The fingerprint goes to the caller only after the fetch succeeded; otherwise its owner frees
  // it and the outputs stay as they were.
  if (!rc) {
    *fpr = fpr_owner.release();
    *fpr_len = fingerprint_len;
  }
  return rc;
}

}  // namespace ovk
