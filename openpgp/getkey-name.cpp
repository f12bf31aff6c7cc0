/*
 * Turns names as typed into search descriptions, runs them through lookup and hands back the key,
 * its block, the context or the positioned handle. getkey_find_by_names does this work; the two
 * start functions and the two finders by name call it with different flags. It owns a verdict
 * cache that the skip test fills and reads, so pointers to that cache must not outlive the call.
 * The public finder then walks the auto-locate list, fetching and searching again while the key is
 * not found. The text functions read the user-ID cache and run a lookup only on a miss.
 */
#include "openpgp/getkey-name.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "frontend/services.h"
#include "keymgmt/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/kbnode.h"
#include "openpgp/keyid.h"
#include "openpgp/trustdb.h"
#include "runtime/convert.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

// What the skip test learnt of one block, kept for the rest of one name
// lookup: a name that matches many user IDs of many keys then reads each
// block once, not once per matching user ID.
struct usability_verdict {
  bool readable = false;
  bool disabled = false;
  // Copies of the bytes, not pointers: the block they come from is released when judge_block
  // returns.
  std::vector<std::string> unusable_uids;  // revoked or expired user IDs' bytes
  std::vector<uint64_t> keyids;            // of every key of the block
};

struct verdict_cache {
  std::unordered_map<uint64_t, usability_verdict> by_keyid;
};

// Puts kid[0] in the upper half: {1, 2} gives 0x0000000100000002.
uint64_t keyid64(const uint32_t* kid) { return (uint64_t{kid[0]} << 32) | kid[1]; }


// Never NULL, since the setter turns NULL into the default; judge_block calls it without a test.
key_disabled_fn disabled_check = trustdb_key_disabled;
unsigned long usability_lookups = 0;

// Reads the public block of `keyid` and judges it; the verdict holds
// nothing but readable = false when the block cannot be read.
usability_verdict judge_block(const uint32_t keyid[2]) {
  usability_verdict v;
  usability_lookups++;
  // The zeroed context has no wanted usage, so finish_lookup accepts the block even when its keys
  // are revoked or expired. It has no skip_fn either, so this inner search does not come back to
  // the skip test.
  lookup_ctx* ctx = getkey_ctx_new(1);
  ctx->items[0].mode = DESC_MODE_LONG_KEYID;
  ctx->items[0].keyid[0] = keyid[0];
  ctx->items[0].keyid[1] = keyid[1];
  ctx->kdb_handle = keydb_handle_new(0);
  key_node* kb = nullptr;
  int rc = ctx->kdb_handle ? lookup(ctx, &kb, 0) : ERR_GENERAL;
  getkey_pubkey_search_end(ctx);
  // Takes the block before the error return; lookup leaves kb NULL when it fails.
  kbnode_ptr owner(kb);
  if (rc) {
    log_error(_("error checking usability status of %s\n"), keystr(keyid));
    return v;
  }
  v.readable = true;
  for (key_node* n = kb; n; n = n->next) {
    if (n->pkt->pkttype == PKT_PUBLIC_KEY || n->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      uint32_t kid[2];
      keyid_from_public_key(n->pkt->pkt.public_key, kid);
      v.keyids.push_back(keyid64(kid));
    }
    if (n->pkt->pkttype != PKT_USER_ID) continue;
    const user_id* u = n->pkt->pkt.user_id;
    if (!u->attribute_data && (u->revoked || u->expired))
      v.unusable_uids.emplace_back(u->name, static_cast<size_t>(u->len));
  }
  public_key* primary = kb->pkt->pkt.public_key;
  // The field has three states: 0 not asked yet, 1 enabled, 2 disabled. A plain truth test would
  // take an enabled key for a disabled one, hence the comparison with 2.
  if (!primary->disabled) primary->disabled = disabled_check(primary) ? 2 : 1;
  v.disabled = primary->disabled == 2;
  return v;
}

// The user ID's own state is tried first. With a NULL uid, an attribute or a text that is not
// listed, the key's disabled state decides.
bool verdict_says_unusable(const usability_verdict& v, const user_id* uid) {
  if (!v.readable) return false;
  // Lengths are compared first, so "Al" does not match a revoked "Alice" and memcmp stays inside
  // both buffers.
  if (uid && !uid->attribute_data)
    for (const std::string& bad : v.unusable_uids)
      if (bad.size() == static_cast<size_t>(uid->len) &&
          !std::memcmp(bad.data(), uid->name, bad.size()))
        return true;
  return v.disabled;
}

// Sizes the description array that getkey_find_by_names fills with one item per list entry, so
// both walks must count alike.
int count_names(const string_list* names) {
  int n = 0;
  for (; names; names = names->next) n++;
  return n;
}

}  // namespace

bool getkey_is_key_unusable(void* opaque, const uint32_t keyid[2], user_id* uid) {
  auto* cache = static_cast<verdict_cache*>(opaque);
  if (!cache) return verdict_says_unusable(judge_block(keyid), uid);
  auto it = cache->by_keyid.find(keyid64(keyid));
  if (it == cache->by_keyid.end()) {
    // Filed under every key of the block: a subkey's match finds its
    // primary key's verdict.
    usability_verdict v = judge_block(keyid);
    // A key ID that already has a verdict keeps it, because emplace does not overwrite.
    for (uint64_t id : v.keyids) cache->by_keyid.emplace(id, v);
    // Needed for a block that could not be read: its keyids are empty, so without this entry every
    // further match would read and log it again. If the loop has stored keyid already, the entry
    // found is returned.
    it = cache->by_keyid.emplace(keyid64(keyid), std::move(v)).first;
  }
  return verdict_says_unusable(it->second, uid);
}

void getkey_set_key_disabled_check(key_disabled_fn fn) {
  disabled_check = fn ? fn : trustdb_key_disabled;
}

// ---- the engine ----

int getkey_find_by_names(lookup_ctx** ret_ctx, string_list* names, public_key* pk, secret_key* sk,
                         int secret_mode, int include_unusable, key_node** ret_keyblock,
                         keydb_handle** ret_kdbhd) {
  // Checked before anything is allocated, so this return has nothing to free.
  if (ret_ctx) {
    if (ret_kdbhd) return ERR_INVALID_ARGUMENT;  // one of them owns the handle
    *ret_ctx = nullptr;
  } else if (ret_kdbhd) {
    *ret_kdbhd = nullptr;
  }
  verdict_cache cache;  // this call's only: a handed-out context goes on without it
  lookup_ctx* ctx;
  if (!names) {
    // lookup changes FIRST to NEXT after the first hit, so a handed-out context moves on through
    // the key ring.
    ctx = getkey_ctx_new(1);
    ctx->items[0].mode = DESC_MODE_FIRST;
    if (!include_unusable) ctx->items[0].skip_fn = getkey_is_key_unusable;
  } else {
    ctx = getkey_ctx_new(count_names(names));
    key_search_desc* d = ctx->items;
    for (string_list* r = names; r; r = r->next, d++) {
      int mode = getkey_spec_to_desc(r->text, d);
      if (mode == DESC_MODE_NONE) {
        // *ret_ctx is still NULL here, so after a malformed name the caller has no context to end.
        getkey_pubkey_search_end(ctx);
        return ERR_MALFORMED_USER_ID;
      }
      // One exact name makes the whole context exact, for the other names too: finish_lookup then
      // starts from the key marked as matched.
      if (d->exact) ctx->exact = 1;
      // The range test relies on the numeric order of the DESC_MODE constants: key-ID and
      // fingerprint modes lie between these two bounds and get no skip test.
      if (!include_unusable && (mode < DESC_MODE_SHORT_KEYID || mode > DESC_MODE_FPR_ANY))
        d->skip_fn = getkey_is_key_unusable;
    }
  }
  for (int i = 0; i < ctx->item_count; i++)
    if (ctx->items[i].skip_fn) ctx->items[i].skip_opaque = &cache;

  int rc;
  ctx->kdb_handle = keydb_handle_new(secret_mode);
  if (!ctx->kdb_handle) {
    rc = ERR_GENERAL;
  } else {
    key_node* local = nullptr;
    // A block pointer is passed even when the caller wants no block, because search_next fills pk
    // or sk only when it has one. local then owns the block until the release below.
    key_node** kb = ret_keyblock ? ret_keyblock : &local;
    if (secret_mode) {
      if (sk) {
        ctx->wanted_usage = sk->wanted_usage;
        ctx->wanted_algo = sk->wanted_algo;
      }
      rc = getkey_seckey_search_next(ctx, sk, kb);
    } else {
      if (pk) {
        ctx->wanted_usage = pk->wanted_usage;
        ctx->wanted_algo = pk->wanted_algo;
      }
      rc = getkey_pubkey_search_next(ctx, pk, kb);
    }
    key_node_release(local);
  }
  // The cache ends with this call. A handed-out context keeps its skip functions, which judge each
  // block anew when they get NULL.
  for (int i = 0; i < ctx->item_count; i++) ctx->items[i].skip_opaque = nullptr;

  // Reached after failed searches too, so the caller has to end the context, or release a handle
  // it was given, whatever rc says.
  if (ret_ctx) {
    *ret_ctx = ctx;
  } else {
    if (ret_kdbhd) {
      *ret_kdbhd = ctx->kdb_handle;
      // Cleared so that ending the context does not release the handle just handed out.
      ctx->kdb_handle = nullptr;
    }
    getkey_pubkey_search_end(ctx);
  }
  return rc;
}

int getkey_pubkey_search_start(lookup_ctx** ret_ctx, public_key* pk, string_list* names,
                               key_node** ret_keyblock) {
  return getkey_find_by_names(ret_ctx, names, pk, nullptr, 0, 1, ret_keyblock, nullptr);
}

int getkey_seckey_search_start(lookup_ctx** ret_ctx, secret_key* sk, string_list* names,
                               key_node** ret_keyblock) {
  return getkey_find_by_names(ret_ctx, names, nullptr, sk, 1, 1, ret_keyblock, nullptr);
}

int getkey_find_seckey_by_name(secret_key* sk, const char* name, int unlock) {
  // From here on the option's key counts as a named one, so unusable keys are included for it as
  // well. An empty option counts as not set, and the search takes the first usable key.
  if (!name && opt.def_secret_key && *opt.def_secret_key) name = opt.def_secret_key;
  string_list_ptr names;
  if (name) {
    string_list* list = nullptr;
    string_list_append(&list, name);
    names.reset(list);
  }
  // A key the user names is taken even when disabled.
  int rc = getkey_find_by_names(nullptr, names.get(), nullptr, sk, 1, name != nullptr, nullptr,
                                nullptr);
  // Only the caller's copy is unlocked; the block it came from has already been released.
  if (!rc && unlock && sk) rc = unlock_secret_key(sk, 0);
  return rc;
}

// ---- automatic key location ----

namespace {

// Runs one mechanism's fetch; `via` gets its announced name.
int fetch_by_mechanism(const auto_locate_entry* e, const char* name, unsigned char** fpr,
                       size_t* fpr_len, const char** via) {
  // *via is set before the fetch runs, so the caller can name the mechanism in its error message
  // as well.
  switch (e->type) {
    case AUTO_LOCATE_CERT:
      *via = "DNS CERT";
      return keyserver_fetch_dns_cert(name, fpr, fpr_len);
    case AUTO_LOCATE_PKA:
      *via = "PKA";
      return keyserver_fetch_pka(name, fpr, fpr_len);
    case AUTO_LOCATE_LDAP:
      *via = "LDAP";
      return keyserver_ldap_lookup_mail(name, fpr, fpr_len);
    case AUTO_LOCATE_KEYSERVER:
      if (!opt.keyserver) {
        *via = nullptr;
        return ERR_GENERAL;  // nothing to ask: not announced
      }
      *via = opt.keyserver->uri;
      return keyserver_lookup_names(name, fpr, fpr_len, opt.keyserver);
    case AUTO_LOCATE_URI:
      *via = e->spec->uri;
      return keyserver_lookup_names(name, fpr, fpr_len, keyserver_find_configured(e->spec));
    default:
      log_bug_here("auto-key-locate type");
  }
}

string_list* name_list_of(const char* text) {
  string_list* list = nullptr;
  string_list_append(&list, text);
  return list;
}

}  // namespace

int getkey_find_pubkey_by_name(public_key* pk, const char* name, key_node** ret_keyblock,
                               keydb_handle** ret_kdbhd, int include_unusable) {
  string_list_ptr names(name_list_of(name));
  int rc = getkey_find_by_names(nullptr, names.get(), pk, nullptr, 0, include_unusable,
                                ret_keyblock, ret_kdbhd);
  // Only a plain "not found" leads to fetching. A match without a suitable key has another code
  // and is returned as it is.
  if (rc != ERR_PUBLIC_KEY_NOT_FOUND || !mailbox_syntax_ok(name)) return rc;

  for (const auto_locate_entry* e = opt.auto_key_locate; e && rc == ERR_PUBLIC_KEY_NOT_FOUND;
       e = e->next) {
    unsigned char* fpr = nullptr;
    size_t fpr_len = 0;
    const char* via = nullptr;
    // Raised only around the fetch. As it is a counter, a nested retrieval does not clear the mark
    // of the outer one.
    in_auto_key_retrieve++;
    int frc = fetch_by_mechanism(e, name, &fpr, &fpr_len, &via);
    in_auto_key_retrieve--;
    if (!frc) {
      log_info(_("automatically retrieved `%s' via %s\n"), name, via);
    } else if (opt.verbose && via) {
      log_info(_("error retrieving `%s' via %s: %s\n"), name, via, error_code_text(frc));
    }
    // From here the search goes by fingerprint instead of the address, in later rounds too, until
    // another fetch reports a new one. The fetches themselves still get the address.
    if (!frc && fpr) {
      if (fpr_len > MAX_FINGERPRINT_LEN) log_bug_here("fpr_len<=MAX_FINGERPRINT_LEN");
      char hex[2 * MAX_FINGERPRINT_LEN + 1] = {};
      // Writes two digits and a NUL per byte, the NUL being overwritten by the next pair: {0x0A,
      // 0xFF} gives "0AFF".
      for (size_t i = 0; i < fpr_len; i++) std::snprintf(hex + 2 * i, 3, "%02X", fpr[i]);
      names.reset(name_list_of(hex));
      if (opt.verbose) log_info(_("auto-key-locate found fingerprint %s\n"), hex);
    }
    xfree(fpr);
    // The handle of the search before is replaced, not leaked.
    if (ret_kdbhd && *ret_kdbhd) {
      keydb_handle_release(*ret_kdbhd);
      *ret_kdbhd = nullptr;
    }
    // Searches even after a failed fetch. The fetch error is only logged; this result alone
    // decides whether the loop goes on.
    rc = getkey_find_by_names(nullptr, names.get(), pk, nullptr, 0, include_unusable,
                              ret_keyblock, ret_kdbhd);
  }
  return rc;
}

int getkey_auto_locate_parse(const char* text) {
  xptr<char> copy(xstrdup(text));
  char* cursor = copy.get();
  while (char* tok = next_option_token(&cursor)) {
    // Accepted without an entry: getkey_find_pubkey_by_name searches the local key rings before it
    // looks at this list.
    if (!*tok || !ascii_strcasecmp(tok, "nodefault") || !ascii_strcasecmp(tok, "local")) continue;
    int type;
    keyserver_spec* spec = nullptr;
    if (!ascii_strcasecmp(tok, "ldap")) {
      type = AUTO_LOCATE_LDAP;
    } else if (!ascii_strcasecmp(tok, "keyserver")) {
      type = AUTO_LOCATE_KEYSERVER;
    } else {
      spec = keyserver_spec_parse(tok, 1, nullptr, 0);
      if (!spec) return 0;
      type = AUTO_LOCATE_URI;
    }
    // tail ends on the last next pointer, or on the list head when the list is empty, so one
    // assignment appends in both cases. "ldap" given twice leaves one entry in its first place.
    auto_locate_entry** tail = &opt.auto_key_locate;
    bool duplicate = false;
    for (; *tail && !duplicate; tail = &(*tail)->next)
      duplicate = (*tail)->type == type &&
                  (type != AUTO_LOCATE_URI || !std::strcmp((*tail)->spec->uri, spec->uri));
    if (duplicate) {
      // A rejected URI entry's spec has no other owner.
      keyserver_spec_free(spec);
      continue;
    }
    auto* e = static_cast<auto_locate_entry*>(xcalloc(1, sizeof(auto_locate_entry)));
    e->type = type;
    e->spec = spec;
    *tail = e;
  }
  return 1;
}

void getkey_auto_locate_free() {
  // The head moves on before the entry is freed, so the option ends as NULL and can be filled
  // again.
  while (auto_locate_entry* e = opt.auto_key_locate) {
    opt.auto_key_locate = e->next;
    keyserver_spec_free(e->spec);
    xfree(e);
  }
}

// ---- user-ID strings ----

namespace {

// The cached primary user ID of the key's block, filling the cache by a
// lookup when needed; NULL when no key ring has the key.
const char* cached_uid(const uint32_t* keyid, size_t* length) {
  if (const char* s = getkey_user_id_cache_find(keyid, length)) return s;
  // Called for its side effect: with a NULL record the public-key cache is not asked, so a real
  // lookup runs and files the block's user ID for the second probe.
  if (getkey_find_pubkey(nullptr, keyid)) return nullptr;
  return getkey_user_id_cache_find(keyid, length);
}

}  // namespace

char* getkey_uid_bytes_for_keyid(const uint32_t* keyid, size_t* length) {
  size_t n = 0;
  const char* s = cached_uid(keyid, &n);
  if (!s) s = getkey_user_id_not_found(&n);
  // The text is copied because the cache or the static not-found text owns s. Its length comes
  // from n, not from a search for a NUL.
  auto* out = static_cast<char*>(xmalloc(n + 1));
  std::memcpy(out, s, n);
  out[n] = 0;
  if (length) *length = n;
  return out;
}

char* getkey_uid_native_for_keyid(const uint32_t* keyid) {
  size_t n = 0;
  xptr<char> bytes(getkey_uid_bytes_for_keyid(keyid, &n));
  return utf8_to_native(bytes.get(), n, 0);
}

char* getkey_keyid_hex_and_uid(const uint32_t* keyid) {
  size_t n = 0;
  const char* s = cached_uid(keyid, &n);
  // Widened to match %lX; {0x1, 0xAB} prints as 00000001000000AB.
  unsigned long hi = keyid[0], lo = keyid[1];
  if (!s) return xasprintf("%08lX%08lX [?]", hi, lo);
  return xasprintf("%08lX%08lX %.*s", hi, lo, static_cast<int>(n), s);
}

char* getkey_keystr_and_uid(const uint32_t* keyid) {
  size_t n = 0;
  const char* s = cached_uid(keyid, &n);
  if (!s) return xasprintf("%s [?]", keystr(keyid));
  return xasprintf("%s %.*s", keystr(keyid), static_cast<int>(n), s);
}

char* getkey_keystr_and_uid_native(const uint32_t* keyid) {
  xptr<char> text(getkey_keystr_and_uid(keyid));
  return utf8_to_native(text.get(), std::strlen(text.get()), 0);
}

unsigned long getkey_usability_lookups() { return usability_lookups; }

// Leaves the key and user-ID caches alone; getkey_test_reset empties those.
void getkey_name_test_reset() {
  usability_lookups = 0;
  disabled_check = trustdb_key_disabled;
}

}  // namespace ovk
