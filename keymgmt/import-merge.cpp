// Merging an arriving key block into the stored block of the same key,
// and the checks import runs around storing: duplicate user IDs,
// designated revokers whose keys are missing, preferences for algorithms
// this system cannot use.
#include <cstdio>
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/md.h"
#include "frontend/services.h"
#include "keymgmt/import.h"
#include "keymgmt/keyedit.h"
#include "keymgmt/keyserver.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey-name.h"
#include "openpgp/getkey.h"
#include "openpgp/keydb.h"
#include "openpgp/keyid.h"
#include "openpgp/selfsig.h"
#include "openpgp/sigcheck.h"
#include "openpgp/trustdb-validate.h"
#include "openpgp/trustdb.h"
#include "runtime/convert.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

// Folds what an arriving public block has and the stored block lacks into the stored one, and
// writes it back through the handle that found it. import_merge_stored drives the steps in a fixed
// order: key signatures, certifications of shared user IDs, new user IDs, new subkeys, signatures
// of shared subkeys. The steps share one merge_counts, which decides whether anything is written,
// and the NODE_COPIED mark for nodes already taken over. Folding duplicate user IDs within one
// block is a separate entry point, as are the revoker and preference checks, which warn and may
// fetch a key or start an edit.
constexpr int NODE_COPIED = 0x01;

int type_of(const key_node* n) { return n->pkt->pkttype; }
bool is_sig(const key_node* n) { return type_of(n) == PKT_SIGNATURE; }
bool is_uid(const key_node* n) { return type_of(n) == PKT_USER_ID; }
bool is_subkey(const key_node* n) {
  return type_of(n) == PKT_PUBLIC_SUBKEY || type_of(n) == PKT_SECRET_SUBKEY;
}
bool is_primary(const key_node* n) {
  return type_of(n) == PKT_PUBLIC_KEY || type_of(n) == PKT_SECRET_KEY;
}
// The end of the signatures that belong to a user ID.
bool ends_uid_run(const key_node* n) { return is_uid(n) || is_subkey(n) || is_primary(n); }
// The end of the signatures that belong to a subkey.
bool ends_subkey_run(const key_node* n) {
  // A user ID does not end this run, unlike in ends_uid_run; the loops using it pass over nodes
  // that are not signatures.
  return is_primary(n) || type_of(n) == PKT_PUBLIC_SUBKEY;
}

signature* sig_of(key_node* n) { return n->pkt->pkt.signature; }

// The nodes of `kb` before its first user ID, primary key excluded.
template <typename Fn>
void for_each_before_uid(key_node* kb, Fn fn) {
  // Skips nodes already marked deleted, so a callback may mark the node it was given. A block
  // without user IDs is walked to its end.
  for (key_node* n = kb->next; n && !is_uid(n); n = n->next)
    if (!(n->node_flag & NODE_DELETED)) fn(n);
}

// What one merge changed. The counts also decide about writing: cleaning alone, with nothing new,
// still makes any() true.
struct merge_counts {
  int uids = 0, sigs = 0, subkeys = 0, sigs_cleaned = 0, uids_cleaned = 0;
  bool any() const { return uids || sigs || subkeys || sigs_cleaned || uids_cleaned; }
};

// Steps 5 and 6: key revocations or direct key signatures the stored
// block lacks go directly after its primary key.
void merge_key_sigs(key_node* stored, key_node* arriving, int cls, const uint32_t* kid,
                    merge_counts* c) {
  // Each arriving signature is compared with what the stored block holds by now, including copies
  // added earlier in this walk, so one that arrives twice is added once.
  for_each_before_uid(arriving, [&](key_node* a) {
    if (!is_sig(a) || sig_of(a)->sig_class != cls) return;
    bool found = false;
    for_each_before_uid(stored, [&](key_node* s) {
      if (is_sig(s) && sig_of(s)->sig_class == cls && !compare_signatures(sig_of(s), sig_of(a)))
        found = true;
    });
    if (found) return;
    key_node* copy = key_node_clone(a);
    copy->user_flag = a->user_flag = NODE_COPIED;
    // Every copy goes in right behind the primary key, so two arriving signatures r1 and r2 end up
    // in the order r2, r1.
    key_node_insert(stored, copy, 0);
    c->sigs++;
    if (opt.quiet) return;
    // Class 0x20 is a key revocation; the other class passed in is 0x1F, a direct key signature.
    if (cls == 0x20) {
      xptr<char> name(getkey_uid_native_for_keyid(kid));
      log_info(_("key %s: \"%s\" revocation certificate added\n"), keystr(kid), name.get());
    } else {
      log_info(_("key %s: direct key signature added\n"), keystr(kid));
    }
  });
}

// Step 7: certifications of user IDs both blocks have.
void merge_uid_sigs(key_node* stored, key_node* arriving, merge_counts* c) {
  for (key_node* s = stored; s; s = s->next) {
    if (!is_uid(s) || (s->user_flag & NODE_COPIED)) continue;
    key_node* a = arriving;
    // Stops at the first equal user ID. import_one has folded duplicates inside the arriving block
    // before the merge, so one match is enough.
    while (a && !(is_uid(a) && !compare_user_ids(a->pkt->pkt.user_id, s->pkt->pkt.user_id)))
      a = a->next;
    if (!a) continue;
    for (key_node* as = a->next; as && !ends_uid_run(as); as = as->next) {
      if (!is_sig(as)) continue;
      int cls = sig_of(as)->sig_class;
      // Subkey bindings (0x18) and subkey revocations (0x28) say nothing about a user ID and must
      // not be filed under one.
      if (cls == 0x18 || cls == 0x28) continue;
      bool found = false;
      for (key_node* ss = s->next; ss && !ends_uid_run(ss); ss = ss->next)
        if (is_sig(ss) && !compare_signatures(sig_of(ss), sig_of(as))) found = true;
      if (found) continue;
      key_node* copy = key_node_clone(as);
      copy->user_flag = as->user_flag = NODE_COPIED;
      key_node_insert(s, copy, PKT_SIGNATURE);
      c->sigs++;
    }
  }
}

// A clone of `n` and of the signatures directly after it, linked in order;
// the last clone to *tail.
key_node* clone_run(key_node* n, key_node** tail, int* sigs) {
  key_node* head = key_node_clone(n);
  n->user_flag = head->user_flag = NODE_COPIED;
  key_node* last = head;
  // Only signatures directly behind `n` come along; the first node of another kind ends the run.
  for (key_node* m = n->next; m && is_sig(m); m = m->next) {
    key_node* copy = key_node_clone(m);
    m->user_flag = copy->user_flag = NODE_COPIED;
    last->next = copy;
    last = copy;
    (*sigs)++;
  }
  // merge_new_subkeys hangs the run on the end of the block and relies on this null to end the
  // list.
  last->next = nullptr;
  *tail = last;
  return head;
}

// Step 8: new user IDs, in their order, before the stored block's first subkey.
void merge_new_uids(key_node* stored, key_node* arriving, merge_counts* c) {
  // Becomes the last node ahead of the first subkey, or the last node of all without one. With P
  // U1 s1 K1 stored it is s1, and arriving U2 and U3 give P U1 s1 U2 U3 K1.
  key_node* where = stored;
  while (where->next && !is_subkey(where->next)) where = where->next;
  for (key_node* a = arriving; a; a = a->next) {
    if (!is_uid(a)) continue;
    bool found = false;
    for (key_node* s = stored; s; s = s->next)
      if (is_uid(s) && !compare_user_ids(s->pkt->pkt.user_id, a->pkt->pkt.user_id)) found = true;
    if (found) continue;
    key_node* tail = nullptr;
    key_node* run = clone_run(a, &tail, &c->sigs);
    // After the splice `where` moves to the tail of the run, so the next new user ID follows this
    // one and the arriving order is kept.
    tail->next = where->next;
    where->next = run;
    where = tail;
    c->uids++;
  }
}

bool same_subkey(key_node* x, key_node* y) {
  // The type is settled first because public and secret subkeys keep their keys in different
  // structures, and a mixed pair must not reach either comparison.
  if (type_of(x) != type_of(y)) return false;
  if (type_of(x) == PKT_PUBLIC_SUBKEY)
    return !compare_public_keys(x->pkt->pkt.public_key, y->pkt->pkt.public_key);
  return !compare_secret_keys(x->pkt->pkt.secret_key, y->pkt->pkt.secret_key);
}

// Step 9: new subkeys with their signatures at the end.
void merge_new_subkeys(key_node* stored, key_node* arriving, merge_counts* c) {
  for (key_node* a = arriving; a; a = a->next) {
    if (!is_subkey(a)) continue;
    bool found = false;
    for (key_node* s = stored; s; s = s->next)
      if (is_subkey(s) && same_subkey(s, a)) found = true;
    if (found) continue;
    key_node* tail = nullptr;
    key_node* run = clone_run(a, &tail, &c->sigs);
    // Looked up afresh for each new subkey, since the round before may have made the block longer.
    key_node* end = stored;
    while (end->next) end = end->next;
    end->next = run;
    c->subkeys++;
  }
}

// Step 10: signatures of subkeys both blocks have; one from an issuer of a
// class the stored subkey already has at the same age or newer is not taken.
void merge_subkey_sigs(key_node* stored, key_node* arriving, merge_counts* c) {
  for (key_node* s = stored; s; s = s->next) {
    // Subkeys added by merge_new_subkeys already brought their signatures with them through
    // clone_run.
    if (!is_subkey(s) || (s->user_flag & NODE_COPIED)) continue;
    key_node* a = arriving;
    while (a && !(is_subkey(a) && same_subkey(a, s))) a = a->next;
    if (!a) continue;
    for (key_node* as = a->next; as && !ends_subkey_run(as); as = as->next) {
      if (!is_sig(as)) continue;
      const signature* asig = sig_of(as);
      bool covered = false;
      for (key_node* ss = s->next; ss && !ends_subkey_run(ss); ss = ss->next) {
        if (!is_sig(ss)) continue;
        const signature* ssig = sig_of(ss);
        // Goes by issuer, class and date, not by content. With a stored binding of time 100, an
        // arriving one of 90 or 100 is covered and left out, while one of 110 is added beside the
        // old one, which stays.
        if (ssig->keyid[0] == asig->keyid[0] && ssig->keyid[1] == asig->keyid[1] &&
            ssig->sig_class == asig->sig_class && ssig->created >= asig->created)
          covered = true;
      }
      if (covered) continue;
      key_node* copy = key_node_clone(as);
      copy->user_flag = as->user_flag = NODE_COPIED;
      key_node_insert(s, copy, PKT_SIGNATURE);
      c->sigs++;
    }
  }
}

// Counts of zero print nothing. Singular and plural are separate strings, so each can be
// translated as a whole sentence.
void log_counts(const uint32_t* kid, const merge_counts& c) {
  xptr<char> name(getkey_uid_native_for_keyid(kid));
  const char* k = keystr(kid);
  if (c.uids == 1)
    log_info(_("key %s: \"%s\" 1 new user ID\n"), k, name.get());
  else if (c.uids)
    log_info(_("key %s: \"%s\" %d new user IDs\n"), k, name.get(), c.uids);
  if (c.sigs == 1)
    log_info(_("key %s: \"%s\" 1 new signature\n"), k, name.get());
  else if (c.sigs)
    log_info(_("key %s: \"%s\" %d new signatures\n"), k, name.get(), c.sigs);
  if (c.subkeys == 1)
    log_info(_("key %s: \"%s\" 1 new subkey\n"), k, name.get());
  else if (c.subkeys)
    log_info(_("key %s: \"%s\" %d new subkeys\n"), k, name.get(), c.subkeys);
  if (c.sigs_cleaned == 1)
    log_info(_("key %s: \"%s\" %d signature cleaned\n"), k, name.get(), c.sigs_cleaned);
  else if (c.sigs_cleaned)
    log_info(_("key %s: \"%s\" %d signatures cleaned\n"), k, name.get(), c.sigs_cleaned);
  if (c.uids_cleaned == 1)
    log_info(_("key %s: \"%s\" %d user ID cleaned\n"), k, name.get(), c.uids_cleaned);
  else if (c.uids_cleaned)
    log_info(_("key %s: \"%s\" %d user IDs cleaned\n"), k, name.get(), c.uids_cleaned);
}

}  // namespace

// Returns 0 after a merge and also when there was nothing to do; a nonzero code means a lookup or
// the write failed. Statistics and status reports of new parts wait until the write has succeeded.
// The block must have passed import_one's checks, because its parts are copied here without being
// verified again. It stays the caller's, with its user flags changed.
int import_merge_stored(key_node* keyblock, public_key* pk, const uint32_t* kid,
                        import_stats* stats, uint32_t options, int from_sk, int non_self) {
  public_key orig{};
  int rc = getkey_find_pubkey_raw(&orig, kid);
  if (rc) {
    release_public_key_fields(&orig);
    log_error(_("key %s: public key not found: %s\n"), keystr(kid), error_code_text(rc));
    return rc;
  }
  // Different keys can share a key ID, so the whole key is compared before anything is merged.
  // Returning 0 lets the import go on with the next block.
  if (compare_public_keys(&orig, pk)) {
    release_public_key_fields(&orig);
    log_error(_("key %s: doesn't match our copy\n"), keystr(kid));
    return 0;
  }
  keydb_handle* rawhd = nullptr;
  key_node* raw = nullptr;
  // The handle stays on the block it found, and the update further down replaces that block, so it
  // has to live until then.
  rc = import_read_stored_block(&orig, kid, &rawhd, &raw);
  release_public_key_fields(&orig);
  keydb_handle_ptr hd(rawhd);
  kbnode_ptr stored(raw);
  if (rc) return rc;

  merge_counts c;
  for_each_before_uid(stored.get(), [&](key_node* n) {
    if (!is_sig(n) || sig_of(n)->sig_class != 0x1F) return;
    int vrc = sigcheck_key_signature(stored.get(), n, nullptr);
    // An unknown algorithm proves nothing against the signature, so it is kept; any other failure
    // removes it.
    if (!vrc || vrc == ERR_UNKNOWN_PUBKEY_ALGORITHM) return;
    key_node_mark_deleted(n);
    log_info("key %s: invalid direct key signature removed\n", keystr(kid));
    c.sigs_cleaned++;
  });
  // Committing takes the address of the root pointer, so ownership leaves the smart pointer for
  // the call and returns after it. It is done before the merge because the user ID and subkey
  // steps do not look at the deleted mark.
  key_node* root = stored.release();
  (void)key_node_commit(&root);  // the count says what went
  stored.reset(root);

  // The checks in import_one leave bit 0x01 on arriving nodes as NODE_VALID, the same bit as
  // NODE_COPIED here, so both blocks start from cleared flags.
  key_node_clear_flags(stored.get());
  key_node_clear_flags(keyblock);
  merge_key_sigs(stored.get(), keyblock, 0x20, kid, &c);
  merge_key_sigs(stored.get(), keyblock, 0x1F, kid, &c);
  merge_uid_sigs(stored.get(), keyblock, &c);
  merge_new_uids(stored.get(), keyblock, &c);
  merge_new_subkeys(stored.get(), keyblock, &c);
  merge_subkey_sigs(stored.get(), keyblock, &c);
  // Cleaning sees old and new parts together, and what it removes is counted in `c`, which is
  // enough to cause a write.
  if (options & IMPORT_CLEAN)
    trustdb_clean_keyblock(stored.get(), opt.verbose, (options & IMPORT_MINIMAL) ? 1 : 0,
                           &c.uids_cleaned, &c.sigs_cleaned);

  if (!c.any()) {
    emit_import_ok(pk, nullptr, IMPORT_OK_UNCHANGED);
    if (!opt.quiet) {
      xptr<char> name(getkey_uid_native_for_keyid(kid));
      log_info(_("key %s: \"%s\" not changed\n"), keystr(kid), name.get());
    }
    stats->unchanged++;
    return 0;
  }
  root = stored.release();
  (void)key_node_commit(&root);  // cleaning marks what it removes
  stored.reset(root);
  if ((rc = keydb_update_found_keyblock(hd.get(), stored.get()))) {
    // Nothing was stored, so nothing is reported as merged.
    log_error(_("error writing keyring `%s': %s\n"), keydb_found_resource_name(hd.get()),
              error_code_text(rc));
    return rc;
  }
  // Given up before the lookups below; the revoker check may even fetch another key from a
  // keyserver.
  hd.reset();
  // Signatures by other keys can change what the trust database has computed, so it is told to
  // work that out again.
  if (non_self) trustdb_mark_for_revalidation();
  if (!opt.quiet) log_counts(kid, c);
  stats->new_user_ids += c.uids;
  stats->new_signatures += c.sigs;
  stats->new_subkeys += c.subkeys;
  stats->signatures_cleaned += c.sigs_cleaned;
  stats->user_ids_cleaned += c.uids_cleaned;
  // The bits add up when several kinds of parts are new; a merge that only cleaned reports 0.
  int reason = (c.uids ? IMPORT_OK_NEW_UIDS : 0) | (c.sigs ? IMPORT_OK_NEW_SIGS : 0) |
               (c.subkeys ? IMPORT_OK_NEW_SUBKEYS : 0);
  emit_import_ok(pk, nullptr, reason);
  check_designated_revokers(stored.get());
  // getkey_has_seckey gives 0 when the secret key is held. With from_sk set, import_secret_one
  // checks the preferences itself afterwards.
  if (!from_sk && !getkey_has_seckey(kid)) check_key_preferences(stored.get());
  return 0;
}

// Folds later user IDs into an earlier equal one. The later run moves directly behind the earlier
// user ID and its own user ID node is marked deleted, so its signatures now count for the one that
// stays. A s1 B s2 A s3 becomes A s3 s1 B s2. Returns 1 when something was folded, else 0.
int merge_duplicate_user_ids(key_node** keyblock) {
  bool any = false;
  for (key_node* u1 = *keyblock; u1; u1 = u1->next) {
    if (!is_uid(u1) || (u1->node_flag & NODE_DELETED)) continue;
    bool merged = false;
    for (key_node* u2 = u1->next; u2; u2 = u2->next) {
      if (!is_uid(u2) || (u2->node_flag & NODE_DELETED)) continue;
      if (compare_user_ids(u1->pkt->pkt.user_id, u2->pkt->pkt.user_id)) continue;
      key_node* last = u2;
      for (key_node* m = u2->next; m; m = m->next) {
        // A deleted user ID does not end the run, since the signatures behind it already belong to
        // the user ID ahead of it.
        if (!(m->node_flag & NODE_DELETED) && ends_uid_run(m)) break;
        last = m;
      }
      key_node* prev = u1;
      while (prev->next != u2) prev = prev->next;
      // Cuts out u2 up to `last` and puts it between u1 and its old successor. The three
      // assignments also hold when u2 follows u1 directly: prev is then u1, and `last` gets its
      // old successor back.
      prev->next = last->next;
      last->next = u1->next;
      u1->next = u2;
      key_node_mark_deleted(u2);
      // The scan goes on from u2's new place and meets some nodes again. Folded user IDs are
      // marked deleted and skipped, so it still comes to an end.
      merged = true;
    }
    if (!merged) continue;
    any = true;
    for (key_node* s = u1->next; s; s = s->next) {
      if (!(s->node_flag & NODE_DELETED) && ends_uid_run(s)) break;
      if (!is_sig(s) || (s->node_flag & NODE_DELETED)) continue;
      // Only live signatures ahead of `s` are compared, so the first of several equal ones stays.
      for (key_node* e = u1->next; e != s; e = e->next)
        if (is_sig(e) && !(e->node_flag & NODE_DELETED) && !compare_signatures(sig_of(e), sig_of(s))) {
          key_node_mark_deleted(s);
          break;
        }
    }
  }
  if (!any) return 0;
  (void)key_node_commit(keyblock);  // what was marked is gone either way
  if (!opt.quiet) {
    const char* k = "???";
    key_node* p = key_node_find(*keyblock, PKT_PUBLIC_KEY);
    key_node* s = p ? nullptr : key_node_find(*keyblock, PKT_SECRET_KEY);
    if (p)
      k = keystr_from_public_key(p->pkt->pkt.public_key);
    else if (s)
      k = keystr_from_secret_key(s->pkt->pkt.secret_key);
    log_info(_("key %s: duplicated user ID detected - merged\n"), k);
  }
  return 1;
}

// Warns when a signature looks like a revocation by a designated revoker whose key is not at hand.
// The match is by key ID alone; nothing here verifies or removes the signature.
void check_designated_revokers(key_node* keyblock) {
  public_key* pk = keyblock->pkt->pkt.public_key;
  uint32_t kid[2];
  keyid_from_public_key(pk, kid);
  for_each_before_uid(keyblock, [&](key_node* n) {
    if (!is_sig(n) || sig_of(n)->sig_class != 0x1F || !sig_of(n)->revokers) return;
    signature* d = sig_of(n);
    for (int i = 0; i < d->revoker_count; i++) {
      const uint8_t* fpr = d->revokers[i]->fpr;
      uint32_t rid[2];
      // The key ID is derived from the revoker's fingerprint, because a revocation is matched by
      // its issuer's key ID.
      keyid_from_fingerprint(fpr, 20, rid);
      for_each_before_uid(keyblock, [&](key_node* r) {
        if (!is_sig(r) || sig_of(r)->sig_class != 0x20) return;
        if (sig_of(r)->keyid[0] != rid[0] || sig_of(r)->keyid[1] != rid[1]) return;
        int rc = getkey_find_pubkey_by_fpr_raw(nullptr, fpr, 20);
        // Both texts are copied, so they can stand in one message whatever buffer keystr returns.
        xptr<char> key_text(xstrdup(keystr(kid)));
        xptr<char> rev_text(xstrdup(keystr(rid)));
        if ((rc == ERR_PUBLIC_KEY_NOT_FOUND || rc == ERR_UNUSABLE_PUBLIC_KEY) && opt.keyserver &&
            (opt.keyserver_options & KEYSERVER_AUTO_KEY_RETRIEVE)) {
          log_info(_("WARNING: key %s may be revoked: fetching revocation key %s\n"),
                   key_text.get(), rev_text.get());
          (void)keyserver_fetch_fingerprint(fpr, 20, opt.keyserver);  // asked again below
          rc = getkey_find_pubkey_by_fpr_raw(nullptr, fpr, 20);
        }
        if (rc)
          log_info(_("WARNING: key %s may be revoked: revocation key %s not present.\n"),
                   key_text.get(), rev_text.get());
      });
    }
  });
}

// Lists the preferences for algorithms this system cannot use, then prints advice in batch mode or
// otherwise starts the key editor. The callers use it for keys whose secret part is held, as new
// preferences need new self-signatures.
void check_key_preferences(key_node* keyblock) {
  // Comes first because the creation dates and preference lists read below are taken from the
  // self-signatures.
  merge_selfsigs(keyblock);
  public_key* pk = keyblock->pkt->pkt.public_key;
  bool problem = false;
  for (key_node* n = keyblock; n; n = n->next) {
    if (!is_uid(n)) continue;
    const user_id* uid = n->pkt->pkt.user_id;
    if (!uid->created || !uid->preferences) continue;
    for (const pref_item* p = uid->preferences; p->type; p++) {
      const char* what = nullptr;
      const char* name = nullptr;
      // The check functions return nonzero for an algorithm that is not available. Usable ones and
      // other preference types go on to the next entry.
      if (p->type == PREFTYPE_SYM && cipher_check_algo(p->value)) {
        what = _("         \"%s\": preference for cipher algorithm %s\n");
        name = cipher_algo_name(p->value);
      } else if (p->type == PREFTYPE_HASH && md_check_algo(p->value)) {
        what = _("         \"%s\": preference for digest algorithm %s\n");
        name = md_algo_name(p->value);
      } else if (p->type == PREFTYPE_ZIP && compress_algo_test(p->value)) {
        what = _("         \"%s\": preference for compression algorithm %s\n");
        // Left null, so the number is printed further down in place of a name.
        name = nullptr;
      } else {
        continue;
      }
      if (!problem) {
        log_info(_("WARNING: key %s contains preferences for unavailable\n"),
                 keystr_from_public_key(pk));
        log_info(_("         algorithms on these user IDs:\n"));
        problem = true;
      }
      char number[8];
      if (!name || !*name) {
        std::snprintf(number, sizeof number, "%d", p->value);
        name = number;
      }
      xptr<char> uname(utf8_to_native(uid->name, uid->len, 0));
      log_info(what, uname.get(), name);
    }
  }
  if (!problem) return;
  log_info(_("it is strongly suggested that you update your preferences and\n"));
  log_info(_("re-distribute this key to avoid potential algorithm mismatch problems\n"));
  if (opt.batch) {
    if (!opt.quiet)
      log_info(_("you can update your preferences with: ovk --edit-key %s updpref save\n"),
               keystr_from_public_key(pk));
    return;
  }
  // The key is its own signer: "updpref" remakes its self-signatures.
  uint8_t fpr[MAX_FINGERPRINT_LEN];
  size_t fprlen = 0;
  fingerprint_from_public_key(pk, fpr, &fprlen);
  char hex[2 * MAX_FINGERPRINT_LEN + 1] = {};
  // Two digits per byte; each call's terminator is overwritten by the next, so 20 bytes give 40
  // digits and one closing zero.
  for (size_t i = 0; i < fprlen; i++) std::snprintf(hex + 2 * i, 3, "%02X", fpr[i]);
  string_list* signer = nullptr;
  string_list_append(&signer, hex);
  string_list_ptr signers(signer);
  string_list* command = nullptr;
  string_list_append(&command, "updpref");
  string_list_append(&command, "save");
  string_list_ptr commands(command);
  keyedit_command_loop(hex, signers.get(), commands.get(), 1, 1);
}

}  // namespace ovk
