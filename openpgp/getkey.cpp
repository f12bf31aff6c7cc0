/*
 * Finds key blocks in the key database and hands out the block or a copy of the key that fits the
 * wanted usage. lookup is the central loop: search, read, pair with the public block in secret
 * mode, merge self-signatures, choose a key, and try the next match when none fits. A lookup_ctx
 * carries descriptions, handle, wishes and result between the steps; its found_key points into the
 * returned block and is of use only while that block lives. The raw lookups and the secret-key
 * walk search without this loop. Two process-wide caches hold public keys and user ID texts by key
 * ID.
 */
#include "openpgp/getkey.h"

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/keyid.h"
#include "openpgp/selfsig.h"
#include "runtime/convert.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

bool debug_cache() { return (opt.debug & DBG_CACHE_VALUE) != 0; }

// Both halves are kept, so keys that share only their low 32 bits do not share a cache entry.
uint64_t keyid64(const uint32_t* kid) { return (uint64_t{kid[0]} << 32) | kid[1]; }

bool is_public_key_node(const key_node* n) {
  return n->pkt->pkttype == PKT_PUBLIC_KEY || n->pkt->pkttype == PKT_PUBLIC_SUBKEY;
}
bool is_secret_key_node(const key_node* n) {
  return n->pkt->pkttype == PKT_SECRET_KEY || n->pkt->pkttype == PKT_SECRET_SUBKEY;
}

// ---- the public-key cache ----

struct pk_cache_state {
  // Keyed by key ID: a lookup is one probe, not a walk of the entries.
  std::unordered_map<uint64_t, public_key*> entries;
  // Stops cache_public_key from adding; pk_cache_find does not look at it. Only getkey_test_reset
  // clears it.
  bool disabled = false;
};
pk_cache_state& pk_cache() {
  static pk_cache_state c;
  return c;
}

// The record stays the cache's property, so callers copy it before the cache can be emptied.
const public_key* pk_cache_find(const uint32_t* keyid) {
  auto& c = pk_cache();
  auto it = c.entries.find(keyid64(keyid));
  return it == c.entries.end() ? nullptr : it->second;
}

void pk_cache_free_entries() {
  // The map holds plain owning pointers, so clear() alone would leak the records.
  for (auto& [id, pk] : pk_cache().entries) free_public_key(pk);
  pk_cache().entries.clear();
}

// ---- the user-ID cache ----

struct uid_cache_entry {
  // Needed again at eviction, to take the entry's key IDs out of by_keyid.
  std::vector<uint64_t> keyids;  // every key of the block
  std::string name;
};
struct uid_cache_state {
  // In the order added; the newest is the last and the one that makes room.
  std::vector<std::unique_ptr<uid_cache_entry>> entries;
  // Points at the objects the unique_ptrs own, which stay in place when the vector grows. An entry
  // has to leave this map before it is destroyed.
  std::unordered_map<uint64_t, const uid_cache_entry*> by_keyid;
};
uid_cache_state& uid_cache() {
  static uid_cache_state c;
  return c;
}

// ---- choosing the key ----

bool time_not_yet(uint32_t created, uint32_t now) {
  // A key created exactly now is valid already; only a later time counts as not yet.
  return created > now && !opt.ignore_valid_from;
}

// The node of the key that suits ctx's usage, NULL when none; the matched
// user ID goes to *ret_uid.
key_node* finish_lookup(lookup_ctx* ctx, user_id** ret_uid) {
  // Needs a block whose self-signatures are merged, since it takes valid, usage, revocation_state
  // and expired_at as they stand.
  key_node* keyblock = ctx->keyblock;
  if (keyblock->pkt->pkttype != PKT_PUBLIC_KEY) log_bug_here("keyblock->pkt->pkttype == PKT_PUBLIC_KEY");
  // Only the low three bits of the wish count: 5 stays 5, while 8 becomes 0 and takes the early
  // return for "no wish".
  unsigned wanted = static_cast<unsigned>(ctx->wanted_usage) & 7;
  // Certifying is left to the primary key whatever the subkeys offer. In compliance modes 5 and 6
  // signing is as well, and the subkey loop is then skipped.
  bool req_prim = (wanted & PUBKEY_USAGE_CERT) ||
                  ((opt.compliance == 5 || opt.compliance == 6) && (wanted & PUBKEY_USAGE_SIGN));
  ctx->found_key = nullptr;
  key_node* foundk = nullptr;
  user_id* foundu = nullptr;
  // user_flag bit 1 marks the matched key and bit 2 the matched user ID. Bit 1 is looked at only
  // in an exact context, where it narrows the choice to that key.
  if (ctx->exact)
    for (key_node* k = keyblock; k; k = k->next)
      if (k->user_flag & 1) {
        if (!is_public_key_node(k))
          log_bug_here("k->pkt->pkttype == PKT_PUBLIC_KEY || k->pkt->pkttype == PKT_PUBLIC_SUBKEY");
        foundk = k;
        break;
      }
  for (key_node* k = keyblock; k; k = k->next)
    if (k->user_flag & 2) {
      if (k->pkt->pkttype != PKT_USER_ID) log_bug_here("k->pkt->pkttype == PKT_USER_ID");
      foundu = k->pkt->pkt.user_id;
      break;
    }
  *ret_uid = foundu;
  public_key* main_pk = keyblock->pkt->pkt.public_key;
  if (debug_cache())
    log_debug("finish_lookup: checking key %08lX (%s)(req_usage=%x)\n",
              static_cast<unsigned long>(keyid_from_public_key(main_pk, nullptr)),
              foundk ? "one" : "all", wanted);
  // Without a wish nothing is tested, so a revoked, expired or invalid key is returned too: the
  // matched one in an exact context, else the primary.
  if (!wanted) return foundk ? foundk : keyblock;

  uint32_t now = current_time();
  key_node* latest_key = nullptr;
  uint32_t latest_date = 0;
  // When the exact match is the primary key itself, no subkey may take its place.
  if (!req_prim && foundk != keyblock) {
    // With an exact match this runs once, for that key. Otherwise it starts at the primary, which
    // the type test passes over, and goes through the subkeys.
    for (key_node* k = foundk ? foundk : keyblock; k; k = foundk ? nullptr : k->next) {
      if (k->pkt->pkttype != PKT_PUBLIC_SUBKEY) continue;
      public_key* pk = k->pkt->pkt.public_key;
      if (debug_cache())
        log_debug("\tchecking subkey %08lX\n",
                  static_cast<unsigned long>(keyid_from_public_key(pk, nullptr)));
      if (!pk->valid) {
        if (debug_cache()) log_debug("\tsubkey not valid\n");
        continue;
      }
      if (pk->revocation_state) {
        if (debug_cache()) log_debug("\tsubkey has been revoked\n");
        continue;
      }
      if (pk->expired_at) {
        if (debug_cache()) log_debug("\tsubkey has expired\n");
        continue;
      }
      if (time_not_yet(pk->created, now)) {
        if (debug_cache()) log_debug("\tsubkey not yet valid\n");
        continue;
      }
      // One common bit is enough: want 3 and have 2 fit, since 3 & 2 is 2.
      if (!(pk->usage & wanted)) {
        if (debug_cache())
          log_debug("\tusage does not match: want=%x have=%x\n", wanted, unsigned{pk->usage});
        continue;
      }
      if (debug_cache()) log_debug("\tsubkey looks fine\n");
      // Ties keep the earlier subkey; the first fit is taken even when
      // its creation time is 0.
      if (!latest_key || pk->created > latest_date) {
        // With fitting subkeys created at 100, 300 and 300 the second is kept: 300 > 100 replaces
        // the first, 300 > 300 does not replace the second.
        latest_date = pk->created;
        latest_key = k;
      }
    }
  }
  if (!latest_key) {
    // An exactly named subkey that failed the tests gives NULL instead of falling back to the
    // primary key. When the primary is required, it is tried all the same.
    if (ctx->exact && foundk != keyblock && !req_prim) {
      // The caller asked for exactly that subkey.
    } else {
      if (debug_cache() && !foundk && !req_prim)
        log_debug("\tno suitable subkeys found - trying primary\n");
      if (!main_pk->valid) {
        if (debug_cache()) log_debug("\tprimary key not valid\n");
      } else if (main_pk->revocation_state) {
        if (debug_cache()) log_debug("\tprimary key has been revoked\n");
      } else if (main_pk->expired_at) {
        if (debug_cache()) log_debug("\tprimary key has expired\n");
      } else if (!(main_pk->usage & wanted)) {
        if (debug_cache())
          log_debug("\tprimary key usage does not match: want=%x have=%x\n", wanted,
                    unsigned{main_pk->usage});
      } else {
        if (debug_cache()) log_debug("\tprimary key may be used\n");
        latest_key = keyblock;
      }
    }
  }
  // NULL makes lookup drop this block and go on to the next match.
  if (!latest_key && debug_cache()) log_debug("\tno suitable key found -  giving up\n");
  return latest_key;
}

// ---- pairing secret blocks with public ones ----

// The first public block whose primary key has the secret primary key's
// public part; a key ID alone may be shared by another key.
key_node* find_public_block(secret_key* sk) {
  uint32_t kid[2];
  keyid_from_secret_key(sk, kid);
  // A separate public handle, so the secret search in progress keeps its position in the caller's
  // context.
  keydb_handle_ptr hd(keydb_handle_new(0));
  key_search_desc desc{};
  desc.mode = DESC_MODE_LONG_KEYID;
  desc.keyid[0] = kid[0];
  desc.keyid[1] = kid[1];
  for (;;) {
    int rc = keydb_search2(hd.get(), &desc, 1, nullptr);
    if (rc) {
      // -1 is the ordinary end of the search and is not worth a message.
      if (rc != -1) log_error("keydb_search failed: %s\n", error_code_text(rc));
      return nullptr;
    }
    key_node* kb = nullptr;
    rc = keydb_get_keyblock(hd.get(), &kb);
    if (rc) {
      log_error("keydb_get_keyblock failed: %s\n", error_code_text(rc));
      // An unreadable block does not end the search; a later match may be the right one.
      continue;
    }
    if (kb->pkt->pkttype == PKT_PUBLIC_KEY &&
        !compare_public_with_secret_key(kb->pkt->pkt.public_key, sk))
      return kb;
    key_node_release(kb);
  }
}

// NULL when no secret subkey has the same public part. premerge_public_with_secret drops such
// public subkeys, which lets the later merge treat NULL as an internal error.
key_node* find_secret_subkey(key_node* secblock, const public_key* pk) {
  for (key_node* s = secblock; s; s = s->next)
    if (s->pkt->pkttype == PKT_SECRET_SUBKEY &&
        !compare_public_with_secret_key(pk, s->pkt->pkt.secret_key))
      return s;
  return nullptr;
}

// Drops the public subkeys that have no secret counterpart and carries the
// secret block's match marks over. The subkeys whose secret part is absent
// go to *stubs: they can neither sign nor authenticate.
void premerge_public_with_secret(key_node* pubblock, key_node* secblock,
                                 std::vector<public_key*>* stubs) {
  if (pubblock->pkt->pkttype != PKT_PUBLIC_KEY) log_bug_here("pubblock->pkt->pkttype == PKT_PUBLIC_KEY");
  if (secblock->pkt->pkttype != PKT_SECRET_KEY) log_bug_here("secblock->pkt->pkttype == PKT_SECRET_KEY");
  // These marks come from the search by primary key ID in find_public_block, not from the caller's
  // search. Left in place, they would make finish_lookup take the wrong node for the match.
  for (key_node* n = pubblock; n; n = n->next) n->user_flag &= ~3;
  // Stays true from a dropped subkey to the next subkey, so that the nodes belonging to it, such
  // as its signatures, are dropped too.
  bool dropping = false;
  bool dropped = false;
  for (key_node* n = pubblock->next; n; n = n->next) {
    if (n->pkt->pkttype != PKT_PUBLIC_SUBKEY) {
      if (dropping) key_node_mark_deleted(n);
      continue;
    }
    public_key* pk = n->pkt->pkt.public_key;
    key_node* s = find_secret_subkey(secblock, pk);
    dropping = !s;
    if (!s) {
      if (opt.verbose)
        log_info(_("no secret subkey for public subkey %s - ignoring\n"), keystr_from_public_key(pk));
      key_node_mark_deleted(n);
      dropped = true;
      continue;
    }
    if (s->pkt->pkt.secret_key->protect.s2k.mode == S2K_MODE_DUMMY) {
      pk->usage &= ~(PUBKEY_USAGE_SIGN | PUBKEY_USAGE_AUTH);
      // The pointers lead into pubblock. lookup has to use them before merge_public_with_secret,
      // which frees the public keys.
      stubs->push_back(pk);
    }
    // finish_lookup sees only the public block, so without this an exact search for a secret
    // subkey would lose its match.
    n->user_flag |= s->user_flag & 3;
  }
  if (dropped) (void)key_node_commit(&pubblock);  // the root is a primary key, never deleted
  pubblock->user_flag |= secblock->user_flag & 3;
}

void to_secret_node(key_node* n, const secret_key* sk, int pkttype) {
  // The order matters: the public key is read before free_packet destroys it, and the copy is made
  // last so that it has the filled-in state. The cast writes into the secret block, which
  // merge_public_with_secret releases when it is done.
  fill_secret_key_from_public(n->pkt->pkt.public_key, const_cast<secret_key*>(sk));
  free_packet(n->pkt);
  // free_packet leaves the old type in place, so it must be set to agree with the new payload.
  n->pkt->pkttype = pkttype;
  n->pkt->pkt.secret_key = copy_secret_key(nullptr, sk);
}

// Turns the merged public block into the secret block: each key node takes
// a copy of its secret key filled with the public key's state.
void merge_public_with_secret(key_node* pubblock, key_node* secblock) {
  if (pubblock->pkt->pkttype != PKT_PUBLIC_KEY) log_bug_here("pubblock->pkt->pkttype == PKT_PUBLIC_KEY");
  if (secblock->pkt->pkttype != PKT_SECRET_KEY) log_bug_here("secblock->pkt->pkttype == PKT_SECRET_KEY");
  // Other nodes stay as they are, so the result keeps the public block's user IDs and signatures
  // around the secret keys.
  for (key_node* n = pubblock; n; n = n->next) {
    if (n->pkt->pkttype == PKT_PUBLIC_KEY) {
      if (n != pubblock) log_bug_here("pub == pubblock");
      to_secret_node(n, secblock->pkt->pkt.secret_key, PKT_SECRET_KEY);
    } else if (n->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      key_node* s = find_secret_subkey(secblock, n->pkt->pkt.public_key);
      // Not expected after the premerge, which removed the public subkeys without a secret
      // counterpart.
      if (!s) log_bug_here();
      to_secret_node(n, s->pkt->pkt.secret_key, PKT_SECRET_SUBKEY);
    }
  }
  // The secret block is used up here; its keys live on as copies, and the caller must not release
  // it again.
  key_node_release(secblock);
}

// ---- contexts of one call ----

// A context in the caller's storage with one description.
struct single_lookup {
  lookup_ctx ctx{};
  key_search_desc desc{};

  single_lookup(int secret, int mode, int exact) {
    desc.mode = mode;
    ctx.exact = exact;
    // Tells getkey_pubkey_search_end not to free this context, which was not allocated by
    // getkey_ctx_new.
    ctx.caller_owned = 1;
    ctx.item_count = 1;
    ctx.items = &desc;
    ctx.kdb_handle = keydb_handle_new(secret);
  }
  ~single_lookup() {
    key_node_release(ctx.keyblock);
    keydb_handle_release(ctx.kdb_handle);
  }
  // A copy's items would point at the other object's desc, and both destructors would release the
  // same handle.
  single_lookup(const single_lookup&) = delete;
  single_lookup& operator=(const single_lookup&) = delete;

  // The usage and algorithm the caller's key record asks for.
  template <typename Record>
  void want(const Record* rec) {
    // If this is not called the wish stays 0, and finish_lookup takes the block without testing
    // usage, expiry or revocation.
    ctx.wanted_usage = rec->wanted_usage;
    ctx.wanted_algo = rec->wanted_algo;
  }
  void set_keyid(const uint32_t* keyid) {
    desc.keyid[0] = keyid[0];
    desc.keyid[1] = keyid[1];
  }
  // Fingerprints of 16 or 20 bytes; false for another length.
  bool set_fpr(const uint8_t* fpr, size_t length) {
    // On false the mode is unchanged, and the callers return without searching.
    if (length != 16 && length != 20) return false;
    desc.mode = length == 16 ? DESC_MODE_FPR_16 : DESC_MODE_FPR_20;
    std::memcpy(desc.fingerprint, fpr, length);
    return true;
  }
};

// The chosen key of a successful lookup, else the block's first key.
key_node* chosen_node(lookup_ctx* ctx, key_node* keyblock) {
  // In secret mode the merge swaps the payload but keeps the node, so found_key is still right
  // afterwards.
  return ctx->found_key ? ctx->found_key : keyblock;
}

void copy_found_public(lookup_ctx* ctx, key_node* keyblock, public_key* pk) {
  key_node* k = chosen_node(ctx, keyblock);
  if (!is_public_key_node(k))
    log_bug_here("a->pkt->pkttype == PKT_PUBLIC_KEY || a->pkt->pkttype == PKT_PUBLIC_SUBKEY");
  // The old fields are released first because the copy is written over them.
  release_public_key_fields(pk);
  copy_public_key(pk, k->pkt->pkt.public_key);
}

void copy_found_secret(lookup_ctx* ctx, key_node* keyblock, secret_key* sk) {
  key_node* k = chosen_node(ctx, keyblock);
  if (!is_secret_key_node(k))
    log_bug_here("a->pkt->pkttype == PKT_SECRET_KEY || a->pkt->pkttype == PKT_SECRET_SUBKEY");
  // No release is needed before this: copy_secret_key frees the MPIs of a record it is given.
  copy_secret_key(sk, k->pkt->pkt.secret_key);
}

int find_pubkey_by_fpr_hook(public_key* pk, const uint8_t* fpr, size_t length) {
  return getkey_find_pubkey_by_fpr(pk, fpr, length);
}

// Linking key lookup makes version 3 fingerprints resolvable.
const bool fpr_hook_installed = [] {
  // Runs during static initialization; the constant exists only to give the call a place.
  keyid_set_fpr_lookup(find_pubkey_by_fpr_hook);
  return true;
}();

}  // namespace

// ---- the search loop ----

lookup_ctx* getkey_ctx_new(int item_count) {
  if (item_count < 0) log_bug_here("item_count >= 0");
  // Context and descriptions share one allocation, so a single xfree releases both. For three
  // names that is one lookup_ctx followed by three key_search_desc, the first at ctx + 1.
  size_t n = sizeof(lookup_ctx) + static_cast<size_t>(item_count) * sizeof(key_search_desc);
  auto* ctx = static_cast<lookup_ctx*>(xmalloc_zeroed(n));
  ctx->item_count = item_count;
  ctx->items = reinterpret_cast<key_search_desc*>(ctx + 1);
  return ctx;
}

// Returns the first match that has a suitable key and leaves the handle behind it, so another call
// with the same context continues from there. On success the caller owns the block; on failure
// *ret_keyblock is NULL.
int lookup(lookup_ctx* ctx, key_node** ret_keyblock, int secret_mode) {
  if (!ret_keyblock) log_bug_here("ret_keyblock");
  *ret_keyblock = nullptr;
  int rc;
  // Lets the end tell "matches, but none fits" from "no match".
  bool no_suitable_key = false;
  key_node* secblock = nullptr;
  for (;;) {
    rc = keydb_search2(ctx->kdb_handle, ctx->items, static_cast<size_t>(ctx->item_count), nullptr);
    if (rc) break;
    // Continue after this block, on this pass and on the next call.
    if (ctx->items[0].mode == DESC_MODE_FIRST) ctx->items[0].mode = DESC_MODE_NEXT;
    rc = keydb_get_keyblock(ctx->kdb_handle, &ctx->keyblock);
    if (rc) {
      log_error("keydb_get_keyblock failed: %s\n", error_code_text(rc));
      key_node_release(ctx->keyblock);
      ctx->keyblock = nullptr;
      // An unreadable block does not count as unsuitable: if it was the only match, the result is
      // "not found".
      continue;
    }
    // Made anew for each block, because the pointers are of no use once that block is gone.
    std::vector<public_key*> stubs;
    if (secret_mode) {
      if (ctx->keyblock->pkt->pkttype != PKT_SECRET_KEY) log_bug_here();
      // The public block takes the secret one's place in the context, since self-signatures are
      // merged and the key is chosen on public keys. The secret block waits in secblock.
      secblock = ctx->keyblock;
      ctx->keyblock = find_public_block(secblock->pkt->pkt.secret_key);
      if (!ctx->keyblock) {
        if (!opt.quiet)
          log_info(_("key %s: secret key without public key - skipped\n"),
                   keystr_from_secret_key(secblock->pkt->pkt.secret_key));
        key_node_release(secblock);
        secblock = nullptr;
        continue;
      }
      // Comes before the choice, so that a public subkey without a secret counterpart cannot be
      // picked.
      premerge_public_with_secret(ctx->keyblock, secblock, &stubs);
    }
    merge_selfsigs(ctx->keyblock);
    // The merge recomputes usage from the binding signatures; a subkey
    // without its secret part still cannot sign.
    for (public_key* pk : stubs) pk->usage &= ~(PUBKEY_USAGE_SIGN | PUBKEY_USAGE_AUTH);
    user_id* foundu = nullptr;
    key_node* k = finish_lookup(ctx, &foundu);
    if (!k) {
      // Only this case sets the flag. The search goes on, as another key with the same user ID may
      // fit.
      no_suitable_key = true;
      key_node_release(ctx->keyblock);
      ctx->keyblock = nullptr;
      key_node_release(secblock);
      secblock = nullptr;
      continue;
    }
    public_key* pk = k->pkt->pkt.public_key;
    if (debug_cache())
      log_debug("\tusing key %08lX\n", static_cast<unsigned long>(keyid_from_public_key(pk, nullptr)));
    // Drops an earlier reference before taking the new one. Because the reference is counted, the
    // user ID outlives the block in copies of the key.
    release_user_id(pk->lookup_uid);
    pk->lookup_uid = foundu ? user_id_add_ref(foundu) : nullptr;
    ctx->found_key = k;
    if (k != ctx->keyblock && opt.verbose) {
      std::string sub = keystr_from_public_key(pk);
      log_info(_("using subkey %s instead of primary key %s\n"), sub.c_str(),
               keystr_from_public_key(ctx->keyblock->pkt->pkt.public_key));
    }
    // Must run before the secret merge: cache_user_id looks for public key nodes and stops with an
    // internal error when it finds none.
    cache_user_id(ctx->keyblock);
    if (secret_mode) merge_public_with_secret(ctx->keyblock, secblock);
    *ret_keyblock = ctx->keyblock;
    // The block is the caller's now; left here, it would be released a second time by the
    // destructor of single_lookup.
    ctx->keyblock = nullptr;
    ctx->last_result = 0;
    return 0;
  }
  // -1 does not reach the caller: it becomes "unusable" when a match was turned down and "not
  // found" otherwise. getkey_find_pubkey_by_name fetches keys only for the latter. Other search
  // errors are passed on unchanged.
  if (rc != -1) {
    log_error("keydb_search failed: %s\n", error_code_text(rc));
  } else if (no_suitable_key) {
    rc = secret_mode ? ERR_UNUSABLE_SECRET_KEY : ERR_UNUSABLE_PUBLIC_KEY;
  } else {
    rc = secret_mode ? ERR_SECRET_KEY_NOT_AVAILABLE : ERR_PUBLIC_KEY_NOT_FOUND;
  }
  key_node_release(ctx->keyblock);
  ctx->keyblock = nullptr;
  ctx->last_result = rc;
  return rc;
}

namespace {

// lookup on a name-search context, copying the chosen key out when both
// a record and a block pointer are given.
template <typename Record>
int search_next(lookup_ctx* ctx, Record* rec, key_node** ret_keyblock, int secret,
                void (*copy_out)(lookup_ctx*, key_node*, Record*)) {
  key_node* local = nullptr;
  // lookup insists on a block pointer, so a block the caller did not ask for lands in local and is
  // released below.
  int rc = lookup(ctx, ret_keyblock ? ret_keyblock : &local, secret);
  if (!rc && rec && ret_keyblock) copy_out(ctx, *ret_keyblock, rec);
  key_node_release(local);
  return rc;
}

}  // namespace

int getkey_pubkey_search_next(lookup_ctx* ctx, public_key* pk, key_node** ret_keyblock) {
  return search_next(ctx, pk, ret_keyblock, 0, copy_found_public);
}

int getkey_seckey_search_next(lookup_ctx* ctx, secret_key* sk, key_node** ret_keyblock) {
  return search_next(ctx, sk, ret_keyblock, 1, copy_found_secret);
}

void getkey_pubkey_search_end(lookup_ctx* ctx) {
  if (!ctx) return;
  // The handle goes in every case, the memory only if getkey_ctx_new allocated it. A block handed
  // out earlier is not touched.
  keydb_handle_release(ctx->kdb_handle);
  ctx->kdb_handle = nullptr;
  if (!ctx->caller_owned) xfree(ctx);
}

void getkey_seckey_search_end(lookup_ctx* ctx) { getkey_pubkey_search_end(ctx); }

// The handle is lent: the context still owns it and releases it at the end of the search.
keydb_handle* getkey_ctx_keydb_handle(lookup_ctx* ctx) { return ctx->kdb_handle; }

// ---- by key ID and fingerprint ----

int getkey_find_pubkey(public_key* pk, const uint32_t* keyid) {
  if (pk) {
    // Without a record the cache is passed over and the lookup runs. cached_uid in the name lookup
    // depends on that to get the user-ID cache filled.
    if (const public_key* hit = pk_cache_find(keyid)) {
      release_public_key_fields(pk);
      copy_public_key(pk, hit);
      return 0;
    }
  }
  public_key tmp{};
  public_key* out = pk ? pk : &tmp;
  // Exact, so the key ID of a subkey gives that subkey and not its primary key.
  single_lookup l(0, DESC_MODE_LONG_KEYID, 1);
  l.set_keyid(keyid);
  l.want(out);
  key_node* kb = nullptr;
  int rc = lookup(&l.ctx, &kb, 0);
  if (!rc) {
    copy_found_public(&l.ctx, kb, out);
    // Stores a copy of its own, so out still belongs to the caller, or to this function when it is
    // tmp.
    cache_public_key(out);
  }
  key_node_release(kb);
  // tmp lies on the stack, so only what its fields own is released.
  if (!pk) release_public_key_fields(&tmp);
  // The reason for a failure is lost here: an unusable key is reported as not found too.
  return rc ? ERR_PUBLIC_KEY_NOT_FOUND : 0;
}

key_node* getkey_find_pubkeyblock(const uint32_t* keyid) {
  // Neither exact nor with a wish, so the block is returned whatever the state of its keys. A
  // subkey's ID also gives the whole block.
  single_lookup l(0, DESC_MODE_LONG_KEYID, 0);
  l.set_keyid(keyid);
  key_node* kb = nullptr;
  if (lookup(&l.ctx, &kb, 0)) return nullptr;
  return kb;
}

int getkey_find_pubkeyblock_by_fpr(key_node** ret_keyblock, const uint8_t* fpr, size_t length) {
  *ret_keyblock = nullptr;
  single_lookup l(0, DESC_MODE_NONE, 0);
  if (!l.set_fpr(fpr, length)) return ERR_GENERAL;
  return lookup(&l.ctx, ret_keyblock, 0);
}

namespace {

// The key with that fingerprint exactly, copied into rec when given.
template <typename Record>
int find_key_by_fpr(Record* rec, const uint8_t* fpr, size_t length, int secret,
                    void (*copy_out)(lookup_ctx*, key_node*, Record*)) {
  // The wishes in rec are not read, so a revoked or expired key is found as well. Being exact, a
  // subkey's fingerprint gives the subkey.
  single_lookup l(secret, DESC_MODE_NONE, 1);
  if (!l.set_fpr(fpr, length)) return ERR_GENERAL;
  key_node* kb = nullptr;
  int rc = lookup(&l.ctx, &kb, secret);
  // Copied before the release, because found_key points into kb.
  if (!rc && rec) copy_out(&l.ctx, kb, rec);
  key_node_release(kb);
  return rc;
}

}  // namespace

int getkey_find_pubkey_by_fpr(public_key* pk, const uint8_t* fpr, size_t length) {
  return find_key_by_fpr(pk, fpr, length, 0, copy_found_public);
}

int getkey_find_seckey_by_fpr(secret_key* sk, const uint8_t* fpr, size_t length) {
  return find_key_by_fpr(sk, fpr, length, 1, copy_found_secret);
}

int getkey_find_seckeyblock_by_fpr(key_node** ret_keyblock, const uint8_t* fpr, size_t length) {
  *ret_keyblock = nullptr;
  if (length == 16) return ERR_GENERAL;
  single_lookup l(1, DESC_MODE_FPR_20, 0);
  // desc starts zeroed, so a shorter fingerprint is filled up with zero bytes; of a longer one
  // only the first 20 bytes are used.
  std::memcpy(l.desc.fingerprint, fpr, length < 20 ? length : 20);
  return lookup(&l.ctx, ret_keyblock, 1);
}

int getkey_find_seckey(secret_key* sk, const uint32_t* keyid) {
  single_lookup l(1, DESC_MODE_LONG_KEYID, 1);
  l.set_keyid(keyid);
  // Reads sk, which therefore must not be NULL.
  l.want(sk);
  key_node* kb = nullptr;
  int rc = lookup(&l.ctx, &kb, 1);
  if (!rc) copy_found_secret(&l.ctx, kb, sk);
  key_node_release(kb);
  // Works on the caller's copy. When unlocking fails its error is returned, though sk has been
  // filled by then.
  if (!rc) rc = unlock_secret_key(sk, 0);
  return rc;
}

// ---- raw lookups ----

namespace {

// The first key of the block a raw search found, as stored: 0, or
// ERR_PUBLIC_KEY_NOT_FOUND when nothing was found or it cannot be read;
// another search error passes unchanged.
int read_raw_found(keydb_handle* hd, int search_rc, kbnode_ptr* ret_kb) {
  if (search_rc == -1) return ERR_PUBLIC_KEY_NOT_FOUND;
  if (search_rc) return search_rc;
  key_node* raw = nullptr;
  int rc = keydb_get_keyblock(hd, &raw);
  // Ownership passes before rc is tested, so anything that was read is released on the error path
  // too.
  ret_kb->reset(raw);
  if (rc) {
    log_error("keydb_get_keyblock failed: %s\n", error_code_text(rc));
    return ERR_PUBLIC_KEY_NOT_FOUND;
  }
  if (!is_public_key_node(raw))
    log_bug_here("keyblock->pkt->pkttype == PKT_PUBLIC_KEY || keyblock->pkt->pkttype == PKT_PUBLIC_SUBKEY");
  return 0;
}

}  // namespace

int getkey_find_pubkey_raw(public_key* pk, const uint32_t* keyid) {
  if (!pk) log_bug_here("pk");
  const public_key* found = pk_cache_find(keyid);
  kbnode_ptr kb;
  if (!found) {
    // This handle ends with the block below, while kb, declared outside it, keeps found valid
    // until the copy is made.
    keydb_handle_ptr hd(keydb_handle_new(0));
    if (int rc = read_raw_found(hd.get(), keydb_search_long_keyid(hd.get(), keyid), &kb)) return rc;
    uint32_t kid[2];
    keyid_from_public_key(kb->pkt->pkt.public_key, kid);
    // A match on a subkey does not name a primary key.
    if (kid[0] != keyid[0] || kid[1] != keyid[1]) return ERR_PUBLIC_KEY_NOT_FOUND;
    found = kb->pkt->pkt.public_key;
  }
  release_public_key_fields(pk);
  copy_public_key(pk, found);
  return 0;
}

int getkey_find_pubkey_by_fpr_raw(public_key* pk, const uint8_t* fpr, size_t length) {
  // keydb_search_fingerprint takes no length, so a shorter fingerprint is extended with zero bytes
  // and a longer one is cut.
  uint8_t padded[MAX_FINGERPRINT_LEN] = {};
  std::memcpy(padded, fpr, length < sizeof padded ? length : sizeof padded);
  keydb_handle_ptr hd(keydb_handle_new(0));
  kbnode_ptr kb;
  if (int rc = read_raw_found(hd.get(), keydb_search_fingerprint(hd.get(), padded), &kb)) return rc;
  if (pk) {
    release_public_key_fields(pk);
    copy_public_key(pk, kb->pkt->pkt.public_key);
  }
  return 0;
}

int getkey_has_seckey(const uint32_t* keyid) {
  keydb_handle_ptr hd(keydb_handle_new(1));
  // The block is not read, so a key whose secret part is absent counts as present too.
  int rc = keydb_search_long_keyid(hd.get(), keyid);
  return rc == -1 ? ERR_SECRET_KEY_NOT_AVAILABLE : rc;
}

// ---- walking every secret key ----

struct seckey_iterator {
  // Set when the search has ended. hd is released and NULL from then on, and later calls return -1
  // at once.
  bool eof;
  bool first;
  keydb_handle* hd;
  // Owns the nodes that node points to; released before the next block is read.
  key_node* keyblock;
  key_node* node;  // the next node to look at
};

int getkey_seckey_iterate(seckey_iterator** state, secret_key* sk, int with_subkeys, int with_stubs) {
  // A NULL state begins the walk. The caller passes the same state until it gets -1, then calls
  // once more with a NULL sk to free it. That last call is needed after an error as well.
  if (!*state) {
    *state = static_cast<seckey_iterator*>(xmalloc_zeroed(sizeof(seckey_iterator)));
    (*state)->first = true;
    (*state)->hd = keydb_handle_new(1);
  }
  seckey_iterator* c = *state;
  if (!sk) {
    keydb_handle_release(c->hd);
    key_node_release(c->keyblock);
    xfree(c);
    *state = nullptr;
    return 0;
  }
  if (c->eof) return -1;
  for (;;) {
    // node is NULL on the first call and at the end of a block, in which case the code below
    // fetches the next block.
    for (key_node* n = c->node; n; n = n->next) {
      int t = n->pkt->pkttype;
      if (t != PKT_SECRET_KEY && !(with_subkeys && t == PKT_SECRET_SUBKEY)) continue;
      if (!with_stubs && n->pkt->pkt.secret_key->protect.s2k.mode == S2K_MODE_DUMMY) continue;
      copy_secret_key(sk, n->pkt->pkt.secret_key);
      // Saved before the return, so the next call resumes behind the key just given.
      c->node = n->next;
      return 0;
    }
    key_node_release(c->keyblock);
    c->keyblock = c->node = nullptr;
    int rc = c->first ? keydb_search_first(c->hd) : keydb_search_next(c->hd);
    c->first = false;
    // Any nonzero result, be it the end or an error, finishes the walk with -1.
    if (rc) {
      keydb_handle_release(c->hd);
      c->hd = nullptr;
      c->eof = true;
      return -1;
    }
    rc = keydb_get_keyblock(c->hd, &c->keyblock);
    // eof stays false, so the walk can be continued: another call goes on with the next block.
    if (rc) return rc;
    c->node = c->keyblock;
  }
}

// ---- the caches ----

void cache_user_id(key_node* keyblock) {
  auto& c = uid_cache();
  std::vector<uint64_t> keyids;
  for (key_node* k = keyblock; k; k = k->next) {
    if (!is_public_key_node(k)) continue;
    uint32_t kid[2];
    keyid_from_public_key(k->pkt->pkt.public_key, kid);
    keyids.push_back(keyid64(kid));
  }
  if (keyids.empty()) log_bug_here();
  // One known key ID is enough to leave the block out. The earlier entry stays as it is, even if
  // the primary user ID has changed since.
  for (uint64_t id : keyids)
    if (c.by_keyid.count(id)) {
      if (debug_cache()) log_debug("cache_user_id: already in cache\n");
      return;
    }
  auto e = std::make_unique<uid_cache_entry>();
  const user_id* primary = nullptr;
  for (key_node* k = keyblock; k && !primary; k = k->next)
    if (k->pkt->pkttype == PKT_USER_ID && !k->pkt->pkt.user_id->attribute_data &&
        k->pkt->pkt.user_id->primary)
      primary = k->pkt->pkt.user_id;
  // Without a primary user ID the not-found text itself is stored, so later finds return that text
  // and not NULL.
  if (primary) {
    e->name.assign(primary->name, static_cast<size_t>(primary->len));
  } else {
    size_t n = 0;
    const char* s = getkey_user_id_not_found(&n);
    e->name.assign(s, n);
  }
  // The map entries go first, as they would point at a destroyed object. No other cache entry uses
  // these key IDs, because a block with a known ID is refused above.
  if (c.entries.size() >= static_cast<size_t>(UID_CACHE_LIMIT)) {
    for (uint64_t id : c.entries.back()->keyids) c.by_keyid.erase(id);
    c.entries.pop_back();
  }
  e->keyids = std::move(keyids);
  // Taking the plain pointer before the move is fine: moving the unique_ptr leaves the entry at
  // its address.
  for (uint64_t id : e->keyids) c.by_keyid[id] = e.get();
  c.entries.push_back(std::move(e));
}


void cache_public_key(public_key* pk) {
  auto& c = pk_cache();
  if (c.disabled || pk->no_cache) return;
  int a = pk->pubkey_algo;
  // Keys with other algorithm numbers are not cached, so each search for them goes to the key
  // database.
  if (a != 1 && a != 2 && a != 3 && a != 16 && a != 17) return;
  uint32_t kid[2];
  keyid_from_public_key(pk, kid);
  if (c.entries.count(keyid64(kid))) {
    if (debug_cache()) log_debug("cache_public_key: already in cache\n");
    return;
  }
  if (c.entries.size() >= static_cast<size_t>(PK_CACHE_LIMIT)) {
    // Keys already cached stay findable; only adding stops.
    c.disabled = true;
    if (opt.verbose > 1) log_info(_("too many entries in pk cache - disabled\n"));
    return;
  }
  // The cache owns this copy until pk_cache_free_entries releases it.
  c.entries.emplace(keyid64(kid), copy_public_key(nullptr, pk));
}

void getkey_pk_cache_disable() {
  // Unlike the stop at the limit, this also drops the entries, so later lookups by key ID go to
  // the key database.
  pk_cache_free_entries();
  pk_cache().disabled = true;
}

// The text belongs to the cache and may vanish when a later lookup evicts the entry, so it must be
// copied before that. On NULL, *length is left as it was.
const char* getkey_user_id_cache_find(const uint32_t* keyid, size_t* length) {
  auto& c = uid_cache();
  auto it = c.by_keyid.find(keyid64(keyid));
  if (it == c.by_keyid.end()) return nullptr;
  if (length) *length = it->second->name.size();
  return it->second->name.c_str();
}

const char* getkey_user_id_not_found(size_t* length) {
  // Translated and converted once, at the first call, then kept for the life of the program;
  // callers must not free it.
  static char* text = native_to_utf8(_("[User ID not found]"));
  if (length) *length = std::strlen(text);
  return text;
}

void getkey_test_reset() {
  pk_cache_free_entries();
  pk_cache().disabled = false;
  // Both containers are emptied together, since by_keyid points at what entries owns.
  uid_cache().entries.clear();
  uid_cache().by_keyid.clear();
}

}  // namespace ovk
