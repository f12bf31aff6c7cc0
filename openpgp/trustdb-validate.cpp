// Certification marking, key cleaning and the validation pass; see
// trustdb-validate.h.
#include "openpgp/trustdb-validate.h"

#include <regex.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey.h"
#include "openpgp/keydb.h"
#include "openpgp/keyid.h"
#include "openpgp/keydesc.h"
#include "openpgp/packet.h"
#include "openpgp/selfsig.h"
#include "openpgp/sig-subpkt.h"
#include "openpgp/sigcheck.h"
#include "openpgp/tdbio.h"
#include "runtime/convert.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

// Runs the trust validation pass and cleans key blocks, both on the same marking of certifications
// in each node's user_flag. The pass clears the stored results, records the ultimately trusted
// keys as valid, then goes level by level: validate_key_list scans the key database for keys
// certified by the current signers, the resulting validities and counts are stored, and next_level
// turns the fully valid keys into the next signers. One key-ID table keeps a key from becoming a
// signer twice, another makes the scan skip keys that need no more work. Counts travel between
// levels through the database, so each level must be written before the next one is scanned.
constexpr int CERT_MARKS = MARK_CERT_USABLE | MARK_CERT_GOOD | MARK_CERT_SEEN |
                           MARK_CERT_REVOKED | MARK_CERT_NO_KEY;
// The result array of validate_key_list grows in steps of this many blocks.
constexpr size_t KEYS_STEP = 1000;

// The first word becomes the high half, so {1, 2} gives 0x0000000100000002 and two different key
// IDs cannot collide as map keys.
uint64_t kid64(const uint32_t* k) { return (uint64_t(k[0]) << 32) | k[1]; }

bool trust_debug() { return opt.debug & DBG_TRUST_VALUE; }

// A user ID name as log lines may show it: control characters escaped.
std::string shown_name(const user_id* uid) {
  xptr<char> s(escape_string_dup(uid->name, size_t(uid->len), 0));
  return s ? std::string(s.get()) : std::string();
}

// The signers of one level by key ID, so that each signature finds its
// signer in constant time.
using signer_index = std::unordered_map<uint64_t, trust_key_item*>;

// The index borrows the list's items and must not outlive them. If a key ID occurs twice, emplace
// keeps the first item.
signer_index index_of(trust_key_item* klist) {
  signer_index idx;
  for (trust_key_item* k = klist; k; k = k->next) idx.emplace(kid64(k->keyid), k);
  return idx;
}

bool is_cert_class(int c) { return c >= 0x10 && c <= 0x13; }

// Durable means a certification that its signer cannot revoke and that has not expired; zero in
// expires stands for no expiry. A revocation, class 0x30, is never durable because its class lies
// outside 0x10 to 0x13.
bool durable(const signature* sig, uint32_t curtime) {
  return is_cert_class(sig->sig_class) && !(sig->sig_flags & SIG_FLAG_REVOCABLE) &&
         (sig->expires == 0 || sig->expires > curtime);
}

// Works in three steps: check the candidates' signatures, pick one per signer, then mark that pick
// as usable or revoked. A null `signers` means no restriction, while an empty index would reject
// every signature.
void mark_usable(key_node* keyblock, key_node* uidnode, const uint32_t* main_kid,
                 const signer_index* signers, uint32_t curtime, uint32_t* next_expire) {
  // Check the candidates; the range ends at the next user ID or subkey.
  std::vector<key_node*> good;
  for (key_node* n = uidnode->next; n; n = n->next) {
    int t = n->pkt->pkttype;
    if (t == PKT_USER_ID || t == PKT_PUBLIC_SUBKEY) break;
    // Old marks go first, even on nodes skipped below, so a second run with other arguments does
    // not inherit results of the first.
    n->user_flag &= ~CERT_MARKS;
    if (t != PKT_SIGNATURE) continue;
    signature* sig = n->pkt->pkt.signature;
    if (main_kid && sig->keyid[0] == main_kid[0] && sig->keyid[1] == main_kid[1]) continue;
    int c = sig->sig_class;
    // Class 0x10 passes whatever the minimum level is. The others are measured by their last
    // digit: with min_cert_level 2, class 0x11 is passed over and 0x12 is checked.
    if (!(c == 0x10 || c == 0x30 || (c >= 0x11 && c <= 0x13 && c - 0x10 >= opt.min_cert_level)))
      continue;
    // This lookup comes before the signature check because it is much cheaper, and a signer
    // outside the level could not count anyway.
    if (signers && !signers->count(kid64(sig->keyid))) continue;
    int rc = sigcheck_key_signature(keyblock, n, nullptr);
    if (!rc) {
      n->user_flag |= MARK_CERT_GOOD;
      good.push_back(n);
    } else if (rc == ERR_PUBLIC_KEY_NOT_FOUND) {
      // Only a missing signer key gets a mark of its own. Other failures leave the node unmarked,
      // which trustdb_clean_signatures reports as an invalid signature.
      n->user_flag |= MARK_CERT_NO_KEY;
    }
  }
  // One choice per signer, made in key-block order so that of equal times
  // the later node wins. Each good signature is compared with its signer's
  // choice so far, found by issuer in constant time: the work stays linear
  // in the number of certifications, and the nodes are visited in block
  // order, not regrouped.
  std::vector<key_node*> chosen_of;  // one per signer, in order of first appearance
  // Maps an issuer to its position in chosen_of. Positions stay valid when the vector grows, which
  // pointers to its elements would not.
  std::unordered_map<uint64_t, size_t> signer_slot;
  signer_slot.reserve(good.size());
  for (key_node* n : good) {
    n->user_flag |= MARK_CERT_SEEN;
    // The size is taken before the push below, so a new signer's slot is exactly the element about
    // to be added. For a known signer emplace changes nothing and returns the existing slot.
    auto [it, first] = signer_slot.emplace(kid64(n->pkt->pkt.signature->keyid), chosen_of.size());
    if (first) {
      chosen_of.push_back(n);
      continue;
    }
    key_node*& chosen = chosen_of[it->second];
    signature* cs = chosen->pkt->pkt.signature;
    signature* s = n->pkt->pkt.signature;
    bool cd = durable(cs, curtime), sd = durable(s, curtime);
    // A durable choice holds against anything later that is not durable: an irrevocable
    // certification made at time 100 still stands when the same signer issues a revocation at time
    // 200.
    if (cd && !sd) continue;
    // A durable signature replaces a choice that is not durable, whatever their dates. Between two
    // of the same kind the newer wins, and on equal times the later node.
    if ((sd && !cd) || s->created >= cs->created) chosen = n;
  }
  // Only the pick can become usable or revoked. The signer's other good signatures keep just the
  // good and seen marks, and none of them steps in if the pick turns out to have expired.
  for (key_node* chosen : chosen_of) {
    signature* sig = chosen->pkt->pkt.signature;
    if (is_cert_class(sig->sig_class)) {
      size_t len = 0;
      // The lifetime is read from the hashed area, which the signature covers. Without the
      // subpacket, or with fewer than four bytes in it, the certification counts as having no
      // expiry.
      const uint8_t* p = find_sig_subpkt(sig->hashed, SIGSUBPKT_SIG_EXPIRE, &len);
      if (!p || len < 4) {
        chosen->user_flag |= MARK_CERT_USABLE;
      } else {
        // The four bytes are a big-endian number of seconds after creation: 00 01 51 80 is 86400,
        // so a signature created at 1000 expires at 87400.
        uint32_t expire =
            sig->created + (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
        if (expire == 0 || expire > curtime) {
          chosen->user_flag |= MARK_CERT_USABLE;
          // Lets the validation pass schedule its next check for the moment when this
          // certification stops counting.
          if (next_expire && expire && expire < *next_expire) *next_expire = expire;
        }
      }
    } else if (sig->sig_class == 0x30) {
      // A chosen revocation is not usable, so the signer adds nothing to the counts, but cleaning
      // keeps it as the signer's current statement.
      chosen->user_flag |= MARK_CERT_REVOKED;
    }
  }
}

// Precondition of the cleaning functions: the first node must be the primary key, since they read
// its pkt.public_key without another test.
void require_pubkey_block(key_node* keyblock) {
  if (!keyblock || keyblock->pkt->pkttype != PKT_PUBLIC_KEY) log_bug_here("public key block");
}

void require_uid(key_node* uidnode) {
  if (!uidnode || uidnode->pkt->pkttype != PKT_USER_ID) log_bug_here("user ID node");
}

// Only the characters that mean something to an extended expression are
// escaped: an escaped letter loses its case-insensitive match, and an
// escaped digit is a back reference that does not compile.
void append_escaped(std::string& out, const char* s, size_t n) {
  // A backslash and the character after it are copied as a pair, so escapes already present are
  // not doubled: `a\.b+` becomes `a\.b\+`. The extra test on c is needed because strchr also finds
  // the string's terminating NUL.
  for (size_t i = 0; i < n; i++) {
    char c = s[i];
    if (c == '\\') {
      out += c;
      if (i + 1 < n) out += s[++i];
    } else if (strchr("[](){}*+?|^$", c) && c) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
}

}  // namespace

// ---- key-ID tables ----

keyid_table* keyid_table_new() {
  // Zeroed memory makes each chain an empty list, so the table needs no further setup.
  return static_cast<keyid_table*>(xmalloc_zeroed(sizeof(keyid_table)));
}

void keyid_table_free(keyid_table* t) {
  if (!t) return;
  for (auto& c : t->chain) trust_key_list_free(c);
  xfree(t);
}

// The low word picks the chain, but both words are compared, because key IDs that differ only in
// the high word share a chain.
int keyid_table_contains(const keyid_table* t, const uint32_t* keyid) {
  for (trust_key_item* k = t->chain[keyid[1] % KEYID_TABLE_SIZE]; k; k = k->next)
    if (k->keyid[0] == keyid[0] && k->keyid[1] == keyid[1]) return 1;
  return 0;
}

// Adding a key ID that is already present does nothing, so callers may add whole key blocks
// repeatedly without making the chains longer.
void keyid_table_add(keyid_table* t, const uint32_t* keyid) {
  if (keyid_table_contains(t, keyid)) return;
  trust_key_item* k = trust_key_item_new();
  k->keyid[0] = keyid[0];
  k->keyid[1] = keyid[1];
  trust_key_item*& head = t->chain[keyid[1] % KEYID_TABLE_SIZE];
  k->next = head;
  head = k;
}

// ---- marking and cleaning ----

void trustdb_mark_usable_certs(key_node* keyblock, key_node* uidnode, const uint32_t* main_kid,
                               trust_key_item* klist, uint32_t curtime, uint32_t* next_expire) {
  if (klist) {
    // The index lives only for this call. validate_key_list builds one index and calls mark_usable
    // directly, which saves rebuilding it for each user ID.
    signer_index idx = index_of(klist);
    mark_usable(keyblock, uidnode, main_kid, &idx, curtime, next_expire);
  } else {
    mark_usable(keyblock, uidnode, main_kid, nullptr, curtime, next_expire);
  }
}

int trustdb_compact_user_id(key_node* keyblock, key_node* uidnode, int noisy) {
  require_pubkey_block(keyblock);
  require_uid(uidnode);
  user_id* uid = uidnode->pkt->pkt.user_id;
  // Leaves alone a user ID that has a creation time or was compacted before. One that is neither
  // revoked nor expired also stays when the options accept user IDs without a self-signature.
  if (uid->created || (uid->uid_flags & UID_FLAG_COMPACTED) ||
      (!uid->revoked && !uid->expired && opt.allow_non_selfsigned_uid))
    return 0;
  int deleted = 0;
  // The signatures of a user ID follow it directly, so the first node of another type ends its
  // range. The compacted flag is set only when a signature is really dropped, and
  // trustdb_clean_user_id relies on it.
  for (key_node* n = uidnode->next; n && n->pkt->pkttype == PKT_SIGNATURE; n = n->next) {
    if (n->pkt->pkt.signature->sig_flags & SIG_FLAG_CHOSEN_SELFSIG) continue;
    key_node_mark_deleted(n);
    uid->uid_flags |= UID_FLAG_COMPACTED;
    deleted = 1;
  }
  if (noisy) {
    xptr<char> name(utf8_to_native(uid->name, size_t(uid->len), 0));
    const char* reason = uid->revoked ? _("revoked") : uid->expired ? _("expired") : _("invalid");
    log_info(_("compacting user ID \"%s\" on key %s: %s\n"), name ? name.get() : "",
             keystr_from_public_key(keyblock->pkt->pkt.public_key), reason);
  }
  return deleted;
}

int trustdb_clean_signatures(key_node* keyblock, key_node* uidnode, int noisy, int self_only) {
  require_pubkey_block(keyblock);
  require_uid(uidnode);
  public_key* pk = keyblock->pkt->pkt.public_key;
  uint32_t main_kid[2];
  keyid_from_public_key(pk, main_kid);
  // No key ID is excluded, so self-signatures are checked and marked too. A current time of zero
  // makes each nonzero expiry lie in the future, so an expired certification that is its signer's
  // pick still counts as usable and is kept.
  trustdb_mark_usable_certs(keyblock, uidnode, nullptr, nullptr, 0, nullptr);
  int deleted = 0;
  for (key_node* n = uidnode->next; n && n->pkt->pkttype == PKT_SIGNATURE; n = n->next) {
    signature* sig = n->pkt->pkt.signature;
    // The chosen self-signature carries the user ID's state; it stays.
    if (sig->sig_flags & SIG_FLAG_CHOSEN_SELFSIG) continue;
    bool self = sig->keyid[0] == main_kid[0] && sig->keyid[1] == main_kid[1];
    // A signature survives as its signer's pick, usable or revoked; with self_only it must also
    // come from the key itself.
    bool keep = (n->user_flag & (MARK_CERT_USABLE | MARK_CERT_REVOKED)) && (self || !self_only);
    if (keep) continue;
    key_node_mark_deleted(n);
    deleted++;
    if (noisy) {
      const char* reason = (n->user_flag & MARK_CERT_NO_KEY) ? "key unavailable"
                           : (n->user_flag & MARK_CERT_GOOD) ? "signature superseded"
                                                             : "invalid signature";
      log_info("removing signature from key %s on user ID \"%s\": %s\n", keystr(sig->keyid),
               shown_name(uidnode->pkt->pkt.user_id).c_str(), reason);
    }
  }
  return deleted;
}

void trustdb_clean_user_id(key_node* keyblock, key_node* uidnode, int noisy, int self_only,
                           int* uids_cleaned, int* sigs_cleaned) {
  // Compaction runs first because it may drop all but the chosen self-signature, and then checking
  // the rest would be wasted work. Both counters are optional and are added to, not set, so a
  // caller can sum over many user IDs.
  int u = trustdb_compact_user_id(keyblock, uidnode, noisy);
  if (uids_cleaned) *uids_cleaned += u;
  if (!(uidnode->pkt->pkt.user_id->uid_flags & UID_FLAG_COMPACTED)) {
    int s = trustdb_clean_signatures(keyblock, uidnode, noisy, self_only);
    if (sigs_cleaned) *sigs_cleaned += s;
  }
}

void trustdb_clean_keyblock(key_node* keyblock, int noisy, int self_only, int* uids_cleaned,
                            int* sigs_cleaned) {
  require_pubkey_block(keyblock);
  // The merge must precede the loop, since cleaning judges user IDs by their creation, revocation
  // and expiry state and by the flag on the chosen self-signature.
  getkey_merge_keyblock_selfsigs(keyblock);
  // User IDs stand before the subkeys, so the first subkey ends the walk and subkey signatures are
  // not touched.
  for (key_node* n = keyblock->next; n && n->pkt->pkttype != PKT_PUBLIC_SUBKEY; n = n->next)
    if (n->pkt->pkttype == PKT_USER_ID)
      trustdb_clean_user_id(keyblock, n, noisy, self_only, uids_cleaned, sigs_cleaned);
}

// ---- the trust signature's expression ----

bool trustdb_regexp_matches(const char* expr, const char* name, size_t namelen) {
  // The usual domain form starts with these ten characters and ends in ">$", and both must keep
  // their special meaning. Only the part between is escaped: in `<[^>]+[@.]example\.com>$`, 24
  // characters long, that is the 12 characters of `example\.com`. The length test ensures that
  // prefix and suffix do not overlap.
  static const char kPrefix[] = "<[^>]+[@.]";
  size_t n = strlen(expr);
  std::string pattern;
  if (n > 11 && !strncmp(expr, kPrefix, 10) && !strcmp(expr + n - 2, ">$")) {
    pattern.assign(expr, 10);
    append_escaped(pattern, expr + 10, n - 12);
    pattern += ">$";
  } else {
    // In any other expression the listed operators lose their meaning, so `a+b` is searched for as
    // a literal plus sign.
    append_escaped(pattern, expr, n);
  }
  std::string subject(name, namelen);  // bounded and NUL-terminated
  bool match = false;
  regex_t re;
  // An expression that does not compile matches nothing, so the signer's trust does not reach the
  // user ID. regfree may run only after a successful regcomp.
  if (!regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB)) {
    match = !regexec(&re, subject.c_str(), 0, nullptr, 0);
    regfree(&re);
  }
  if (trust_debug()) {
    xptr<char> shown(escape_string_dup(name, namelen, 0));
    log_debug("regexp `%s' (`%s') on `%s': %s\n", pattern.c_str(), expr,
              shown ? shown.get() : "", match ? "YES" : "NO");
  }
  return match;
}

// ---- storing results ----

namespace {

// Builds the record in memory with a newly allocated number and an empty validity list. The caller
// has to write it, or later lookups will not find it.
void new_trust_record(public_key* pk, tdb_record* rec) {
  *rec = tdb_record{};
  rec->rectype = TDB_REC_TRUST;
  rec->recnum = tdbio_alloc_recnum();
  size_t n = 0;
  fingerprint_from_public_key(pk, rec->r.trust.fingerprint, &n);
}

// Search callback: a nonzero result makes the key search pass over the key. The scan adds to the
// same table while it runs, so keys finished on one level are left out on the next.
bool skip_by_table(void* opaque, const uint32_t keyid[2], user_id*) {
  return keyid_table_contains(static_cast<keyid_table*>(opaque), keyid);
}

// Enters the primary key and the subkeys, so a lookup by the ID of any of them finds the block.
void add_block_keyids(keyid_table* t, key_node* kb) {
  for (key_node* n = kb; n; n = n->next) {
    int typ = n->pkt->pkttype;
    if (typ != PKT_PUBLIC_KEY && typ != PKT_PUBLIC_SUBKEY) continue;
    uint32_t kid[2];
    keyid_from_public_key(n->pkt->pkt.public_key, kid);
    keyid_table_add(t, kid);
  }
}

// With completes_needed 1 and marginals_needed 3, counts of 0 full and 2 marginal give the
// marginal mark, and a third marginal signer makes it full.
void mark_from_counts(key_node* uidnode) {
  user_id* uid = uidnode->pkt->pkt.user_id;
  if (uid->full_count >= opt.completes_needed || uid->marginal_count >= opt.marginals_needed)
    uidnode->user_flag |= MARK_UID_FULL;
  else if (uid->full_count || uid->marginal_count)
    uidnode->user_flag |= MARK_UID_MARGINAL;
  // This bit is set in addition to the full or marginal one, so readers of the marks must test the
  // stronger bits first.
  uidnode->user_flag |= MARK_UID_UNDEFINED;
}

void load_counts(public_key* pk, user_id* uid) {
  // Fetches what earlier levels of this pass stored for the user ID, so support adds up across
  // levels: one marginal signer on level 0 and two on level 1 count as three. A key without a
  // trust record starts at zero.
  uid->full_count = uid->marginal_count = 0;
  tdb_record t;
  int rc = tdbio_find_trust_by_key(pk, &t);
  if (rc == -1) return;
  if (rc) {
    log_error(_("trustdb: searching trust record failed: %s\n"), error_code_text(rc));
    return;
  }
  if (t.rectype != TDB_REC_TRUST) {
    log_error(_("trustdb: record %lu is not a trust record\n"), (unsigned long)t.recnum);
    return;
  }
  const uint8_t* h = user_id_namehash(uid);
  uint32_t steps = 0;
  for (uint32_t r = t.r.trust.validlist; r;) {
    tdb_record v;
    trustdb_read_valid_step(r, &steps, &v);
    if (!memcmp(v.r.valid.namehash, h, 20)) {
      uid->full_count = v.r.valid.full_count;
      uid->marginal_count = v.r.valid.marginal_count;
      return;
    }
    r = v.r.valid.next;
  }
}

// Counts the marked certification `sig` of signer `k` on `uid`; false
// when the signer's trust does not reach this user ID.
bool count_cert(public_key* pk, user_id* uid, signature* sig, trust_key_item* k) {
  // Under the PGP model a signer whose own trust was limited by an expression counts only for user
  // IDs that match it.
  if (k->trust_regexp && opt.trust_model == TRUST_MODEL_PGP &&
      !trustdb_regexp_matches(k->trust_regexp, uid->name, size_t(uid->len)))
    return false;
  // A trust signature older than the one already applied to this key is not applied, so the newest
  // decides the delegated trust whatever the order of the nodes.
  if (opt.trust_model == TRUST_MODEL_PGP && sig->trust_depth &&
      sig->created >= pk->trust_sig_time) {
    int d = sig->trust_depth, kd = k->trust_depth, depth;
    // The signer's own depth caps what it can hand on, except for an ultimately trusted signer.
    // With a signature depth of 2 and a signer depth of 1 the result is 1, but from an ultimate
    // signer it is 2.
    if (d < kd || k->ownertrust == TRUST_VALUE_ULTIMATE)
      depth = d;
    else
      depth = kd;
    // At depth zero the signer may not delegate. The key's trust fields stay as they are, yet the
    // certification is still counted below as an ordinary one.
    if (depth) {
      if (trust_debug()) {
        log_debug("trust sig on %s, sig depth is %d, kr depth is %d\n", shown_name(uid).c_str(),
                  d, kd);
        log_debug("replacing trust value %d with %d and depth %d with %d\n",
                  pk->trust_sig_value, sig->trust_value, pk->trust_sig_depth, depth);
      }
      pk->trust_sig_value = sig->trust_value;
      // One level is used up by this step, so a depth of 1 leaves 0 and the key cannot pass trust
      // on to further keys.
      pk->trust_sig_depth = static_cast<uint8_t>(depth - 1);
      pk->trust_sig_time = sig->created;
      if (sig->trust_regexp) pk->trust_sig_regexp = sig->trust_regexp;
    }
  }
  // One ultimate signer is enough, so the count is raised straight to the number needed for full
  // validity.
  if (k->ownertrust == TRUST_VALUE_ULTIMATE)
    uid->full_count = opt.completes_needed;
  else if (k->ownertrust == TRUST_VALUE_FULL)
    uid->full_count++;
  else if (k->ownertrust == TRUST_VALUE_MARGINAL)
    uid->marginal_count++;
  // Also true for a signer whose owner trust adds to neither count. The user ID then still gets
  // the undefined mark and is stored as such.
  return true;
}

// The array has no length, so its closing NULL must be in place whenever this is called.
void release_blocks(key_node** keys) {
  if (!keys) return;
  for (key_node** p = keys; *p; p++) key_node_release(*p);
  xfree(keys);
}

}  // namespace

void trustdb_write_uid_validity(public_key* pk, user_id* uid, int depth, int validity) {
  const uint8_t* h = user_id_namehash(uid);
  tdb_record t;
  if (trustdb_find_trust_record(pk, &t)) new_trust_record(pk, &t);
  tdb_record v{};
  bool found = false;
  uint32_t steps = 0;
  // On a match the loop leaves the found record in `v`, which is then updated in place; the name
  // hash identifies the user ID within the key's list.
  for (uint32_t r = t.r.trust.validlist; r && !found;) {
    trustdb_read_valid_step(r, &steps, &v);
    if (!memcmp(v.r.valid.namehash, h, 20))
      found = true;
    else
      r = v.r.valid.next;
  }
  if (!found) {
    v = tdb_record{};
    v.rectype = TDB_REC_VALID;
    v.recnum = tdbio_alloc_recnum();
    memcpy(v.r.valid.namehash, h, 20);
    // The new record goes to the head of the list, so existing records need no change. The trust
    // record written at the end carries the new head.
    v.r.valid.next = t.r.trust.validlist;
    t.r.trust.validlist = v.recnum;
  }
  v.r.valid.validity = static_cast<unsigned char>(validity);
  // The counts are stored with the validity because load_counts reads them back on the next level.
  v.r.valid.full_count = static_cast<unsigned char>(uid->full_count);
  v.r.valid.marginal_count = static_cast<unsigned char>(uid->marginal_count);
  trustdb_write_record_or_die(&v);
  t.r.trust.depth = static_cast<unsigned char>(depth);
  trustdb_write_record_or_die(&t);
}

int trustdb_query_ownertrust(const uint32_t* keyid, unsigned minimum) {
  public_key pk{};
  int rc = getkey_find_pubkey(&pk, keyid);
  if (rc) {
    log_error(_("public key %s not found: %s\n"), keystr(keyid), error_code_text(rc));
    return 0;
  }
  int result;
  // A forced value is stored and returned without asking the user.
  if (opt.force_ownertrust) {
    log_info("force trust for key %s to %s\n", keystr(keyid),
             trust_value_name(opt.force_ownertrust));
    trustdb_store_ownertrust(&pk, unsigned(opt.force_ownertrust));
    result = opt.force_ownertrust;
  } else {
    int answer = ask_and_set_ownertrust(&pk, 0);
    // A positive answer means that a value was set, so it is read back from the database. Zero
    // falls back to the minimum implied by trust signatures, or to undefined when there is none,
    // and a negative answer ends the pass.
    if (answer > 0)
      result = int(trustdb_read_ownertrust(&pk));
    else if (answer == 0)
      result = minimum ? int(minimum) : TRUST_VALUE_UNDEFINED;
    else
      result = -1;
  }
  release_public_key_fields(&pk);
  return result;
}

key_node** validate_key_list(keydb_handle* hd, keyid_table* full_trust, trust_key_item* klist,
                             uint32_t curtime, uint32_t* next_expire) {
  int rc = keydb_search_reset(hd);
  if (rc) {
    log_error("keydb_search_reset failed: %s\n", error_code_text(rc));
    return nullptr;
  }
  signer_index signers = index_of(klist);
  size_t cap = KEYS_STEP, used = 0;
  // The extra slot holds the closing NULL, and zeroing makes the array a valid empty list from the
  // start.
  key_node** keys = static_cast<key_node**>(xmalloc_zeroed((cap + 1) * sizeof(key_node*)));
  key_search_desc desc{};
  desc.mode = DESC_MODE_FIRST;
  desc.skip_fn = skip_by_table;
  desc.skip_opaque = full_trust;
  rc = keydb_search2(hd, &desc, 1, nullptr);
  // An exhausted search is not an error: the caller gets an empty array, since NULL is reserved
  // for failures.
  if (rc == -1) return keys;
  if (rc) {
    log_error("keydb_search_first failed: %s\n", error_code_text(rc));
    release_blocks(keys);
    return nullptr;
  }
  desc.mode = DESC_MODE_NEXT;
  for (;;) {
    key_node* kb = nullptr;
    rc = keydb_get_keyblock(hd, &kb);
    if (rc) {
      log_error("keydb_get_keyblock failed: %s\n", error_code_text(rc));
      release_blocks(keys);
      return nullptr;
    }
    if (kb->pkt->pkttype != PKT_PUBLIC_KEY) {
      log_debug("ooops: invalid pkttype %d encountered\n", kb->pkt->pkttype);
      key_node_dump(kb);
      key_node_release(kb);
    } else {
      getkey_merge_keyblock_selfsigs(kb);
      key_node_clear_flags(kb);
      public_key* pk = kb->pkt->pkt.public_key;
      uint32_t main_kid[2];
      keyid_from_public_key(pk, main_kid);
      // An expired or revoked key cannot become valid during this pass, so it joins the skip table
      // and is not read again on later levels.
      if (pk->expired_at || pk->revocation_state) {
        add_block_keyids(full_trust, kb);
        key_node_release(kb);
      } else {
        key_node* cur = nullptr;
        // `counted` tells whether the current user ID has received a certification. Its marks are
        // settled when the next user ID starts or when the block ends, so both places need the
        // same step.
        bool counted = false, any_marked = false;
        for (key_node* n = kb; n; n = n->next) {
          if (n->pkt->pkttype == PKT_USER_ID) {
            user_id* uid = n->pkt->pkt.user_id;
            // `cur` stays on the previous user ID here. The signatures that follow are still not
            // credited to it, because mark_usable stopped at this node and gave them no usable
            // mark.
            if (uid->revoked || uid->expired) continue;
            if (counted && cur) {
              mark_from_counts(cur);
              any_marked = true;
            }
            if (uid->expires && uid->expires < *next_expire) *next_expire = uid->expires;
            load_counts(pk, uid);
            mark_usable(kb, n, main_kid, &signers, curtime, next_expire);
            counted = false;
            cur = n;
          } else if (n->pkt->pkttype == PKT_SIGNATURE && cur && (n->user_flag & MARK_CERT_USABLE)) {
            auto it = signers.find(kid64(n->pkt->pkt.signature->keyid));
            if (it == signers.end()) continue;
            if (count_cert(pk, cur->pkt->pkt.user_id, n->pkt->pkt.signature, it->second))
              counted = true;
          }
        }
        if (counted && cur) {
          mark_from_counts(cur);
          any_marked = true;
        }
        // Blocks in which no user ID was certified on this level are dropped; only marked ones
        // pass to the caller.
        if (!any_marked) {
          key_node_release(kb);
        } else {
          if (pk->expires && pk->expires >= curtime && pk->expires < *next_expire)
            *next_expire = pk->expires;
          if (used == cap) {
            cap += KEYS_STEP;
            keys = static_cast<key_node**>(xrealloc(keys, (cap + 1) * sizeof(key_node*)));
          }
          keys[used++] = kb;
          // Memory gained by growing the array is not zeroed, so the closing NULL is rewritten
          // after each addition.
          keys[used] = nullptr;
          // Once each user ID is fully valid, further signers cannot improve the key and later
          // scans may skip it. A single user ID without the full mark keeps the block in later
          // scans, where more support can still be added.
          bool all_full = true;
          for (key_node* n = kb; n; n = n->next)
            if (n->pkt->pkttype == PKT_USER_ID && !(n->user_flag & MARK_UID_FULL)) all_full = false;
          if (all_full) add_block_keyids(full_trust, kb);
        }
      }
    }
    rc = keydb_search2(hd, &desc, 1, nullptr);
    if (rc == -1) break;
    if (rc) {
      log_error("keydb_search_next failed: %s\n", error_code_text(rc));
      release_blocks(keys);
      return nullptr;
    }
  }
  return keys;
}

// ---- the pass ----

namespace {

void reset_stored_results() {
  int keys = 0, cleared = 0;
  tdb_record rec;
  // Record numbers start at 1, and the walk ends at the first one that cannot be fetched.
  for (uint32_t n = 1; !tdbio_fetch_record(n, &rec, 0); n++) {
    if (rec.rectype == TDB_REC_VALID) {
      // Only records that hold a result are rewritten. The mask spares the other bits of the
      // validity byte, and the counts must be cleared because load_counts would otherwise add this
      // pass to the last one.
      if ((rec.r.valid.validity & TRUST_VALUE_MASK) || rec.r.valid.full_count ||
          rec.r.valid.marginal_count) {
        rec.r.valid.validity &= static_cast<unsigned char>(~TRUST_VALUE_MASK);
        rec.r.valid.full_count = rec.r.valid.marginal_count = 0;
        trustdb_write_record_or_die(&rec);
        cleared++;
      }
    } else if (rec.rectype == TDB_REC_TRUST) {
      keys++;
      if (rec.r.trust.min_ownertrust) {
        rec.r.trust.min_ownertrust = 0;
        trustdb_write_record_or_die(&rec);
      }
    }
  }
  if (opt.verbose) log_info(_("%d keys processed (%d validity counts cleared)\n"), keys, cleared);
}

void store_min_ownertrust(trust_key_item* k, int min) {
  public_key pk{};
  int rc = getkey_find_pubkey(&pk, k->keyid);
  if (rc) {
    log_error(_("public key %s not found: %s\n"), keystr(k->keyid), error_code_text(rc));
    return;
  }
  tdb_record t;
  if (trustdb_find_trust_record(&pk, &t)) {
    if (trust_debug()) log_debug("insert min_ownertrust %u\n", unsigned(min));
    new_trust_record(&pk, &t);
  } else {
    if (trust_debug())
      log_debug("key %08lX%08lX: update min_ownertrust from %u to %u\n", (unsigned long)k->keyid[0],
                (unsigned long)k->keyid[1], unsigned(t.r.trust.min_ownertrust), unsigned(min));
    // An unchanged value needs no write and, above all, no new request for validation.
    if (t.r.trust.min_ownertrust == min) {
      release_public_key_fields(&pk);
      return;
    }
  }
  release_public_key_fields(&pk);
  t.r.trust.min_ownertrust = static_cast<unsigned char>(min);
  trustdb_write_record_or_die(&t);
  trustdb_mark_for_revalidation();
  trustdb_flush_or_die();
}

char uid_mark_letter(int flags) {
  // The order matters, because a full or marginal node also carries the undefined bit.
  return (flags & MARK_UID_FULL) ? 'f' : (flags & MARK_UID_MARGINAL) ? 'm'
         : (flags & MARK_UID_UNDEFINED) ? 'q' : '-';
}

// The next level: the owners of the keys made fully valid on this one.
trust_key_item* next_level(key_node** keys, keyid_table* visited) {
  trust_key_item* list = nullptr;
  for (key_node** p = keys; *p; p++) {
    key_node* kb = *p;
    public_key* pk = kb->pkt->pkt.public_key;
    for (key_node* n = kb; n; n = n->next) {
      // One fully valid user ID makes the key a signer, and the loop stops there so that the key
      // enters the list only once.
      if (n->pkt->pkttype != PKT_USER_ID || !(n->user_flag & MARK_UID_FULL)) continue;
      uint32_t kid[2];
      keyid_from_public_key(pk, kid);
      // A key that was a signer before has had its certifications counted and stored; listing it
      // again would count them twice.
      if (keyid_table_contains(visited, kid)) break;
      keyid_table_add(visited, kid);
      trust_key_item* k = trust_key_item_new();
      k->keyid[0] = kid[0];
      k->keyid[1] = kid[1];
      tdb_record t;
      if (!trustdb_find_trust_record(pk, &t)) {
        k->ownertrust = t.r.trust.ownertrust & TRUST_VALUE_MASK;
        k->min_ownertrust = t.r.trust.min_ownertrust;
      }
      k->trust_depth = pk->trust_sig_depth;
      k->trust_value = pk->trust_sig_value;
      // The item needs its own copy, since the blocks are released while the new list is still in
      // use.
      if (pk->trust_sig_regexp) k->trust_regexp = xstrdup(pk->trust_sig_regexp);
      k->next = list;
      list = k;
      break;
    }
  }
  return list;
}

}  // namespace

int trustdb_run_validation(int interactive) {
  init_trustdb();
  keydb_recache_public_keyrings(0);
  // One time serves the whole pass, so a signature that expires meanwhile is not judged
  // differently on two levels.
  uint32_t start_time = current_time();
  // The highest value means that no expiry has been found yet; each step below only lowers it.
  uint32_t next_expire = 0xffffffffu;
  keydb_handle_ptr hd(keydb_handle_new(0));
  keyid_table* visited = keyid_table_new();
  keyid_table* full_trust = keyid_table_new();
  trust_key_item* ultimate = trustdb_ultimate_keys();
  int result = 0;
  bool quit = false;

  // Must run before the ultimate keys are written, as it would wipe their validity too.
  reset_stored_results();
  if (!ultimate) {
    if (!opt.quiet) log_info(_("no ultimately trusted keys found\n"));
  }
  for (trust_key_item* k = ultimate; k; k = k->next) {
    kbnode_ptr kb(getkey_find_pubkeyblock(k->keyid));
    if (!kb) {
      log_error(_("public key of ultimately trusted key %s not found\n"), keystr(k->keyid));
      continue;
    }
    // Being in both tables, an ultimately trusted key is neither scanned for certifications nor
    // listed again as a signer on a later level.
    add_block_keyids(visited, kb.get());
    add_block_keyids(full_trust, kb.get());
    public_key* pk = kb->pkt->pkt.public_key;
    for (key_node* n = kb.get(); n; n = n->next)
      if (n->pkt->pkttype == PKT_USER_ID)
        trustdb_write_uid_validity(pk, n->pkt->pkt.user_id, 0, TRUST_VALUE_ULTIMATE);
    if (pk->expires && pk->expires >= start_time && pk->expires < next_expire)
      next_expire = pk->expires;
    trustdb_flush_or_die();
  }

  if (ultimate) {
    log_info(_("%d marginal(s) needed, %d complete(s) needed, %s trust model\n"),
             opt.marginals_needed, opt.completes_needed, trust_model_name(opt.trust_model));
  }
  // The first level uses the list of ultimate keys itself. That list is not freed here, hence the
  // comparisons with `ultimate` before each release.
  trust_key_item* klist = ultimate;
  for (int depth = 0; ultimate && opt.max_cert_depth >= 1 && klist && !quit && !result;) {
    int valid = 0, ot_unknown = 0, ot_undefined = 0, ot_never = 0, ot_marginal = 0, ot_full = 0,
        ot_ultimate = 0;
    for (trust_key_item* k = klist; k; k = k->next) {
      // The value granted by trust signatures sets a floor for owner trust: 120 or more gives
      // full, 60 to 119 marginal, less gives none.
      int min = k->trust_value >= 120 ? TRUST_VALUE_FULL
                : k->trust_value >= 60 ? TRUST_VALUE_MARGINAL
                                       : 0;
      if (min != k->min_ownertrust) store_min_ownertrust(k, min);
      if (interactive && k->ownertrust == 0) {
        int ot = trustdb_query_ownertrust(k->keyid, unsigned(min));
        if (ot == -1) {
          quit = true;
          break;
        }
        k->ownertrust = ot & TRUST_VALUE_MASK;
      }
      if (k->ownertrust < min) {
        if (trust_debug())
          log_debug("key %08lX%08lX: overriding ownertrust `%s' with `%s'\n",
                    (unsigned long)k->keyid[0], (unsigned long)k->keyid[1],
                    trust_value_name(k->ownertrust), trust_value_name(min));
        // The floor applies only to this list item and steers the counting of this pass; the owner
        // trust in the database stays as it was.
        k->ownertrust = min;
      }
      switch (k->ownertrust) {
        case 0: ot_unknown++; break;
        case 2: ot_undefined++; break;
        case 3: ot_never++; break;
        case 4: ot_marginal++; break;
        case 5: ot_full++; break;
        case 6: ot_ultimate++; break;
        default: break;
      }
      valid++;
    }
    // The break above left only the inner loop, so the decision to quit is acted on here, before
    // the costly scan.
    if (quit) break;
    key_node** keys = validate_key_list(hd.get(), full_trust, klist, start_time, &next_expire);
    if (!keys) {
      log_error("validate_key_list failed\n");
      result = 1;
      break;
    }
    int signed_keys = 0;
    for (key_node** p = keys; *p; p++) signed_keys++;
    for (key_node** p = keys; *p; p++) {
      key_node* kb = *p;
      public_key* pk = kb->pkt->pkt.public_key;
      uint32_t kid[2];
      keyid_from_public_key(pk, kid);
      if (opt.verbose > 1) {
        printf("%d:%08lX%08lX:K::%c::::\n", depth, (unsigned long)kid[0], (unsigned long)kid[1],
               '?');
        for (key_node* n = kb; n; n = n->next) {
          if (n->pkt->pkttype != PKT_USER_ID) continue;
          user_id* uid = n->pkt->pkt.user_id;
          printf("%d:%08lX%08lX:U:::%c:::", depth, (unsigned long)kid[0], (unsigned long)kid[1],
                 uid_mark_letter(n->user_flag));
          fflush(stdout);
          print_escaped(stdout, uid->name, size_t(std::min(uid->len, 30)), ':');
          printf(":\n");
        }
      }
      bool wrote = false;
      for (key_node* n = kb; n; n = n->next) {
        if (n->pkt->pkttype != PKT_USER_ID) continue;
        int f = n->user_flag;
        // The strongest mark decides, and user IDs without a mark keep the cleared state from the
        // start of the pass.
        int v = (f & MARK_UID_FULL) ? TRUST_VALUE_FULL : (f & MARK_UID_MARGINAL) ? TRUST_VALUE_MARGINAL
                : (f & MARK_UID_UNDEFINED) ? TRUST_VALUE_UNDEFINED : 0;
        if (!v) continue;
        trustdb_write_uid_validity(pk, n->pkt->pkt.user_id, depth, v);
        wrote = true;
      }
      if (wrote) trustdb_flush_or_die();
    }
    log_info(_("depth: %d  valid: %3d  signed: %3d  trust: %d-, %dq, %dn, %dm, %df, %du\n"), depth,
             valid, signed_keys, ot_unknown, ot_undefined, ot_never, ot_marginal, ot_full,
             ot_ultimate);
    if (klist != ultimate) trust_key_list_free(klist);
    // next_level reads the marks and trust fields of the blocks, so they may be released only
    // afterwards.
    klist = next_level(keys, visited);
    release_blocks(keys);
    if (!klist) break;
    depth++;
    // With max_cert_depth 1 only level 0 runs: depth becomes 1 and the new list is discarded
    // unused.
    if (depth >= opt.max_cert_depth) {
      trust_key_list_free(klist);
      klist = nullptr;
    }
  }
  if (klist != ultimate) trust_key_list_free(klist);
  keyid_table_free(visited);
  keyid_table_free(full_trust);
  // A pass that was stopped or failed sets no date for the next check and leaves the pending state
  // alone, so its partial results do not pass for a finished run. Quitting by the user returns 0,
  // a scan failure 1.
  if (quit || result) return result;

  // The next check is due at the earliest expiry found, since validity can change then without any
  // new data; zero is stored when no such moment lies ahead.
  if (next_expire != 0xffffffffu && next_expire >= start_time) {
    (void)tdbio_set_next_check(next_expire);  // whether it changed does not matter here
    log_info(_("next trustdb check due at %s\n"), utc_date_string(next_expire));
  } else {
    (void)tdbio_set_next_check(0);  // as above
  }
  int rc = tdbio_refresh_version_record();
  if (rc) {
    log_error(_("unable to update trustdb version record: write failed: %s\n"),
              error_code_text(rc));
    tdbio_report_corrupt();
  }
  // The writes go out before the pending check is cleared, so the request for validation is not
  // dropped ahead of the results.
  trustdb_flush_or_die();
  trustdb_clear_pending_check();
  return 0;
}

}  // namespace ovk
