// Self-signature merging: every signature the primary key made on itself,
// its user IDs and its subkeys is checked (through the signature cache)
// and the newest good one of each kind decides usage, expiry, revocation,
// preferences and the primary user ID.
#include "openpgp/selfsig.h"

#include <cstring>

#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/keyid.h"
#include "openpgp/parse-packet.h"
#include "openpgp/sig-subpkt.h"
#include "openpgp/sigcheck.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

// Both the cap on a computed expiry and the operand of the wrap test in key_expiry_from.
constexpr uint32_t LARGEST_TIME = 0xFFFFFFFFu;

// The usage bits of the key-flags subpacket, not yet limited by the
// algorithm.
unsigned usage_from_key_flags(const signature* sig) {
  size_t n = 0;
  const uint8_t* p = find_sig_subpkt(sig->hashed, SIGSUBPKT_KEY_FLAGS, &n);
  if (!p || !n) return 0;
  unsigned usage = 0;
  if (p[0] & 0x01) usage |= PUBKEY_USAGE_CERT;
  if (p[0] & 0x02) usage |= PUBKEY_USAGE_SIGN;
  // Either encryption bit is enough, 0x04 for communications or 0x08 for storage; both become the
  // one ENCRYPT usage.
  if (p[0] & 0x0c) usage |= PUBKEY_USAGE_ENCRYPT;
  if (p[0] & 0x20) usage |= PUBKEY_USAGE_AUTH;
  // Bits 0x10, 0x40 and 0x80 have no usage of their own here. Mapping them to UNKNOWN keeps the
  // result non-zero, so limit_usage masks it against the algorithm instead of treating the flags
  // as absent and granting the default usage.
  if (p[0] & 0xd0) usage |= PUBKEY_USAGE_UNKNOWN;
  return usage;
}

// No stated usage gives the algorithm's default; an algorithm without a default lets the stated
// bits through; otherwise only the bits present in both remain. For instance, SIGN and ENCRYPT
// stated for an algorithm whose default is SIGN leaves SIGN. The result can be 0 when nothing
// overlaps.
unsigned limit_usage(unsigned mapped, int algo) {
  unsigned def = pk_algo_default_usage(algo);
  if (!mapped) return def;
  return def ? (mapped & def) : mapped;
}

// Key creation + the key-expiration value, 0 when none. The sum stops at
// the largest time: a wrapped sum would make a far expiry look past.
uint32_t key_expiry_from(const signature* sig, uint32_t created) {
  size_t n = 0;
  const uint8_t* p = find_sig_subpkt(sig->hashed, SIGSUBPKT_KEY_EXPIRE, &n);
  if (!p || n < 4) return 0;
  uint32_t v = read_be32(p);
  if (!v) return 0;
  // The test subtracts before anything is added, so it cannot wrap itself. With created
  // 4,000,000,000 the room left is 294,967,295 seconds: a value of 400,000,000 gives the cap,
  // while 1,000 gives 4,000,001,000.
  return v > LARGEST_TIME - created ? LARGEST_TIME : created + v;
}

// Compares only the key ID the signature names. That alone proves nothing about who made it;
// good_selfsig goes on to verify the signature itself.
bool issued_by(const signature* sig, const uint32_t* keyid) {
  return sig->keyid[0] == keyid[0] && sig->keyid[1] == keyid[1];
}

// The callers pass 1 for a revocation by the primary key and 2 for one by a designated revoker.
// Each call overwrites the record, so among several good revocations the last one handled supplies
// date, key ID and algorithm.
void set_revoked(public_key* pk, const signature* sig, int state) {
  pk->revocation_state = state;
  pk->revoked.date = sig->created;
  pk->revoked.keyid[0] = sig->keyid[0];
  pk->revoked.keyid[1] = sig->keyid[1];
  pk->revoked.algo = sig->pubkey_algo;
}

bool is_key(const key_node* n) {
  return n->pkt->pkttype == PKT_PUBLIC_KEY || n->pkt->pkttype == PKT_PUBLIC_SUBKEY;
}

// A good signature of the primary key.
bool good_selfsig(key_node* keyblock, key_node* node, const uint32_t* kid) {
  // The packet type must be tested first because pkt is read as a signature right after. Comparing
  // the issuer next spares the far costlier check for the signatures other people made on the same
  // user IDs.
  if (node->pkt->pkttype != PKT_SIGNATURE || !issued_by(node->pkt->pkt.signature, kid))
    return false;
  return sigcheck_key_signature(keyblock, node, nullptr) == 0;
}

void append_revokers(public_key* pk, const signature* sig) {
  if (!sig->revoker_count) return;
  size_t n = static_cast<size_t>(pk->revoker_count + sig->revoker_count);
  // A new array is built and the old one freed only after its entries are copied. The signature's
  // entries are copied by value because its revokers array points into its own hashed area, while
  // the key needs a list it owns.
  auto* list = static_cast<revocation_key*>(xmalloc(n * sizeof(revocation_key)));
  if (pk->revoker_count)
    std::memcpy(list, pk->revokers, static_cast<size_t>(pk->revoker_count) * sizeof *list);
  for (int i = 0; i < sig->revoker_count; i++) list[pk->revoker_count + i] = *sig->revokers[i];
  xfree(pk->revokers);
  pk->revokers = list;
  pk->revoker_count = static_cast<int>(n);
}

// Equal entries in all 22 bytes: the first stays, the order is kept.
void dedupe_revokers(public_key* pk) {
  // Compacts in place: out never passes i, so no entry is overwritten before it has been read. A,
  // B, A, C becomes A, B, C with a count of 3.
  int out = 0;
  for (int i = 0; i < pk->revoker_count; i++) {
    bool dup = false;
    for (int j = 0; j < out && !dup; j++)
      dup = !std::memcmp(&pk->revokers[j], &pk->revokers[i], sizeof(revocation_key));
    if (!dup) pk->revokers[out++] = pk->revokers[i];
  }
  pk->revoker_count = out;
}

// Stage 1: the signatures between the primary key and its first user ID.
// Gives the chosen direct-key signature (or NULL); sets expiry when it has one.
const signature* merge_primary_key(key_node* keyblock, const uint32_t* kid, uint32_t* key_expire,
                                   bool* expire_set) {
  public_key* pk = keyblock->pkt->pkt.public_key;
  const signature* direct = nullptr;
  key_node* k = keyblock->next;
  // The walk also ends at a subkey, so a block without user IDs does not have its subkeys'
  // signatures taken for signatures on the primary key.
  for (; k && k->pkt->pkttype != PKT_USER_ID && k->pkt->pkttype != PKT_PUBLIC_SUBKEY; k = k->next) {
    if (!good_selfsig(keyblock, k, kid)) continue;
    const signature* sig = k->pkt->pkt.signature;
    if (sig->sig_class == 0x20) set_revoked(pk, sig, 1);
    if (sig->sig_class == 0x1F) {
      // Revokers are gathered from every good direct-key signature, also from expired or older
      // ones, whereas only an unexpired one can become `direct`. The >= lets the later packet win
      // when two have the same creation time.
      append_revokers(pk, sig);
      if (!(sig->sig_flags & SIG_FLAG_EXPIRED) && (!direct || sig->created >= direct->created))
        direct = sig;
      if (sig->version > pk->selfsig_version) pk->selfsig_version = sig->version;
    }
  }
  dedupe_revokers(pk);
  if (direct) {
    if (uint32_t e = key_expiry_from(direct, pk->created)) {
      *key_expire = e;
      *expire_set = true;
    }
    // A good direct-key signature makes the key valid even when no user ID carries a usable
    // self-signature.
    pk->valid = 1;
  }
  // Revocations by designated revokers need a second walk, because the revoker list is complete
  // only after the first one. It is skipped when the key has already revoked itself or names no
  // revokers.
  if (!pk->revocation_state && pk->revoker_count) {
    for (k = keyblock->next;
         k && k->pkt->pkttype != PKT_USER_ID && k->pkt->pkttype != PKT_PUBLIC_SUBKEY; k = k->next) {
      if (k->pkt->pkttype != PKT_SIGNATURE) continue;
      signature* sig = k->pkt->pkt.signature;
      if (sig->sig_class != 0x20 || issued_by(sig, kid)) continue;
      int rc = check_revocation_keys(pk, sig);
      if (!rc) {
        set_revoked(pk, sig, 2);
        break;
      }
      // The revoker's key could not be found, so this revocation is neither confirmed nor refuted.
      // The flag records that, and the walk goes on since another revocation may still be
      // checkable.
      if (rc == ERR_PUBLIC_KEY_NOT_FOUND) pk->revoker_unchecked = 1;
    }
  }
  return direct;
}

// The winner between two user IDs of the same time: the one
// compare_user_ids ranks greater.
bool ranks_above(const user_id* a, const user_id* b) { return compare_user_ids(a, b) > 0; }

void choose_primary_user_id(key_node* keyblock) {
  user_id* best = nullptr;
  // The first pass accepts only user IDs whose self-signature claims primary (value 2), the second
  // any with a non-zero created time. Revoked and expired ones have created 0 and so fail both.
  // Within a pass the newest wins: with claims made at 100 and 200, the one from 200 is taken.
  for (int pass = 0; pass < 2 && !best; pass++)
    for (key_node* u = keyblock; u; u = u->next) {
      if (u->pkt->pkttype != PKT_USER_ID || u->pkt->pkt.user_id->attribute_data) continue;
      user_id* uid = u->pkt->pkt.user_id;
      if (pass == 0 ? uid->primary != 2 : uid->created == 0) continue;
      if (!best || uid->created > best->created ||
          (uid->created == best->created && ranks_above(uid, best)))
        best = uid;
    }
  // No text user ID has a live self-signature, so dates cannot decide and only the ranking does. A
  // block with at least one text user ID therefore still ends up with a primary one.
  if (!best)
    for (key_node* u = keyblock; u; u = u->next) {
      if (u->pkt->pkttype != PKT_USER_ID || u->pkt->pkt.user_id->attribute_data) continue;
      if (!best || ranks_above(u->pkt->pkt.user_id, best)) best = u->pkt->pkt.user_id;
    }
  for (key_node* u = keyblock; u; u = u->next)
    if (u->pkt->pkttype == PKT_USER_ID) {
      user_id* uid = u->pkt->pkt.user_id;
      // Every other user ID is set to 0, leaving at most one marked. The winner keeps 2 if its
      // self-signature claimed the role and gets 1 if it was merely picked.
      uid->primary = uid == best ? (uid->primary == 2 ? 2 : 1) : 0;
    }
}

// Whether user-ID self-signature `sig`, later in the block, replaces the
// candidate `cur`: a newer one does, and on equal times the later one,
// except that a certification does not displace a revocation of the same
// second (peers write a revocation at the time of the certification it
// revokes, and block order would otherwise undo it).
bool takes_over(const signature* sig, const signature* cur) {
  if (sig->created != cur->created) return sig->created > cur->created;
  // On equal times a revocation (0x30) replaces a certification, and a certification replaces an
  // earlier certification, but a certification after a revocation leaves the revocation in place.
  return !(cur->sig_class == 0x30 && sig->sig_class != 0x30);
}

// Stage 2: every user ID's newest good self-signature. Sets the key's usage
// and expiry (with what stage 1 found) and the primary user ID.
void merge_user_ids(key_node* keyblock, const uint32_t* kid, const signature* direct,
                    uint32_t key_expire, bool expire_set, uint32_t now) {
  public_key* pk = keyblock->pkt->pkt.public_key;
  user_id* newest = nullptr;      // newest chosen self-signature with usage
  user_id* newest_exp = nullptr;  // ... with a key expiry
  for (key_node* k = keyblock; k && k->pkt->pkttype != PKT_PUBLIC_SUBKEY; k = k->next) {
    if (k->pkt->pkttype != PKT_USER_ID) continue;
    user_id* uid = k->pkt->pkt.user_id;
    // Cleared before the signatures are looked at, since choose_primary_user_id reads created 0 as
    // "no live self-signature" and values from an earlier merge would mislead it.
    uid->created = 0;
    uid->primary = 0;
    key_node* chosen = nullptr;
    for (key_node* s = k->next; s && s->pkt->pkttype != PKT_USER_ID && !(is_key(s)); s = s->next) {
      if (!good_selfsig(keyblock, s, kid)) continue;
      signature* sig = s->pkt->pkt.signature;
      // Classes 0x10 to 0x13 are the four certification levels and 0x30 revokes a certification.
      // They compete in one contest, so a certification newer than a revocation brings the user ID
      // back.
      bool cert = (sig->sig_class >= 0x10 && sig->sig_class <= 0x13) || sig->sig_class == 0x30;
      if (cert && (!chosen || takes_over(sig, chosen->pkt->pkt.signature))) {
        sig->sig_flags &= static_cast<uint16_t>(~SIG_FLAG_CHOSEN_SELFSIG);
        chosen = s;
        if (sig->version > pk->selfsig_version) pk->selfsig_version = sig->version;
      }
    }
    if (!chosen) continue;
    getkey_fixup_user_id(k, chosen, pk->created);
    pk->valid = 1;
    // Usage and expiry are tracked apart because the newest self-signature may state only one of
    // them. If the one from time 200 gives usage alone and the one from 100 gives an expiry, the
    // key takes one value from each.
    if (uid->lookup_usage && (!newest || uid->created > newest->created)) newest = uid;
    if (uid->lookup_expires && (!newest_exp || uid->created > newest_exp->created))
      newest_exp = uid;
  }
  // A certification of this key by an ultimately trusted key would also make
  // it valid; that needs the trust database and is not read here.
  if (!pk->valid && opt.allow_non_selfsigned_uid) {
    if (opt.verbose)
      log_info(_("Invalid key %s made valid by --allow-non-selfsigned-uid\n"),
               keystr_from_public_key(pk));
    pk->valid = 1;
  }

  unsigned usage = direct ? usage_from_key_flags(direct) : 0;
  if (!usage && newest) usage = static_cast<unsigned>(newest->lookup_usage);
  // Certifying is added after the algorithm limit, so the primary key has it whatever its flags
  // say.
  pk->usage = static_cast<uint8_t>(limit_usage(usage, pk->pubkey_algo) | PUBKEY_USAGE_CERT);
  if (!expire_set && newest_exp) key_expire = newest_exp->lookup_expires;
  // max_expires is an upper bound, and 0 means no bound. With a bound of 500, an expiry of 0 or
  // 900 becomes 500 and an expiry of 300 stays.
  if (!key_expire || (pk->max_expires && pk->max_expires < key_expire))
    key_expire = pk->max_expires;
  pk->expires = key_expire;
  // The comparison is strict, so a key whose expiry equals the current second has not expired yet.
  // The field holds the time of expiry rather than a plain flag.
  pk->expired_at = (key_expire && key_expire < now) ? key_expire : 0;
  choose_primary_user_id(keyblock);
}

// The newest primary-key binding signature embedded in `binding`.
signature* find_back_signature(const signature* binding) {
  signature* best = nullptr;
  // Both areas are searched because the embedded signature is verified by itself in merge_subkey
  // and does not depend on the outer signature's hash to cover it.
  for (const subpkt_area* area : {binding->hashed, binding->unhashed}) {
    int seq = 0;
    size_t n = 0;
    while (const uint8_t* p = enumerate_sig_subpkts2(area, SIGSUBPKT_SIGNATURE, &n, &seq)) {
      // The class octet sits at offset 2 in a version 3 signature body and at offset 1 in version
      // 4; 0x19 is the primary-key binding class. Filtering on it here avoids parsing bodies that
      // cannot match.
      if (n <= 3 || !((p[0] == 3 && p[2] == 0x19) || (p[0] == 4 && p[1] == 0x19))) continue;
      signature* sig = getkey_parse_signature_buffer(p, n);
      if (!sig) continue;
      // Each parsed record is owned here, so the loser of every comparison is freed at once. The
      // survivor goes to the caller, who must free it.
      if (!best || sig->created > best->created) {
        if (best) free_signature(best);
        best = sig;
      } else {
        free_signature(sig);
      }
    }
  }
  return best;
}

// Stage 3: each subkey's newest good binding signature and its revocation.
void merge_subkey(key_node* keyblock, key_node* subnode, const uint32_t* kid, uint32_t now) {
  public_key* main_pk = keyblock->pkt->pkt.public_key;
  public_key* sub = subnode->pkt->pkt.public_key;
  // The subkey starts out invalid, and the early returns below rely on that: without a binding or
  // with a refused algorithm it simply stays so.
  sub->valid = 0;
  sub->primary_keyid[0] = kid[0];
  sub->primary_keyid[1] = kid[1];
  signature* binding = nullptr;
  for (key_node* g = subnode->next; g && !is_key(g); g = g->next) {
    if (!good_selfsig(keyblock, g, kid)) continue;
    signature* sig = g->pkt->pkt.signature;
    // A good revocation counts whatever its date, so a newer binding signature does not lift it.
    // Bindings, by contrast, compete by date, and the later packet wins a tie.
    if (sig->sig_class == 0x28) set_revoked(sub, sig, 1);
    if (sig->sig_class == 0x18 && !(sig->sig_flags & SIG_FLAG_EXPIRED) &&
        (!binding || sig->created >= binding->created)) {
      sig->sig_flags &= static_cast<uint16_t>(~SIG_FLAG_CHOSEN_SELFSIG);
      binding = sig;
    }
  }
  if (!binding) return;
  binding->sig_flags |= SIG_FLAG_CHOSEN_SELFSIG;
  sub->usage = static_cast<uint8_t>(limit_usage(usage_from_key_flags(binding), sub->pubkey_algo));
  sub->expires = key_expiry_from(binding, sub->created);
  sub->expired_at = (sub->expires && sub->expires < now) ? sub->expires : 0;
  if (!(opt.compliance == 2 && sub->pubkey_algo == PUBKEY_ALGO_ELG) &&
      pubkey_check_algo(sub->pubkey_algo))
    return;
  sub->valid = 1;
  // Done only while the result is still 0, so a later merge of the same block does not repeat the
  // check. Afterwards 2 means the back signature verified and 1 that it failed; 0 remains when
  // none was found.
  if (sub->back_signature == 0) {
    if (signature* back = find_back_signature(binding)) {
      sub->back_signature = sigcheck_back_signature(main_pk, sub, back) == 0 ? 2 : 1;
      free_signature(back);
    }
  }
}

// Stage 4: the primary key's state reaches every key of the block.
void propagate(key_node* keyblock) {
  public_key* main_pk = keyblock->pkt->pkt.public_key;
  if (main_pk->revocation_state || !main_pk->valid || main_pk->expired_at) {
    for (key_node* s = keyblock; s; s = s->next) {
      if (!is_key(s)) continue;
      public_key* pk = s->pkt->pkt.public_key;
      if (!main_pk->valid) pk->valid = 0;
      // A subkey with its own revocation keeps that record. The others take over the primary key's
      // state together with its date and issuer.
      if (main_pk->revocation_state && !pk->revocation_state) {
        pk->revocation_state = main_pk->revocation_state;
        pk->revoked = main_pk->revoked;
      }
      if (main_pk->expired_at) pk->expired_at = main_pk->expired_at;
    }
    // For a revoked, invalid or expired primary key the preferences and the mdc value are left as
    // they were.
    return;
  }
  const user_id* primary = nullptr;
  for (key_node* u = keyblock; u && !primary; u = u->next)
    if (u->pkt->pkttype == PKT_USER_ID && !u->pkt->pkt.user_id->attribute_data &&
        u->pkt->pkt.user_id->primary)
      primary = u->pkt->pkt.user_id;
  for (key_node* s = keyblock; s; s = s->next) {
    if (!is_key(s)) continue;
    public_key* pk = s->pkt->pkt.public_key;
    xfree(pk->preferences);
    // Every key gets a separate copy because each one frees its own list at the next merge; a
    // shared list would be freed more than once.
    pk->preferences = primary ? copy_pref_list(primary->preferences) : nullptr;
    pk->mdc = primary ? static_cast<int>(primary->uid_flags & UID_FLAG_MDC) : 0;
  }
}

// Expiry of the keys of a secret block from their self-signatures.
void merge_secret_expiry(key_node* keyblock) {
  uint32_t main_kid[2] = {0, 0};
  uint32_t* expires = nullptr;
  uint32_t created = 0, max_expires = 0, sigdate = 0;
  for (key_node* k = keyblock; k; k = k->next) {
    int t = k->pkt->pkttype;
    if (t == PKT_PUBLIC_KEY || t == PKT_PUBLIC_SUBKEY || t == PKT_SECRET_KEY ||
        t == PKT_SECRET_SUBKEY) {
      bool pub = t == PKT_PUBLIC_KEY || t == PKT_PUBLIC_SUBKEY;
      public_key* pk = pub ? k->pkt->pkt.public_key : nullptr;
      secret_key* sk = pub ? nullptr : k->pkt->pkt.secret_key;
      int version = pub ? pk->version : sk->version;
      // A null `expires` makes the signature branch skip everything up to the next key packet, so
      // the expiry of keys below version 4 is not touched.
      if (version < 4) {
        expires = nullptr;
      } else {
        expires = pub ? &pk->expires : &sk->expires;
        created = pub ? pk->created : sk->created;
        max_expires = pub ? pk->max_expires : sk->max_expires;
        // The date contest starts afresh for each key. main_kid, however, keeps the primary key's
        // ID across the subkeys, since that is the issuer to match.
        sigdate = 0;
        if (t == PKT_PUBLIC_KEY) keyid_from_public_key(pk, main_kid);
        if (t == PKT_SECRET_KEY) keyid_from_secret_key(sk, main_kid);
      }
    } else if (t == PKT_SIGNATURE && expires) {
      const signature* sig = k->pkt->pkt.signature;
      if (sig->sig_class >= 0x10 && sig->sig_class <= 0x30 && sig->sig_class != 0x18 &&
          sig->sig_class != 0x28 && sig->version >= 4 && issued_by(sig, main_kid) &&
          sig->created > sigdate) {
        *expires = key_expiry_from(sig, created);
        sigdate = sig->created;
      }
    }
    if (expires && (!*expires || (max_expires && max_expires < *expires))) *expires = max_expires;
  }
}

}  // namespace

// Every path marks the signature as chosen. A revoked or expired one returns early with created
// still 0, which keeps the user ID out of the date-based choice of the primary one; only a live
// one goes on to fill usage, expiry, preferences and flags.
void getkey_fixup_user_id(key_node* uidnode, key_node* signode, uint32_t keycreated) {
  user_id* uid = uidnode->pkt->pkt.user_id;
  signature* sig = signode->pkt->pkt.signature;
  sig->sig_flags |= SIG_FLAG_CHOSEN_SELFSIG;
  uid->created = 0;
  if (sig->sig_class == 0x30) {
    uid->revoked = 1;
    return;
  }
  uid->revoked = 0;
  uid->expires = sig->expires;
  if (sig->sig_flags & SIG_FLAG_EXPIRED) {
    uid->expired = 1;
    return;
  }
  uid->expired = 0;
  uid->created = sig->created;
  uid->selfsig_version = sig->version;
  uid->lookup_usage = static_cast<int>(usage_from_key_flags(sig));
  uid->lookup_expires = key_expiry_from(sig, keycreated);
  size_t n = 0;
  const uint8_t* p = find_sig_subpkt(sig->hashed, SIGSUBPKT_PRIMARY_UID, &n);
  uid->primary = (p && n && p[0]) ? 2 : 0;

  static constexpr struct {
    int subpkt;
    uint8_t type;
  } pref_kinds[] = {{SIGSUBPKT_PREF_SYM, PREFTYPE_SYM},
                    {SIGSUBPKT_PREF_HASH, PREFTYPE_HASH},
                    {SIGSUBPKT_PREF_COMPR, PREFTYPE_ZIP}};
  const uint8_t* data[3];
  size_t len[3];
  size_t total = 0;
  for (int i = 0; i < 3; i++) {
    len[i] = 0;
    data[i] = find_sig_subpkt(sig->hashed, pref_kinds[i].subpkt, &len[i]);
    if (!data[i]) len[i] = 0;
    total += len[i];
  }
  xfree(uid->preferences);
  uid->preferences = nullptr;
  // The three lists are joined in the fixed order cipher, hash, compression and closed by a
  // PREFTYPE_NONE entry. Two ciphers and one hash give a total of 3 and an array of 4. With no
  // preferences at all the pointer stays null instead of pointing to a lone terminator.
  if (total) {
    auto* prefs = static_cast<pref_item*>(xmalloc((total + 1) * sizeof(pref_item)));
    size_t o = 0;
    for (int i = 0; i < 3; i++)
      for (size_t j = 0; j < len[i]; j++) prefs[o++] = {pref_kinds[i].type, data[i][j]};
    prefs[o] = {PREFTYPE_NONE, 0};
    uid->preferences = prefs;
  }

  uid->uid_flags = 0;
  p = find_sig_subpkt(sig->hashed, SIGSUBPKT_FEATURES, &n);
  if (p && n && (p[0] & 1)) uid->uid_flags |= UID_FLAG_MDC;
  // Bit 2 is on by default and is cleared only when the key server preferences set 0x80, the
  // no-modify bit.
  uid->uid_flags |= 2;
  p = find_sig_subpkt(sig->hashed, SIGSUBPKT_KS_FLAGS, &n);
  if (p && n && (p[0] & 0x80)) uid->uid_flags &= ~2u;
}

// The stages must run in this order: the user IDs need the direct-key signature and its expiry,
// and propagate needs the finished state of the primary key and its subkeys. The fields are reset
// first so that merging a block again starts from nothing.
void merge_selfsigs(key_node* keyblock) {
  if (keyblock->pkt->pkttype == PKT_SECRET_KEY) {
    log_error(_("expected public key but found secret key - must stop\n"));
    cleanup_and_exit(1);
  }
  if (keyblock->pkt->pkttype != PKT_PUBLIC_KEY) log_bug_here("merge_selfsigs");
  uint32_t now = current_time();
  public_key* main_pk = keyblock->pkt->pkt.public_key;
  uint32_t kid[2];
  keyid_from_public_key(main_pk, kid);
  main_pk->primary_keyid[0] = kid[0];
  main_pk->primary_keyid[1] = kid[1];
  main_pk->valid = 0;
  main_pk->revocation_state = 0;
  main_pk->revoker_unchecked = 0;
  main_pk->selfsig_version = 0;
  std::memset(&main_pk->revoked, 0, sizeof main_pk->revoked);
  xfree(main_pk->revokers);
  main_pk->revokers = nullptr;
  main_pk->revoker_count = 0;
  uint32_t key_expire = 0;
  bool expire_set = false;
  // Below version 4 the expiry comes from the key packet. Marking it as set stops stage 2 from
  // replacing it with one from a self-signature.
  if (main_pk->version < 4) {
    key_expire = main_pk->max_expires;
    expire_set = true;
  }

  const signature* direct = merge_primary_key(keyblock, kid, &key_expire, &expire_set);
  merge_user_ids(keyblock, kid, direct, key_expire, expire_set, now);
  for (key_node* s = keyblock->next; s; s = s->next) {
    if (s->pkt->pkttype != PKT_PUBLIC_SUBKEY) continue;
    public_key* sub = s->pkt->pkt.public_key;
    sub->revocation_state = 0;
    std::memset(&sub->revoked, 0, sizeof sub->revoked);
    if (main_pk->version < 4) {
      sub->valid = 0;
      continue;
    }
    merge_subkey(keyblock, s, kid, now);
  }
  propagate(keyblock);
}

void getkey_merge_keyblock_selfsigs(key_node* keyblock) {
  if (!keyblock) return;
  if (keyblock->pkt->pkttype == PKT_PUBLIC_KEY)
    merge_selfsigs(keyblock);
  else
    merge_secret_expiry(keyblock);
}

signature* getkey_parse_signature_buffer(const uint8_t* buffer, size_t length) {
  iobuf_ptr inp(iobuf_temp_with_content(buffer, length));
  if (!inp) return nullptr;
  auto* sig = static_cast<signature*>(xmalloc_zeroed(sizeof(signature)));
  // The list mode is switched to 0 for the nested parse and restored before the result is
  // examined, so a failed parse leaves it unchanged as well.
  int old_mode = set_packet_list_mode(0);
  int rc = parse_signature_body(inp.get(), PKT_SIGNATURE, static_cast<uint32_t>(length), sig);
  (void)set_packet_list_mode(old_mode);  // gives back the mode just set
  if (rc) {
    free_signature(sig);
    return nullptr;
  }
  return sig;
}

}  // namespace ovk
